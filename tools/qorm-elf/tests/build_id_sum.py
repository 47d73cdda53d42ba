"""The sum GNU ld's --build-id sha1 and md5 take of an ELF file, as read from its output: the
ELF header with e_phoff and e_shoff zero, the program headers, then each section header with
sh_offset zero, each followed by the section's bytes unless SHT_NOBITS, with the build ID
note's bytes zero and the symbol and string tables left out."""

import hashlib
import struct

SHT_SYMTAB, SHT_STRTAB, SHT_NOTE, SHT_NOBITS = 2, 3, 7, 8


def notes(data, offset, size):
    """Each note of a SHT_NOTE section's bytes: (offset in the file, name, type, descriptor)."""
    end, found = offset + size, []
    while offset + 12 <= end:
        name_size, descriptor_size, kind = struct.unpack_from("<III", data, offset)
        name_at = offset + 12
        descriptor_at = name_at + (name_size + 3) // 4 * 4
        name = data[name_at : name_at + name_size].rstrip(b"\0")
        descriptor = data[descriptor_at : descriptor_at + descriptor_size]
        found.append((offset, name, kind, descriptor))
        offset = descriptor_at + (descriptor_size + 3) // 4 * 4
    return found


def section_headers(data):
    """(is64, ELF header size, [(header bytes, type, offset, size)]) of an ELF file."""
    is64 = data[4] == 2
    at = 40 if is64 else 32
    (shoff,) = struct.unpack_from("<Q" if is64 else "<I", data, at)
    ehsize, _, _, shentsize, shnum = struct.unpack_from("<HHHHH", data, at + (8 if is64 else 4) + 4)
    headers = []
    for index in range(shnum):
        raw = data[shoff + index * shentsize : shoff + (index + 1) * shentsize]
        (kind,) = struct.unpack_from("<I", raw, 4)
        offset, size = (
            struct.unpack_from("<QQ", raw, 24) if is64 else struct.unpack_from("<II", raw, 16)
        )
        headers.append((raw, kind, offset, size))
    return is64, ehsize, headers


def build_id_note(data):
    """The file offset and descriptor of the file's NT_GNU_BUILD_ID note, or None: in a
    SHT_NOTE section, or at a 4-byte boundary of any section with bytes (a script may put it
    among other sections' bytes)."""
    for _, kind, offset, size in section_headers(data)[2]:
        if kind == SHT_NOTE:
            for at, name, note_type, descriptor in notes(data, offset, size):
                if (name, note_type) == (b"GNU", 3):
                    return at, descriptor
    for _, kind, offset, size in section_headers(data)[2]:
        if kind in (SHT_NOBITS, SHT_SYMTAB, SHT_STRTAB):
            continue
        for at in range(offset, offset + size - 15, 4):
            if data[at : at + 4] == b"\4\0\0\0" and data[at + 8 : at + 16] == b"\3\0\0\0GNU\0":
                return (
                    notes(data, at, size - (at - offset))[0][0],
                    notes(data, at, 16 + data[at + 4])[0][3],
                )
    return None


def build_id_sum(data, algorithm):
    """The hexadecimal sum of an ELF file that its build ID of `algorithm` holds."""
    is64, ehsize, headers = section_headers(data)
    word = 8 if is64 else 4
    note_at, descriptor = build_id_note(data)
    note_end = note_at + 16 + (len(descriptor) + 3) // 4 * 4
    zeroed = bytearray(data)
    zeroed[note_at:note_end] = bytes(note_end - note_at)
    summed = hashlib.new(algorithm)
    header = bytearray(data[:ehsize])
    header[28 + (4 if is64 else 0) : 28 + (4 if is64 else 0) + 2 * word] = bytes(2 * word)
    summed.update(header)
    phoff = struct.unpack_from("<Q" if is64 else "<I", data, 32 if is64 else 28)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, ehsize - 10)
    summed.update(data[phoff : phoff + phentsize * phnum])
    for raw, kind, offset, size in headers:
        raw = bytearray(raw)
        raw[24 if is64 else 16 : (24 if is64 else 16) + word] = bytes(word)
        summed.update(raw)
        if kind not in (SHT_NOBITS, SHT_SYMTAB, SHT_STRTAB):
            summed.update(zeroed[offset : offset + size])
    return summed.hexdigest()

"""Writes small little-endian ELF relocatable objects, ELF32 or ELF64, REL or RELA, for the
tool's tests: any sections, symbols and relocation entries, and whatever bytes names hold."""

import struct
from dataclasses import dataclass, field

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS, SHT_REL = 1, 2, 3, 4, 8, 9
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_MERGE, SHF_STRINGS = 0x1, 0x2, 0x4, 0x10, 0x20
SHF_INFO_LINK = 0x40
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION = 0, 1, 2, 3
SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xFFF1, 0xFFF2


@dataclass
class Section:
    name: bytes
    data: bytes = b""
    flags: int = SHF_ALLOC
    type: int = SHT_PROGBITS
    align: int = 1
    size: int | None = None  # for SHT_NOBITS
    entsize: int = 0


@dataclass
class Symbol:
    name: bytes
    section: bytes | int = SHN_UNDEF  # a section's name, or SHN_UNDEF / SHN_ABS
    value: int = 0
    bind: int = STB_GLOBAL
    type: int = STT_NOTYPE
    size: int = 0


@dataclass
class Entry:
    offset: int
    type: int
    symbol: int  # index in the symbol table, 0 for none
    addend: int = 0  # written for RELA only


@dataclass
class ElfObject:
    sections: list[Section]
    symbols: list[Symbol]  # after the null symbol; locals first
    relocations: dict[bytes, list[Entry]] = field(default_factory=dict)  # by target section
    elf64: bool = False
    rela: bool = True
    machine: int = 0


class _Strings:
    def __init__(self):
        self.data = bytearray(b"\0")

    def add(self, name: bytes) -> int:
        if not name:
            return 0
        offset = len(self.data)
        self.data += name + b"\0"
        return offset


def write(obj: ElfObject) -> bytes:
    w = "Q" if obj.elf64 else "I"  # address-sized field
    section_names = [s.name for s in obj.sections]
    index_of = {name: i + 1 for i, name in enumerate(section_names)}

    strtab = _Strings()
    symtab = bytearray(b"\0" * (24 if obj.elf64 else 16))
    first_global = 1 + sum(1 for s in obj.symbols if s.bind == STB_LOCAL)
    for sym in obj.symbols:
        shndx = index_of[sym.section] if isinstance(sym.section, bytes) else sym.section
        info = (sym.bind << 4) | sym.type
        name = strtab.add(sym.name)
        if obj.elf64:
            symtab += struct.pack("<IBBHQQ", name, info, 0, shndx, sym.value, sym.size)
        else:
            symtab += struct.pack("<IIIBBH", name, sym.value, sym.size, info, 0, shndx)

    # (name, type, flags, data, link, info, align, entsize, size)
    headers = [
        (s.name, s.type, s.flags, s.data, 0, 0, s.align, s.entsize, s.size) for s in obj.sections
    ]
    symtab_index = len(headers) + len(obj.relocations) + 1
    entry_format = "<" + w + w + ("q" if obj.elf64 else "i") * obj.rela
    for target, entries in obj.relocations.items():
        table = bytearray()
        for e in entries:
            info = (e.symbol << 32 | e.type) if obj.elf64 else (e.symbol << 8 | e.type)
            table += struct.pack(entry_format, e.offset, info, *([e.addend] if obj.rela else []))
        prefix = b".rela" if obj.rela else b".rel"
        headers.append(
            (
                prefix + target,
                SHT_RELA if obj.rela else SHT_REL,
                SHF_INFO_LINK,
                bytes(table),
                symtab_index,
                index_of[target],
                8 if obj.elf64 else 4,
                struct.calcsize(entry_format),
                None,
            )
        )
    headers.append(
        (
            b".symtab",
            SHT_SYMTAB,
            0,
            bytes(symtab),
            symtab_index + 1,
            first_global,
            8 if obj.elf64 else 4,
            24 if obj.elf64 else 16,
            None,
        )
    )
    headers.append((b".strtab", SHT_STRTAB, 0, bytes(strtab.data), 0, 0, 1, 0, None))
    shstrtab = _Strings()
    headers.append((b".shstrtab", SHT_STRTAB, 0, b"", 0, 0, 1, 0, None))
    name_offsets = [shstrtab.add(h[0]) for h in headers]
    headers[-1] = headers[-1][:3] + (bytes(shstrtab.data),) + headers[-1][4:]

    header_size = 64 if obj.elf64 else 52
    body = bytearray()
    placed = []  # (offset, size) of each section's bytes
    for _, kind, _, data, _, _, align, _, size in headers:
        while (header_size + len(body)) % max(align, 1):
            body += b"\0"
        placed.append((header_size + len(body), size if kind == SHT_NOBITS else len(data)))
        if kind != SHT_NOBITS:
            body += data
    while (header_size + len(body)) % 8:
        body += b"\0"
    shoff = header_size + len(body)

    shdr_format = "<IIQQQQIIQQ" if obj.elf64 else "<IIIIIIIIII"
    table = bytearray(struct.calcsize(shdr_format))  # the null section
    for (_, kind, flags, _, link, info, align, entsize, _), name, (offset, size) in zip(
        headers, name_offsets, placed
    ):
        table += struct.pack(
            shdr_format, name, kind, flags, 0, offset, size, link, info, align, entsize
        )

    ident = b"\x7fELF" + bytes([2 if obj.elf64 else 1, 1, 1]) + b"\0" * 9
    shnum = len(headers) + 1
    header = ident + struct.pack(
        "<HHI" + w * 3 + "IHHHHHH",
        1,
        obj.machine,
        1,
        0,
        0,
        shoff,
        0,
        header_size,
        0,
        0,
        struct.calcsize(shdr_format),
        shnum,
        shnum - 1,
    )
    return bytes(header + body + table)

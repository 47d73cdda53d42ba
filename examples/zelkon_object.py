"""Writes small Zelkon relocatable objects (ELF32, little-endian, RELA) and `ar` archives of
them, for the examples. Zelkon has no ELF machine number of its own, so e_machine is 0."""

import struct

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS = 1, 2, 3, 4, 8
ALLOC, WRITE, EXEC, INFO_LINK = 0x2, 0x1, 0x4, 0x40
LOCAL, GLOBAL = 0, 1
NOTYPE, OBJECT, FUNC, SECTION = 0, 1, 2, 3

HEADER_SIZE, SECTION_HEADER_SIZE = 52, 40


def strings(names):
    table, offsets = b"\0", []
    for name in names:
        offsets.append(len(table) if name else 0)
        table += name + b"\0" if name else b""
    return table, offsets


def rela(entries):
    return b"".join(
        struct.pack("<IIi", offset, symbol << 8 | code, addend)
        for offset, code, symbol, addend in entries
    )


def write_object(sections, symbols, relocations):
    """sections: (name, type, flags, contents, alignment), header indices from 1; symbols:
    (name, section, value, binding, type), locals first, the null symbol included; relocations:
    {target section index: [(offset, code, symbol, addend)]}, each written as .rela<name>."""
    first_global = next(i for i, (*_, binding, _) in enumerate(symbols) if binding != LOCAL)
    symtab_index = len(sections) + len(relocations) + 1
    table = [
        (name, kind, flags, contents, 0, 0, align, 0)
        for name, kind, flags, contents, align in sections
    ]
    for target, entries in relocations.items():
        name = b".rela" + sections[target - 1][0]
        table.append((name, SHT_RELA, INFO_LINK, rela(entries), symtab_index, target, 4, 12))
    strtab, symbol_names = strings(name for name, *_ in symbols)
    symtab = b"".join(
        struct.pack("<IIIBBH", name, value, 0, binding << 4 | kind, 0, section)
        for name, (_, section, value, binding, kind) in zip(symbol_names, symbols)
    )
    table.append((b".symtab", SHT_SYMTAB, 0, symtab, symtab_index + 1, first_global, 4, 16))
    table.append((b".strtab", SHT_STRTAB, 0, strtab, 0, 0, 1, 0))
    shstrtab, section_names = strings([name for name, *_ in table] + [b".shstrtab"])
    table.append((b".shstrtab", SHT_STRTAB, 0, shstrtab, 0, 0, 1, 0))

    body, headers = b"", [bytes(SECTION_HEADER_SIZE)]
    for name, (_, kind, flags, contents, link, info, align, entsize) in zip(section_names, table):
        body += bytes(-(HEADER_SIZE + len(body)) % align)
        headers.append(
            struct.pack(
                "<10I",
                name,
                kind,
                flags,
                0,
                HEADER_SIZE + len(body),
                len(contents),
                link,
                info,
                align,
                entsize,
            )
        )
        if kind != SHT_NOBITS:
            body += contents
    body += bytes(-(HEADER_SIZE + len(body)) % 4)

    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # ELF32, little-endian, version 1
    header = ident + struct.pack(
        "<HHIIIIIHHHHHH",
        1,
        0,
        1,
        0,
        0,
        HEADER_SIZE + len(body),
        0,
        HEADER_SIZE,
        0,
        0,
        SECTION_HEADER_SIZE,
        len(headers),
        len(headers) - 1,
    )
    return header + body + b"".join(headers)


def write_archive(members):
    """members: (name, object bytes, [names it defines]); an `ar` archive with a `/` index."""

    def member(name, contents):
        head = b"%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name, b"0", b"0", b"0", b"644", len(contents))
        return head + contents + b"\n" * (len(contents) % 2)

    names = b"".join(symbol + b"\0" for _, _, defined in members for symbol in defined)
    count = sum(len(defined) for _, _, defined in members)
    index_size = 4 + 4 * count + len(names)
    at = 8 + 60 + index_size + index_size % 2
    offsets = []
    for name, contents, defined in members:
        offsets += [at] * len(defined)
        at += 60 + len(contents) + len(contents) % 2
    index = struct.pack(f">I{count}I", count, *offsets) + names
    return (
        b"!<arch>\n"
        + member(b"/", index)
        + b"".join(member(name + b"/", contents) for name, contents, _ in members)
    )

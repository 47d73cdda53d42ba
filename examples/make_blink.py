#!/usr/bin/python3
"""Writes blink.o, a small Zelkon relocatable object (ELF32, little-endian, RELA), beside this
script: a few fields of .text and .data that the loader patches, a string in .rodata and a
counter in .bss. uart_base and tick are left undefined for blink-symbols.json to resolve.

Zelkon has no ELF machine number of its own, so e_machine is 0 (EM_NONE)."""

import struct
from pathlib import Path

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS = 1, 2, 3, 4, 8
ALLOC, WRITE, EXEC, INFO_LINK = 0x2, 0x1, 0x4, 0x40
LOCAL, GLOBAL = 0, 1
NOTYPE, OBJECT, FUNC, SECTION = 0, 1, 2, 3

# The bits the relocations leave alone: an opcode above a 20-bit field (code 3), and the bits
# around the split image-relative field of code 9 (bits 0-11 and 16-19).
text = struct.pack("<IIHHI", 0, 0xABC00000, 0, 0, 0xF000F000)
rodata = b"hello\n\0"
data = bytes(8)

# name, type, flags, contents, link, info, alignment, entry size
sections = [
    (b".text", SHT_PROGBITS, ALLOC | EXEC, text, 0, 0, 4, 0),
    (b".rodata", SHT_PROGBITS, ALLOC, rodata, 0, 0, 1, 0),
    (b".data", SHT_PROGBITS, ALLOC | WRITE, data, 0, 0, 8, 0),
    (b".bss", SHT_NOBITS, ALLOC | WRITE, bytes(16), 0, 0, 4, 0),
]
TEXT, RODATA, DATA, BSS = 1, 2, 3, 4  # section header indices

# name, section, value, binding, type; locals first
symbols = [
    (b"", 0, 0, LOCAL, NOTYPE),
    (b"", RODATA, 0, LOCAL, SECTION),
    (b"greeting", RODATA, 0, LOCAL, OBJECT),
    (b"main", TEXT, 0, GLOBAL, FUNC),
    (b"counter", BSS, 0, GLOBAL, OBJECT),
    (b"uart_base", 0, 0, GLOBAL, NOTYPE),
    (b"tick", 0, 0, GLOBAL, NOTYPE),
]
FIRST_GLOBAL = 3
RODATA_SYMBOL, GREETING, MAIN, COUNTER, UART_BASE, TICK = 1, 2, 3, 4, 5, 6

# offset, Zelkon relocation code, symbol, addend
rela_text = [
    (0x0, 4, UART_BASE, 0),  # word: the UART's address
    (0x4, 3, GREETING, 0),  # low 20 bits of the word: the string's address
    (0x8, 6, COUNTER, 0),  # halfword: (counter - image base) / 4
    (0xA, 2, TICK, 0),  # halfword: the tick period
    (0xC, 9, MAIN, 12),  # split image-relative word offset of main + 12
]
rela_data = [(0x0, 5, RODATA_SYMBOL, 0)]  # doubleword: the address of .rodata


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


strtab, symbol_names = strings(name for name, *_ in symbols)
symtab = b"".join(
    struct.pack("<IIIBBH", name, value, 0, binding << 4 | kind, 0, section)
    for name, (_, section, value, binding, kind) in zip(symbol_names, symbols)
)
SYMTAB = len(sections) + 3
sections += [
    (b".rela.text", SHT_RELA, INFO_LINK, rela(rela_text), SYMTAB, TEXT, 4, 12),
    (b".rela.data", SHT_RELA, INFO_LINK, rela(rela_data), SYMTAB, DATA, 4, 12),
    (b".symtab", SHT_SYMTAB, 0, symtab, SYMTAB + 1, FIRST_GLOBAL, 4, 16),
    (b".strtab", SHT_STRTAB, 0, strtab, 0, 0, 1, 0),
]
shstrtab, section_names = strings([name for name, *_ in sections] + [b".shstrtab"])
sections.append((b".shstrtab", SHT_STRTAB, 0, shstrtab, 0, 0, 1, 0))

HEADER_SIZE, SECTION_HEADER_SIZE = 52, 40
body, headers = b"", [bytes(SECTION_HEADER_SIZE)]
for name, (_, kind, flags, contents, link, info, align, entsize) in zip(section_names, sections):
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
(Path(__file__).parent / "blink.o").write_bytes(header + body + b"".join(headers))

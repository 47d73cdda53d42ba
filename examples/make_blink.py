#!/usr/bin/python3
"""Writes blink.o, a small Zelkon relocatable object (ELF32, little-endian, RELA), beside this
script: a few fields of .text and .data that the loader patches, a string in .rodata and a
counter in .bss. uart_base and tick are left undefined for blink-symbols.json to resolve.

Zelkon has no ELF machine number of its own, so e_machine is 0 (EM_NONE)."""

import struct
from pathlib import Path

from zelkon_object import (
    ALLOC,
    EXEC,
    FUNC,
    GLOBAL,
    LOCAL,
    NOTYPE,
    OBJECT,
    SECTION,
    SHT_NOBITS,
    SHT_PROGBITS,
    WRITE,
    write_object,
)

# The bits the relocations leave alone: an opcode above a 20-bit field (code 3), and the bits
# around the split image-relative field of code 9 (bits 0-11 and 16-19).
text = struct.pack("<IIHHI", 0, 0xABC00000, 0, 0, 0xF000F000)
rodata = b"hello\n\0"
data = bytes(8)

# name, type, flags, contents, alignment
sections = [
    (b".text", SHT_PROGBITS, ALLOC | EXEC, text, 4),
    (b".rodata", SHT_PROGBITS, ALLOC, rodata, 1),
    (b".data", SHT_PROGBITS, ALLOC | WRITE, data, 8),
    (b".bss", SHT_NOBITS, ALLOC | WRITE, bytes(16), 4),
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

(Path(__file__).parent / "blink.o").write_bytes(
    write_object(sections, symbols, {TEXT: rela_text, DATA: rela_data})
)

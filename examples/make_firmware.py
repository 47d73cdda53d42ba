#!/usr/bin/python3
"""Writes a small Zelkon program in several pieces, beside this script in firmware/: vectors.o
(the vector table: the initial stack pointer, the end of RAM, then the reset address), start.o
(the reset code, which clears .bss between the bounds the link defines and calls main), main.o
(which prints a greeting through the board's UART and starts its timer) and libboard.a, the
board's library: uart.o and timer.o, which main.o needs, and spi.o, which nothing needs and the
link leaves out. timer.o's hook is a weak reference that nothing defines: it links as 0."""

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
    write_archive,
    write_object,
)

WEAK = 2
SHN_ABS = 0xFFF1
WORD, DOUBLEWORD, RUN = 4, 5, 9  # Zelkon relocation codes
NOP = struct.pack("<I", 0xF000F000)  # the bits a run field leaves alone


def code(words):
    return b"".join(NOP if word is None else struct.pack("<I", word) for word in words)


# vectors.o: the table the processor reads at the flash origin, read-only data; __RAM_end is
# defined by a link into regions.
vectors = write_object(
    [(b".vectors", SHT_PROGBITS, ALLOC, bytes(8), 4)],
    [
        (b"", 0, 0, LOCAL, NOTYPE),
        (b"__RAM_end", 0, 0, GLOBAL, NOTYPE),
        (b"reset", 0, 0, GLOBAL, NOTYPE),
    ],
    {1: [(0x0, WORD, 1, 0), (0x4, WORD, 2, 0)]},
)

# start.o: reset calls main (a run field) after clearing from __bss_start to __bss_end.
start = write_object(
    [(b".text.reset", SHT_PROGBITS, ALLOC | EXEC, code([0, 0, None]), 4)],
    [
        (b"", 0, 0, LOCAL, NOTYPE),
        (b"reset", 1, 0, GLOBAL, FUNC),
        (b"__bss_start", 0, 0, GLOBAL, NOTYPE),
        (b"__bss_end", 0, 0, GLOBAL, NOTYPE),
        (b"main", 0, 0, GLOBAL, NOTYPE),
    ],
    {1: [(0x0, WORD, 2, 0), (0x4, WORD, 3, 0), (0x8, RUN, 4, 0)]},
)

# main.o: main calls uart_write with the greeting and timer_init; a counter in .data points at
# the greeting, a buffer in .bss.
main = write_object(
    [
        (b".text.main", SHT_PROGBITS, ALLOC | EXEC, code([None, None, 0]), 4),
        (b".rodata.str", SHT_PROGBITS, ALLOC, b"hello, board\n\0", 1),
        (b".data", SHT_PROGBITS, ALLOC | WRITE, bytes(8), 8),
        (b".bss", SHT_NOBITS, ALLOC | WRITE, bytes(32), 4),
    ],
    [
        (b"", 0, 0, LOCAL, NOTYPE),
        (b"", 2, 0, LOCAL, SECTION),
        (b"main", 1, 0, GLOBAL, FUNC),
        (b"buffer", 4, 0, GLOBAL, OBJECT),
        (b"uart_write", 0, 0, GLOBAL, NOTYPE),
        (b"timer_init", 0, 0, GLOBAL, NOTYPE),
    ],
    {1: [(0x0, RUN, 4, 0), (0x4, RUN, 5, 0), (0x8, WORD, 1, 0)], 3: [(0x0, DOUBLEWORD, 1, 0)]},
)

uart = write_object(
    [(b".text.uart", SHT_PROGBITS, ALLOC | EXEC, code([0, None]), 4)],
    [
        (b"", 0, 0, LOCAL, NOTYPE),
        (b"uart_write", 1, 0, GLOBAL, FUNC),
        (b"uart_base", SHN_ABS, 0x40001000, GLOBAL, NOTYPE),
    ],
    {1: [(0x0, WORD, 2, 0)]},
)

timer = write_object(
    [(b".text.timer", SHT_PROGBITS, ALLOC | EXEC, code([0, 0]), 4)],
    [
        (b"", 0, 0, LOCAL, NOTYPE),
        (b"timer_init", 1, 0, GLOBAL, FUNC),
        (b"timer_hook", 0, 0, WEAK, NOTYPE),
        (b"buffer", 0, 0, GLOBAL, NOTYPE),
    ],
    {1: [(0x0, WORD, 2, 0), (0x4, WORD, 3, 0)]},
)

spi = write_object(
    [(b".text.spi", SHT_PROGBITS, ALLOC | EXEC, code([0x12345678]), 4)],
    [(b"", 0, 0, LOCAL, NOTYPE), (b"spi_init", 1, 0, GLOBAL, FUNC)],
    {},
)

directory = Path(__file__).parent / "firmware"
directory.mkdir(exist_ok=True)
(directory / "vectors.o").write_bytes(vectors)
(directory / "start.o").write_bytes(start)
(directory / "main.o").write_bytes(main)
(directory / "libboard.a").write_bytes(
    write_archive(
        [
            (b"uart.o", uart, [b"uart_write", b"uart_base"]),
            (b"timer.o", timer, [b"timer_init"]),
            (b"spi.o", spi, [b"spi_init"]),
        ]
    )
)

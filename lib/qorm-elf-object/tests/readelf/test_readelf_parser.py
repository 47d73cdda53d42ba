#!/usr/bin/python3
"""The comparison's reading of `readelf -rW` lines, on lines readelf printed for ELF32 REL (i386),
ELF32 RELA (x32), ELF64 RELA (x86-64) and ELF64 MIPS objects."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_with_readelf import Entry, parse_entry  # noqa: E402

# (line, with addends, entry): columns as readelf 2.40 prints them.
SAMPLES = [
    (
        "00000001  00000102 R_386_PC32             00000000   foo",
        False,
        Entry(1, 2, 1, "foo", None),
    ),
    ("00000000  00000000 R_386_NONE            ", False, Entry(0, 0, 0, "", None)),
    ("00000004  00000001 R_386_32              ", False, Entry(4, 1, 0, "", None)),
    (
        "00000001  00000104 R_X86_64_PLT32         00000000   foo - 4",
        True,
        Entry(1, 4, 1, "foo", -4),
    ),
    (
        "00000006  0000020a R_X86_64_32            00000000   bar + 4",
        True,
        Entry(6, 10, 2, "bar", 4),
    ),
    ("00000004  0000000a R_X86_64_32                       -10", True, Entry(4, 10, 0, "", -0x10)),
    ("00000000  00000000 R_X86_64_NONE                     0", True, Entry(0, 0, 0, "", 0)),
    (
        "0000000000000001  0000000100000004 R_X86_64_PLT32         0000000000000000 foo - 4",
        True,
        Entry(1, 4, 1, "foo", -4),
    ),
    (
        "0000000000000004  000000000000000a R_X86_64_32                               -10",
        True,
        Entry(4, 10, 0, "", -0x10),
    ),
    (
        "0000000000000010  0000000300000002 R_X86_64_PC32          0000000000000000 a name + 1c",
        True,
        Entry(0x10, 2, 3, "a name", 0x1C),
    ),
    (
        "0000000000000000  0000000200240704 R_MIPS_26              0000000000000000 bar + 5",
        True,
        Entry(0, 0x240704, 2, "bar", 5),
    ),
    ("00000008  00000307 unrecognized: 7       00000000   odd", False, Entry(8, 7, 3, "odd", None)),
]


class ParseEntryTest(unittest.TestCase):
    def test_every_class_and_kind(self):
        for line, with_addends, entry in SAMPLES:
            with self.subTest(line):
                self.assertEqual(parse_entry(line, with_addends), entry)

    def test_lines_that_are_not_entries(self):
        for line, with_addends in [
            ("00000001", False),
            ("00000001  00000102 R_386_PC32             00000000foo", False),
            ("00000001  00000104 R_X86_64_PLT32         00000000   foo", True),
        ]:
            with self.subTest(line), self.assertRaises(ValueError):
                parse_entry(line, with_addends)


if __name__ == "__main__":
    unittest.main(verbosity=2)

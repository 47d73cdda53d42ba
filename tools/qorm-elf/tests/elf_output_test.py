"""Runs `qorm-elf link -O elf` on a flash and RAM layout and holds its ELF output to GNU ld's
output of the same layout, from the same object written for x86: the segments, the sections and
which symbols are section-relative, as `readelf -lSsW` shows them; eu-elflint finds nothing to
say of either. Then the entry that a link without --entry takes, and its warning.

Environment: QORM_ELF (the tool)."""

import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import (  # noqa: E402
    ElfObject,
    Section,
    Symbol,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,
    SHF_MERGE,
    SHF_STRINGS,
    SHF_WRITE,
    SHT_NOBITS,
    STT_FUNC,
    STT_OBJECT,
)
from link_test import LinkWorkspace  # noqa: E402
from readelf_listing import READELF, readelf  # noqa: E402

EM_386 = 3
FLASH, RAM = 0x0800_0000, 0x2000_0000
REGIONS = ("--region", f"FLASH={FLASH:#x}:1K:rx", "--region", f"RAM={RAM:#x}:256:rwx")
STARTUP = [b"__data_load_start", b"__data_start", b"__data_end", b"__bss_start", b"__bss_end"]
REGION_BOUNDS = [b"__FLASH_start", b"__FLASH_end", b"__RAM_start", b"__RAM_end"]
# The same layout for GNU ld: the startup symbols where GNU ld scripts put them, the regions'
# bounds absolute.
SCRIPT = f"""MEMORY
{{
  FLASH (rx) : ORIGIN = {FLASH:#x}, LENGTH = 1K
  RAM (rwx) : ORIGIN = {RAM:#x}, LENGTH = 256
}}
SECTIONS
{{
  .rodata : {{ *(.rodata) }} >FLASH
  .text : {{ *(.text) }} >FLASH
  .data : {{ __data_start = .; *(.data) __data_end = .; }} >RAM AT>FLASH
  __data_load_start = LOADADDR(.data);
  .bss : {{ __bss_start = .; *(.bss) __bss_end = .; }} >RAM
  __FLASH_start = ABSOLUTE(ORIGIN(FLASH));
  __FLASH_end = ABSOLUTE(ORIGIN(FLASH) + LENGTH(FLASH));
  __RAM_start = ABSOLUTE(ORIGIN(RAM));
  __RAM_end = ABSOLUTE(ORIGIN(RAM) + LENGTH(RAM));
}}
"""
LD = shutil.which("ld")
ELFLINT = shutil.which("eu-elflint")
WARNING = "qorm-elf: warning: cannot find entry symbol _start; defaulting to {:#x}"


def layout_object(machine=0, text=True, start=False, empty_after_data=False):
    """Read-only data, code, initialised data, .bss and .debug_str, referring to every symbol
    the link defines for startup code; no relocations, so that GNU ld links it as x86. With
    `empty_after_data`, an empty writable section aligned past the end of .data follows it."""
    sections = [
        Section(b".rodata", b"rodata!\0", SHF_ALLOC, align=4),
        Section(b".data", bytes(range(12)), SHF_ALLOC | SHF_WRITE, align=4),
        Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, SHT_NOBITS, align=4, size=16),
        Section(b".debug_str", b"main\0counter\0", SHF_MERGE | SHF_STRINGS, entsize=1),
    ]
    if empty_after_data:
        sections.insert(2, Section(b".emptyw", b"", SHF_ALLOC | SHF_WRITE, align=16))
    symbols = [Symbol(b"counter", b".data", 4, type=STT_OBJECT, size=4)]
    if text:
        sections.insert(0, Section(b".text", b"\x90" * 64, SHF_ALLOC | SHF_EXECINSTR, align=4))
        symbols.append(Symbol(b"main", b".text", 0, type=STT_FUNC, size=64))
        if start:
            symbols.append(Symbol(b"_start", b".text", 0x10, type=STT_FUNC))
    symbols += [Symbol(name) for name in STARTUP + REGION_BOUNDS]
    return write(ElfObject(sections, symbols, machine=machine))


class ElfOutputWorkspace(LinkWorkspace):
    def ours(self, obj):
        """The tool's ELF output of the layout from `obj`, and its standard error."""
        self.file("zelkon.o", obj)
        status, out, err = self.link("zelkon.o", *REGIONS, "-O", "elf", "-o", "ours.elf")
        self.assertEqual((status, out), (0, b""), err)
        return self.dir / "ours.elf", err

    def gnu_ld(self):
        if LD is None:
            self.skipTest("GNU ld (Debian binutils) is not installed")
        self.file("x86.o", layout_object(EM_386))
        self.file("layout.ld", SCRIPT)
        subprocess.run(
            [LD, "-m", "elf_i386", "-T", "layout.ld", "x86.o", "-o", "gnu.elf"],
            cwd=self.dir,
            check=True,
        )
        return self.dir / "gnu.elf"

    def elflint(self, path):
        if ELFLINT is None:
            self.skipTest("eu-elflint (Debian elfutils) is not installed")
        done = subprocess.run(
            [ELFLINT, "--gnu-ld", "--quiet", str(path)], capture_output=True, text=True
        )
        return done.stdout.splitlines()


class GnuLdLayoutTest(ElfOutputWorkspace):
    def test_segments_sections_and_symbols_are_gnu_lds(self):
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        reference = readelf(self.gnu_ld())
        ours, _ = self.ours(layout_object())
        # .bss in the segment of .data, loaded from flash after it; .debug_str mergeable.
        self.assertEqual(
            reference["segments"][1],
            ("0x20000000", "0x08000048", "0x0000c", "0x0001c", "RW ", [".data", ".bss"]),
        )
        self.assertEqual(reference["sections"][".debug_str"][3:], ("01", "MS"))
        self.assertEqual(reference["symbols"]["__bss_start"][2], ".bss")
        shown = readelf(ours)
        for part in ("entry", "segments", "sections", "symbols"):
            with self.subTest(part):
                self.assertEqual(shown[part], reference[part])

    def test_elflint_finds_nothing_in_either(self):
        ours, _ = self.ours(layout_object())
        # elfutils knows no Zelkon machine, and says so first; nothing else.
        self.assertEqual(self.elflint(ours), ["unknown machine type 0"])
        self.assertEqual(self.elflint(self.gnu_ld()), [])

    def test_an_empty_section_between_data_and_bss_splits_no_segment(self):
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        ours, _ = self.ours(layout_object(empty_after_data=True))
        # Aligned past .data's end, it loads nothing and follows .data's load offset, as .bss.
        self.assertEqual(
            readelf(ours)["segments"][1],
            ("0x20000000", "0x08000048", "0x0000c", "0x00020", "RW ", [".data", ".bss"]),
        )
        self.assertEqual(self.elflint(ours), ["unknown machine type 0"])


class MergeableTest(ElfOutputWorkspace):
    def test_debug_str_stays_mergeable_while_its_inputs_agree(self):
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        strings = SHF_MERGE | SHF_STRINGS
        cases = [
            ("both strings of 1", (strings, 1), (strings, 1), ("01", "MS")),
            ("one plain", (strings, 1), (0, 0), ("00", "")),
            ("entry sizes differ", (strings, 1), (strings, 2), ("00", "")),
        ]
        for what, first, second, shown in cases:
            with self.subTest(what):
                for name, (flags, size) in (("a.o", first), ("b.o", second)):
                    # Strings of 2-byte entries end in an entry of zeros.
                    data = b"ab\0\0" if size == 2 else b"ab\0cd\0"
                    section = Section(b".debug_str", data, flags, entsize=size)
                    text = Section(b".text", b"\x90" * 4, SHF_ALLOC | SHF_EXECINSTR)
                    self.file(name, write(ElfObject([text, section], [])))
                status, _, _ = self.link("a.o", "b.o", *REGIONS, "-O", "elf", "-o", "m.elf")
                self.assertEqual(status, 0)
                self.assertEqual(readelf(self.dir / "m.elf")["sections"][".debug_str"][3:], shown)


class EntryTest(ElfOutputWorkspace):
    def test_entry_by_gnu_lds_rule(self):
        text = FLASH + 8  # after .rodata
        cases = [
            ("_start", layout_object(start=True), (), text + 0x10, []),
            ("start of .text", layout_object(), (), text, [WARNING.format(text)]),
            ("no .text", layout_object(text=False), (), 0, [WARNING.format(0)]),
            ("--entry", layout_object(start=True), ("--entry", "main"), text, []),
        ]
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        for what, obj, args, entry, warnings in cases:
            with self.subTest(what):
                self.file("zelkon.o", obj)
                status, out, err = self.link("zelkon.o", *REGIONS, *args, "-O", "elf", "-o", "e")
                self.assertEqual((status, out, err), (0, b"", warnings))
                self.assertEqual(readelf(self.dir / "e")["entry"], entry)

    def test_gc_sections_keeps_the_default_entry(self):
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        code = SHF_ALLOC | SHF_EXECINSTR
        sections = [
            Section(b".text.main", b"\x90" * 8, code),
            Section(b".text.boot", b"\x90" * 8, code),
        ]
        symbols = [
            Symbol(b"main", b".text.main", 0, type=STT_FUNC),
            Symbol(b"_start", b".text.boot", 4, type=STT_FUNC),
        ]
        self.file("gc.o", write(ElfObject(sections, symbols)))
        status, out, err = self.link(
            "gc.o", "--base", "0x1000", "--gc-sections", "--keep", "main", "-O", "elf", "-o", "e"
        )
        self.assertEqual((status, out, err), (0, b"", []))
        shown = readelf(self.dir / "e")
        self.assertEqual(shown["entry"], 0x100C)
        self.assertEqual(shown["symbols"]["_start"], (0x100C, 0, ".text"))

    def test_gc_sections_without_any_root_warns_in_every_format(self):
        # Nothing roots the link, so it keeps nothing: it says why, whatever it writes.
        self.file("zelkon.o", layout_object())
        for form in ("binary", "ihex", "srec", "elf"):
            with self.subTest(form):
                status, out, err = self.link(
                    "zelkon.o",
                    *REGIONS,
                    "--gc-sections",
                    "-O",
                    form,
                    "-o",
                    "image",
                )
                self.assertEqual((status, out), (0, b""))
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith(WARNING.split("{")[0]), err)

    def test_formats_without_an_entry_say_nothing(self):
        # HEX and S-records write the entry an entry symbol gives, and none otherwise: no start
        # record, an S7 of 0.
        self.file("zelkon.o", layout_object())
        for form, ends in (
            ("ihex", (b":0C", b":00000001FF")),
            ("srec", (b"S3", b"S70500000000FA")),
        ):
            with self.subTest(form):
                status, out, err = self.link("zelkon.o", *REGIONS, "-O", form, "-o", "image")
                self.assertEqual((status, out, err), (0, b"", []))
                lines = (self.dir / "image").read_bytes().split(b"\r\n")
                self.assertEqual(lines[-1], b"")
                self.assertTrue(lines[-3].startswith(ends[0]), lines[-3])
                self.assertEqual(lines[-2], ends[1])


if __name__ == "__main__":
    unittest.main()

"""Links random sets of objects with duplicate strings and constants with `qorm-elf link` and,
from i386 twins of the same objects (R_386_32 for the word code, both REL), with GNU ld and
ld.lld: every reference of our image reads the string or constant it read in its input, and our
read-only data is never larger than GNU ld's. The bytes saved against GNU ld and against ld.lld
-O1 and -O2 over the run are printed.

Environment: QORM_ELF (the tool)."""

import random
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import (  # noqa: E402
    ElfObject,
    Entry,
    Section,
    Symbol,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,
    SHF_MERGE,
    SHF_STRINGS,
    STB_LOCAL,
    STT_SECTION,
)
from link_test import LinkWorkspace  # noqa: E402

WORD, R_386_32, EM_386 = 4, 1, 3
BASE = 0x8000
LD = shutil.which("ld")
LLD = shutil.which("ld.lld-19") or shutil.which("ld.lld")
SCRIPT = (
    f"SECTIONS {{ . = {BASE:#x}; .rodata : {{ *(.rodata .rodata.*) }} .text : {{ *(.text) }} }}"
)
WORDS = [b"", b"a", b"lo", b"llo", b"hello", b"world", b"%d\n", b"value=%d\n", b"main.c", b"c"]
RUNS = 40


def strings_section(rng):
    """A .rodata.str1.1 of strings from WORDS, some twice, and the offset of each string."""
    chosen = [rng.choice(WORDS) for _ in range(rng.randint(1, 8))]
    data, starts = b"", []
    for text in chosen:
        starts.append((len(data), len(text) + 1))
        data += text + b"\0"
    return Section(b".rodata.str1.1", data, SHF_ALLOC | SHF_MERGE | SHF_STRINGS, entsize=1), starts


def constants_section(rng, size):
    """A .rodata.cstN of constants from a small pool, some twice."""
    pool = [bytes([value]) * size for value in (1, 2, 3)] + [bytes(range(size))]
    data = b"".join(rng.choice(pool) for _ in range(rng.randint(1, 4)))
    starts = [(at, size) for at in range(0, len(data), size)]
    flags = SHF_ALLOC | SHF_MERGE
    return Section(f".rodata.cst{size}".encode(), data, flags, align=size, entsize=size), starts


def random_object(rng):
    """The object's sections, symbols and references (target section, offset, through a symbol
    inside or the section symbol), as (sections, symbols, [(section name, symbol, addend)])."""
    sections, symbols, references = [], [], []
    kinds = [strings_section(rng)] + [
        constants_section(rng, n) for n in (4, 8, 16) if rng.random() < 0.6
    ]
    for section, starts in kinds:
        sections.append(section)
        symbols.append(Symbol(b"", section.name, 0, bind=STB_LOCAL, type=STT_SECTION))
        section_symbol = len(symbols)
        for _ in range(rng.randint(1, 3)):
            start, size = rng.choice(starts)
            inside = rng.randrange(size)
            if rng.random() < 0.5:
                references.append((section, section_symbol, start + inside))
            else:
                symbols.append(
                    Symbol(f"s{len(symbols)}".encode(), section.name, start, bind=STB_LOCAL)
                )
                references.append((section, len(symbols), inside))
    return sections, symbols, references


def twin(sections, symbols, references, machine, code):
    """The object with one REL word per reference in .text, its addend held there."""
    text = b"".join(struct.pack("<I", addend) for _, _, addend in references)
    entries = [Entry(4 * at, code, symbol) for at, (_, symbol, _) in enumerate(references)]
    return write(
        ElfObject(
            [*sections, Section(b".text", text, SHF_ALLOC | SHF_EXECINSTR, align=4)],
            symbols,
            {b".text": entries},
            rela=False,
            machine=machine,
        )
    )


def expected(section, symbols, symbol, addend):
    """What a reference reads in its input: the rest of a string, or of a constant."""
    offset = addend + (symbols[symbol - 1].value if symbols[symbol - 1].type != STT_SECTION else 0)
    if section.flags & SHF_STRINGS:
        return section.data[offset:].split(b"\0")[0]
    return section.data[offset : (offset // section.entsize + 1) * section.entsize]


def section_sizes(path):
    """An ELF32 file's section sizes by name, from its section headers."""
    data = path.read_bytes()
    (shoff,) = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    sizes = {}
    for header in headers:
        name = data[names + header[0] :].split(b"\0")[0].decode()
        sizes[name] = header[5]
    return sizes


@unittest.skipIf(LD is None or LLD is None, "GNU ld or ld.lld is not installed")
class MergeAgainstLdTest(LinkWorkspace):
    def test_references_read_the_same_and_the_data_is_no_larger(self):
        saved = {"GNU ld": 0, "ld.lld -O1": 0, "ld.lld -O2": 0}
        for run in range(RUNS):
            rng = random.Random(run)
            objects = [random_object(rng) for _ in range(rng.randint(2, 5))]
            ours, x86 = [], []
            for index, (sections, symbols, references) in enumerate(objects):
                ours.append(self.file(f"o{index}.o", twin(sections, symbols, references, 0, WORD)))
                x86.append(
                    self.file(f"x{index}.o", twin(sections, symbols, references, EM_386, R_386_32))
                )
            with self.subTest(run=run):
                image, placed = self.linked(*ours, "--base", BASE)
                sections = {s["name"]: s for s in placed["sections"]}
                texts = sections[".text"]["inputs"]
                for (_, symbols, references), text in zip(objects, texts):
                    for at, (section, symbol, addend) in enumerate(references):
                        field = struct.unpack_from("<I", image, text["address"] - BASE + 4 * at)[0]
                        want = expected(section, symbols, symbol, addend)
                        got = image[field - BASE :]
                        got = (
                            got.split(b"\0")[0] if section.flags & SHF_STRINGS else got[: len(want)]
                        )
                        self.assertEqual(got, want, (text["input"], at))
                rodata = sections[".rodata"]["size"]
                self.file("layout.ld", SCRIPT)
                links = {
                    "GNU ld": [LD, "-m", "elf_i386"],
                    "ld.lld -O1": [LLD, "-O1"],
                    "ld.lld -O2": [LLD, "-O2"],
                }
                for name, command in links.items():
                    subprocess.run(
                        [*command, "-T", "layout.ld", *map(str, x86), "-o", "other.elf"],
                        cwd=self.dir,
                        check=True,
                    )
                    theirs = section_sizes(self.dir / "other.elf")[".rodata"]
                    if name == "GNU ld":
                        self.assertLessEqual(rodata, theirs)
                    saved[name] += theirs - rodata
        print(
            "read-only data saved over the run: "
            + ", ".join(f"{saved[name]} bytes against {name}" for name in saved),
            file=sys.stderr,
        )


if __name__ == "__main__":
    unittest.main()

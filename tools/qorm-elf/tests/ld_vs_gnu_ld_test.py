"""Links the same inputs by `ld.qorm` and by GNU ld over the command lines compiler drivers give
for bare-metal targets: start files around the objects, `-L` for the library directory,
`--start-group -lgcc -lc --end-group`, `-T` last, `-Map=`, `--gc-sections`,
`--print-gc-sections`, `--print-memory-usage`, `-l:FILE`, `@FILE` and `--oformat binary`. The
inputs are the vendor-style cases of the linker-script test, written as Zelkon objects for
ld.qorm and as their i386 twins for `ld -m elf_i386`. Both links must give the same image (its
non-empty sections, the bytes at every load address, the words' values, the entry), the same
map as gnu_map_reader reads it, the same `--print-gc-sections` lines, memory usage rows, entry
warnings and `--oformat binary` bytes. A case that disagrees fails unless ld_known_differences.txt
lists it with its first difference; a listed case that agrees fails too, so that the list stays
true. QORM_ELF_LD_CASE=TITLE runs one case, QORM_ELF_LD_KEEP=DIR leaves the files in DIR and
QORM_ELF_LD_WRITE_KNOWN=FILE writes the list of what disagrees now.

Environment: QORM_ELF (the tool; ld.qorm stands beside it)."""

import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import gnu_map_reader  # noqa: E402
import linked_facts  # noqa: E402
import script_inputs  # noqa: E402
from script_link_cases import vendor_cases  # noqa: E402
from script_link_vs_ld_test import LD, TOOL, _unneeded_library, prepare, workers  # noqa: E402
from script_link_vs_ld_test import read_known, write_known  # noqa: E402

LD_QORM = str(Path(TOOL).parent / "ld.qorm") if TOOL else None
KNOWN = Path(__file__).with_name("ld_known_differences.txt")


def _start_files():
    """crti.o, crtbegin.o, crtend.o and crtn.o as the toolchains' start files stand: .init
    and .fini pieces, a frame-info word in .data and a little code."""

    def piece(name, kind, label, size=4):
        return script_inputs.Piece(name, kind, bytes(range(1, size + 1)), 4, label)

    files = [
        script_inputs.Input("crti.o", [piece(".init", "code", "_init")]),
        script_inputs.Input(
            "crtbegin.o", [piece(".text", "code", "frame_dummy", 8), piece(".data", "data", "dso")]
        ),
        script_inputs.Input("crtend.o", [piece(".text", "code", "frame_end")]),
        script_inputs.Input("crtn.o", [piece(".fini", "code", "_fini")]),
    ]
    return script_inputs.InputSet(0, files, "_init")


START = _start_files()


def _driver_gcc(objects, script):
    """arm-none-eabi-gcc's collect2 line (`gcc -###`), -T last."""
    return [
        *("-X", "crti.o", "crtbegin.o"),
        *objects,
        *("-Llib", "--start-group", "-lgcc", "-lc", "--end-group", "crtend.o", "crtn.o"),
        *("-Map=out.map", "--gc-sections", "--print-gc-sections", "--print-memory-usage"),
        *("-T", script),
    ]


def _driver_gcc_binary(objects, script):
    """arm-none-eabi-gcc's line for a raw image: no --gc-sections, which GNU ld ignores for
    --oformat binary, so that the ELF link beside it has the same layout."""
    collected = ("--gc-sections", "--print-gc-sections")
    return [a for a in _driver_gcc(objects, script) if a not in collected]


def _driver_missing_entry(objects, script):
    """The gcc line with an entry that nothing defines, which GNU ld warns of and goes on."""
    return ["-e", "no_such_entry", *_driver_gcc(objects, script)]


def _driver_clang(objects, script):
    """clang's bare-metal line for riscv32-unknown-elf (`clang -###`): -Bstatic, the library
    directory, the libraries after the objects, the script given before them."""
    return [
        *("crti.o", "crtbegin.o"),
        *objects,
        *("-Bstatic", "-Llib", "-T", script, "-lc", "-lgcc", "crtend.o", "crtn.o"),
        *("-Map", "out.map", "--print-memory-usage"),
    ]


def _driver_exact_library(objects, script):
    """A build system's line naming the archive by file: `-l:libc.a`."""
    return [*objects, "-Llib", "-l:libc.a", "-Map=out.map", "--gc-sections", "-T", script]


def _driver_response_file(objects, script):
    """The objects and libraries in a response file (`objects` names it), as build systems
    pass long lines."""
    return [f"@{objects[0]}", "-Map=out.map", "--gc-sections", "--print-gc-sections", "-T", script]


@dataclass
class Shape:
    name: str
    arguments: object  # (objects, script) -> the command line
    binary: bool = False  # also linked with --oformat binary


SHAPES = [
    Shape("gcc", _driver_gcc),
    Shape("clang", _driver_clang),
    Shape("-l:", _driver_exact_library),
    Shape("@file", _driver_response_file),
    Shape("gcc, binary", _driver_gcc_binary, binary=True),
    Shape("-e missing", _driver_missing_entry),
]


@dataclass
class LdCase:
    title: str
    case: object  # a script_link_cases.Case: its scripts and inputs
    shape: Shape


def cases():
    """Each shape over each vendor-style script, with a different input set each time."""
    vendor = [c for c in vendor_cases() if c.orphans == "place" and "," not in c.title]
    by_script = {}
    for case in vendor:
        by_script.setdefault(case.title.split(" #")[0], []).append(case)
    chosen = []
    for title, sets in by_script.items():
        for index, shape in enumerate(SHAPES):
            case = replace(sets[index % len(sets)], gc=False, orphans="place")
            chosen.append(LdCase(f"{title} #{case.seed}, {shape.name}", case, shape))
    return chosen


def _write_inputs(ld_case, folder, zelkon):
    """The case's files in `folder`: scripts, start files, objects and, in lib/, its archive as
    libc.a and an unneeded libgcc.a; gives the objects' names."""
    names = prepare(ld_case.case, folder, zelkon)
    script_inputs.write_set(START, folder, zelkon)
    (folder / "lib").mkdir(exist_ok=True)
    archive = folder / ld_case.case.inputs.archive
    if archive.exists():
        archive.rename(folder / "lib" / "libc.a")
    else:
        (folder / "lib" / "libc.a").write_bytes(_unneeded_library(zelkon))
    (folder / "lib" / "libgcc.a").write_bytes(_unneeded_library(zelkon))
    objects = [n for n in names if n != ld_case.case.inputs.archive]
    if ld_case.shape.arguments is _driver_response_file:
        quoted = " ".join(f'"{name}"' for name in objects)
        (folder / "link.rsp").write_text(f"{quoted} -Llib -lc\n")
        return ["link.rsp"]
    return objects


_GC_LINE = re.compile(r"removing unused section '([^']*)' in file '([^']*)'")
_ENTRY_WARNING = re.compile(r"cannot find entry symbol (\S+); defaulting to ([0-9a-f]+)")


@dataclass
class LdResult:
    facts: object  # linked_facts.Linked
    map: dict  # gnu_map_reader.read's records
    gc_lines: list
    entry_warnings: list
    binary: bytes = b""


def _arguments(ld_case, objects):
    script = next(iter(ld_case.case.files))
    search = [f"-L{d}" for d in ld_case.case.search]
    return search + ld_case.shape.arguments(objects, script)


def link(ld_case, folder, gnu):
    """Links the case in `folder` by GNU ld (`gnu`) or ld.qorm; gives its LdResult and the
    command line."""
    objects = _write_inputs(ld_case, folder, zelkon=not gnu)
    command = [LD, "-m", "elf_i386", "-static", "-nostdlib"] if gnu else [LD_QORM]
    arguments = _arguments(ld_case, objects)
    done = subprocess.run(
        [*command, *arguments, "-o", "out.elf"], cwd=folder, capture_output=True, text=True
    )
    message = done.stderr + done.stdout * (done.returncode != 0)
    if done.returncode != 0:
        facts = linked_facts.Linked(refused=True, message=message)
        facts.overflows = linked_facts.overflows(message)
        return LdResult(facts, {}, [], []), command + arguments
    map_text = (folder / "out.map").read_text()
    fills = linked_facts.default_fills(map_text) if gnu else []
    facts = linked_facts.facts(folder / "out.elf", ld_case.case.inputs.words(), done.stdout, fills)
    result = LdResult(
        facts,
        gnu_map_reader.read(map_text),
        _GC_LINE.findall(done.stderr),
        _ENTRY_WARNING.findall(done.stderr),
    )
    if ld_case.shape.binary:
        subprocess.run(
            [*command, *arguments, "--oformat", "binary", "-o", "out.bin"],
            cwd=folder,
            capture_output=True,
            check=True,
        )
        result.binary = _zero_fills((folder / "out.bin").read_bytes(), facts, fills if gnu else [])
    return result, command + arguments


def _zero_fills(data, facts, fills):
    """The binary with the padding GNU ld's map shows in the target's own fill as zeros: at
    each fill's load address, from the lowest load address of a section with contents."""
    loaded = [(s[3], s[0], s[1]) for s in facts.sections.values() if not s[2]]
    if not loaded or not fills:
        return data
    base = min(load for load, _, _ in loaded)
    zeroed = bytearray(data)
    for _, address, size in fills:
        for load, start, length in loaded:
            if start <= address < start + length:
                at = address - start + load - base
                zeroed[at : at + size] = bytes(min(size, max(0, len(zeroed) - at)))
    return bytes(zeroed)


def _map_records(read):
    """What two maps of the same link must share: the members with their reasons, the commons
    (GNU ld lists them in its hash table's order: as a set), the discarded sections, the regions,
    the LOAD lines, the non-empty output sections and input sections, the symbols, the
    assignments with their values, the output file."""
    return {
        "members": read["members"],
        "commons": sorted(read["commons"]),
        "discarded": read["discarded"],
        "regions": read["regions"],
        "loads": read["loads"],
        "loaded late": read["loaded_late"],
        "sections": {n: s for n, s in read["sections"].items() if s[1]},
        "inputs": [i for i in read["inputs"] if i[3]],
        "symbols": read["symbols"],
        "assignments": read["assignments"],
        "output file": read["output"] and read["output"][0],
    }


def first_difference(theirs, ours):
    """The first fact on which ld.qorm's link differs from GNU ld's, in words, or None."""
    names = ("GNU ld", "ld.qorm")
    difference = linked_facts.first_difference(theirs.facts, ours.facts, names)
    if difference or theirs.facts.refused:
        return difference
    mine, other = _map_records(ours.map), _map_records(theirs.map)
    for part, want in other.items():
        got = mine[part]
        if want != got:
            if isinstance(want, list):
                extra = [r for r in got if r not in want][:3]
                missing = [r for r in want if r not in got][:3]
                detail = f"only GNU ld's: {missing}; only ld.qorm's: {extra}"
                if not extra and not missing:
                    detail = "the same records in another order"
            else:
                detail = f"GNU ld {want}; ld.qorm {got}"
            return f"map {part}: {detail}"[:400]
    for what, want, got in (
        ("--print-gc-sections lines", theirs.gc_lines, ours.gc_lines),
        ("entry warnings", theirs.entry_warnings, ours.entry_warnings),
    ):
        if want != got:
            return f"{what}: GNU ld {want[:4]}, ld.qorm {got[:4]}"
    if theirs.binary != ours.binary:
        at = next(
            (i for i, (a, b) in enumerate(zip(theirs.binary, ours.binary)) if a != b),
            min(len(theirs.binary), len(ours.binary)),
        )
        return (
            f"--oformat binary: {len(theirs.binary)} bytes by GNU ld, {len(ours.binary)} by"
            f" ld.qorm, first differing at offset {at:#x}"
        )
    return None


def compare(ld_case, folder):
    """None when both links agree, else the first difference and how to see it again."""
    theirs, gnu_command = link(ld_case, folder / "i386", gnu=True)
    ours, command = link(ld_case, folder / "zelkon", gnu=False)
    difference = first_difference(theirs, ours)
    if difference is None:
        return None
    return (
        f"{difference}\n{ld_case.case.describe()}\nGNU ld: {' '.join(gnu_command)}\n"
        f"ld.qorm: {' '.join(command)}\nagain, keeping the files: QORM_ELF_LD_CASE="
        f"'{ld_case.title}' QORM_ELF_LD_KEEP=DIR ctest -R LdAgainstGnuLd"
    )


@unittest.skipIf(LD is None, "GNU ld with the elf_i386 emulation is not installed")
class LdAgainstGnuLdTest(unittest.TestCase):
    def test_driver_command_lines_link_as_gnu_ld_links_them(self):
        self.assertTrue(TOOL, "QORM_ELF names the tool")
        chosen = cases()
        only = os.environ.get("QORM_ELF_LD_CASE")
        if only:
            chosen = [c for c in chosen if c.title == only]
            self.assertTrue(chosen, f"no case is titled {only!r}")
        kept = os.environ.get("QORM_ELF_LD_KEEP")
        with tempfile.TemporaryDirectory(prefix="qorm-elf-ld-") as scratch:
            base = Path(kept or scratch)
            with concurrent.futures.ThreadPoolExecutor(workers()) as pool:
                outcomes = list(
                    pool.map(lambda ic: compare(ic[1], base / str(ic[0])), enumerate(chosen))
                )
        differing = {c.title: o for c, o in zip(chosen, outcomes) if o is not None}
        written = os.environ.get("QORM_ELF_LD_WRITE_KNOWN")
        if written:
            write_known(Path(written), differing, Path(__file__).name, "QORM_ELF_LD_WRITE_KNOWN")
        known = read_known(KNOWN)
        if only:
            known = {title: why for title, why in known.items() if title == only}
        print(
            f"ld.qorm against GNU ld: {len(chosen)} driver command lines, {len(differing)}"
            f" disagreements, {len([t for t in differing if t in known])} of them known",
            file=sys.stderr,
        )
        new = {title: o for title, o in differing.items() if title not in known}
        if new:
            self.fail(
                f"{len(new)} of {len(chosen)} cases disagree with GNU ld ({', '.join(new)});"
                f" the first:\n{next(iter(new.values()))}"
            )
        mended = sorted(title for title in known if title not in differing)
        self.assertFalse(mended, f"these cases agree now: take them out of {KNOWN.name}: {mended}")


# The map GNU ld 2.40 wrote for an i386 link through a small script: d.o, whose _start refers to
# `helper` in libh.a's member, a common `buffer` there, a section left out by /DISCARD/.
GNU_MAP = """\
Archive member included to satisfy reference by file (symbol)

libh.a(a_rather_long_member_name.o)
                              d.o (helper)

Allocating common symbols
Common symbol       size              file

buffer              0x10              libh.a(a_rather_long_member_name.o)

Discarded input sections

 .unused        0x00000000        0x4 d.o

Memory Configuration

Name             Origin             Length             Attributes
FLASH            0x08000000         0x00010000         xr
RAM              0x20000000         0x00004000         rw!x
*default*        0x00000000         0xffffffff

Linker script and memory map


.text           0x08000000        0x8
 *(.text*)
 .text          0x08000000        0x4 d.o
                0x08000000                _start
 .text          0x08000004        0x0 libh.a(a_rather_long_member_name.o)
 .text.a_rather_long_section_name
                0x08000004        0x4 libh.a(a_rather_long_member_name.o)
                0x08000004                helper

.data           0x20000000        0x4 load address 0x08000008
                0x20000000                        _sdata = .
 *(.data)
 .data          0x20000000        0x4 d.o
 .data          0x20000004        0x0 libh.a(a_rather_long_member_name.o)
                [!provide]                        PROVIDE (_unused = .)

.bss            0x20000004       0x10 load address 0x0800000c
 *(COMMON)
 COMMON         0x20000004       0x10 libh.a(a_rather_long_member_name.o)
                0x20000004                buffer

.bss            0x20000014        0x0 load address 0x0800000c
 .bss           0x20000014        0x0 d.o
 .bss           0x20000014        0x0 libh.a(a_rather_long_member_name.o)

/DISCARD/
 *(.unused)
 *(.rel*)
 *(.got*)
 *(.iplt)
 *(.igot*)
LOAD d.o
LOAD libh.a
OUTPUT(r.elf elf32-i386)
"""


class GnuMapReaderTest(unittest.TestCase):
    def test_reads_each_part_of_a_gnu_ld_map(self):
        member = "libh.a(a_rather_long_member_name.o)"
        read = gnu_map_reader.read(GNU_MAP)
        self.assertEqual(read["members"], [(member, "d.o", "helper")])
        self.assertEqual(read["commons"], [("buffer", 0x10, member)])
        self.assertEqual(read["discarded"], [(".unused", 4, "d.o")])
        self.assertEqual(
            read["regions"],
            [
                ("FLASH", 0x08000000, 0x10000, "xr"),
                ("RAM", 0x20000000, 0x4000, "rw!x"),
                ("*default*", 0, 0xFFFFFFFF, ""),
            ],
        )
        self.assertEqual(read["loads"], ["d.o", "libh.a"])
        self.assertEqual(read["loaded_late"], ["d.o", "libh.a"])
        self.assertEqual(
            read["sections"],
            {
                ".text": (0x08000000, 8, 0x08000000),
                ".data": (0x20000000, 4, 0x08000008),
                ".bss": (0x20000014, 0, 0x0800000C),
            },
        )
        self.assertEqual(
            read["inputs"],
            [
                (".text", ".text", 0x08000000, 4, "d.o"),
                (".text", ".text", 0x08000004, 0, member),
                (".text", ".text.a_rather_long_section_name", 0x08000004, 4, member),
                (".data", ".data", 0x20000000, 4, "d.o"),
                (".data", ".data", 0x20000004, 0, member),
                (".bss", "COMMON", 0x20000004, 0x10, member),
                (".bss", ".bss", 0x20000014, 0, "d.o"),
                (".bss", ".bss", 0x20000014, 0, member),
            ],
        )
        self.assertEqual(
            read["symbols"],
            [(".text", "_start", 0x08000000), (".text", "helper", 0x08000004)]
            + [(".bss", "buffer", 0x20000004)],
        )
        self.assertEqual(
            read["assignments"], [(0x20000000, "_sdata = ."), (None, "PROVIDE (_unused = .)")]
        )
        self.assertEqual(read["output"], ("r.elf", "elf32-i386"))


if __name__ == "__main__":
    unittest.main()

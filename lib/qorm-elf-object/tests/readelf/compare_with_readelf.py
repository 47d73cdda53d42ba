#!/usr/bin/python3
"""Holds qorm_elf::list_relocations against binutils' `readelf -rW` on objects nobody here wrote.

The objects are every relocatable member of the static archives that Debian's C library and GCC
development packages install, and a few ELF32 REL, ELF32 RELA and ELF64 RELA objects that `as`
assembles here. For each object the relocation sections, and in each section every entry's
offset, type, symbol index, symbol name and addend (or its absence, for REL), must be the same in
both listings.

Exits 0 when they agree, 1 with the first differences when they do not, and 77 (the test's
SKIP_RETURN_CODE) when readelf, ar, as or dpkg-query is absent.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

SKIP = 77
# Files per readelf or lister run: few process starts, command lines well under the kernel's limit.
CHUNK = 200
SHOWN_DIFFERENCES = 20
# readelf prints the name in a relocation section's heading through a buffer of this many
# characters and cuts longer names there, -W or not (symbol names, a section symbol's included,
# it prints whole); libstdc++'s relocation sections for long mangled names reach past it.
READELF_SECTION_NAME_LIMIT = 256
SYSTEM_LIBRARY_DIRS = (
    "/lib/",
    "/lib32/",
    "/lib64/",
    "/libx32/",
    "/usr/lib/",
    "/usr/lib32/",
    "/usr/lib64/",
    "/usr/libx32/",
)

Entry = collections.namedtuple("Entry", "offset type symbol_index symbol addend")


class Section:
    def __init__(self, name, expected=None):
        self.name = name
        self.expected = expected
        self.entries = []


def run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise RuntimeError(
            f"{' '.join(args[:3])} ... failed ({result.returncode}): "
            f"{result.stderr.strip()[:2000]}"
        )
    return result.stdout


# Debian's packages are asked, not a directory globbed: every installed package built from the
# glibc source or a gcc-N source whose name marks it as development files (libc6-dev,
# libc6-dev-i386, libgcc-12-dev, libstdc++-12-dev, lib32gcc-12-dev, ...) is listed with
# `dpkg -L`, and its `.a` files in the system library directories are taken. That finds them
# wherever the multiarch layout puts them (/usr/lib/x86_64-linux-gnu, /usr/lib32,
# /usr/lib/gcc/x86_64-linux-gnu/12, ...), on a fresh Debian 12 with build-essential (libc6-dev,
# libgcc-12-dev, libstdc++-12-dev) and with whatever else of the two sources is installed, and
# takes nothing that another package put beside them. Linker scripts named .a (libm.a) and thin
# archives are left out: their members are in other archives or files.
def c_library_archives():
    listing = run(
        ["dpkg-query", "-W", "-f", "${Package}\t${source:Package}\t${db:Status-Abbrev}\n"]
    )
    packages = []
    for line in listing.splitlines():
        package, source, status = (line.split("\t") + ["", ""])[:3]
        if not status.startswith("ii"):
            continue
        if source != "glibc" and not re.fullmatch(r"gcc-\d+", source):
            continue
        if re.search(r"-dev(-(?!bin$)\w+)?$", package):
            packages.append(package)
    archives = set()
    for package in packages:
        for path in run(["dpkg", "-L", package]).splitlines():
            if (
                path.endswith(".a")
                and path.startswith(SYSTEM_LIBRARY_DIRS)
                and os.path.isfile(path)
            ):
                archives.add(os.path.realpath(path))
    real_archives, scripts = [], []
    for path in sorted(archives):
        with open(path, "rb") as archive:
            (real_archives if archive.read(8) == b"!<arch>\n" else scripts).append(path)
    return packages, real_archives, scripts


def extract_members(archive, into):
    """Every member of `archive` as a file of its own under `into`, duplicate names included."""
    os.makedirs(into)
    names = run(["ar", "t", archive]).splitlines()
    run(["ar", "x", archive], cwd=into)
    paths = []
    counts = collections.Counter(names)
    for name, count in sorted(counts.items()):
        if count == 1:
            paths.append(os.path.join(into, name))
            continue
        # `ar x` leaves only the last of a repeated name; `ar xN` takes each by its count.
        os.remove(os.path.join(into, name))
        for instance in range(1, count + 1):
            directory = os.path.join(into + ".repeated", str(instance))
            os.makedirs(directory, exist_ok=True)
            run(["ar", "xN", str(instance), archive, name], cwd=directory)
            paths.append(os.path.join(directory, name))
    return paths


def is_relocatable_elf(path):
    with open(path, "rb") as member:
        header = member.read(18)
    if len(header) < 18 or header[:4] != b"\x7fELF":
        return False
    order = "little" if header[5] == 1 else "big"
    return int.from_bytes(header[16:18], order) == 1  # ET_REL


# Several sections, local, global, weak and undefined symbols, the i386 relocation kinds that gas
# makes for them (absolute of each width, PC-relative, GOT, PLT, TLS), addends held in the field,
# and entries without a symbol.
CODE = r"""
        .text
        .globl  entry
        .type   entry, @function
entry:  call    helper
        call    external_function@PLT
        movl    external_data@GOT(%ebx), %eax
        leal    local_data@GOTOFF(%ebx), %ecx
        movl    %gs:thread_value@ntpoff, %edx
        movl    $local_data + 12, %eax
        movw    $external_data + 2, %ax
        jmp     entry_end
helper: ret
entry_end:
        ret
        .size   entry, . - entry

        .section .text.cold, "ax", @progbits
cold:   call    entry
        jmp     external_function

        .data
        .p2align 2
local_data:
        .long   entry, helper + 4, external_data - 8, cold
        .short  local_data + 2
        .byte   external_byte
        .weak   weak_target
        .long   weak_target
        .reloc  ., R_386_NONE
        .reloc  . + 4, R_386_32, 0x1234
        .long   0, 0

        .section .rodata, "a", @progbits
table:  .long   helper - table, entry_end
        .long   .text.cold

        .section .tbss, "awT", @nobits
        .globl  thread_value
thread_value:
        .zero   4
"""

# Debug sections written out, whose entries point into the code; gas makes its own only for a
# text that has none.
HAND_WRITTEN_DEBUG = r"""
        .section .debug_info, "", @progbits
        .long   entry, entry_end - entry, cold, local_data
        .section .debug_line, "", @progbits
        .long   helper, table
        .reloc  ., R_386_NONE, entry
        .long   0
"""


# The archives' ELF64 objects have no RELA entry without a symbol, whose line readelf prints
# differently; these make some, with addends of each sign.
SYMBOLLESS_64 = r"""
        .data
        .reloc  ., R_X86_64_NONE
        .reloc  . + 8, R_X86_64_64, -0x10
        .reloc  . + 16, R_X86_64_32, 0x7fffffff
        .quad   0, 0, 0
"""


# ELF32 RELA from `as --x32`: named symbols with addends of each sign, and entries without one.
X32 = r"""
        .text
        call    external_function
        movl    $external_data + 4, %eax
        .data
        .long   external_function - 3
        .reloc  ., R_X86_64_NONE
        .reloc  . + 4, R_X86_64_32, -0x10
        .long   0, 0
"""


def assemble_objects(into):
    """ELF32 REL objects from `as --32`: the code with hand-written debug sections, the code with
    gas's own debug information (DWARF 2 and 5), and a text with no relocations at all; one
    ELF64 RELA object with entries that have no symbol; and one ELF32 RELA object (x32)."""
    os.makedirs(into)
    texts = {
        "debug_by_hand.s": CODE + HAND_WRITTEN_DEBUG,
        "code.s": CODE,
        "empty.s": "        .text\n        nop\n",
        "symbolless.s": SYMBOLLESS_64,
        "x32.s": X32,
    }
    for name, text in texts.items():
        with open(os.path.join(into, name), "w") as source:
            source.write(text)
    builds = [
        ("debug_by_hand.o", ["debug_by_hand.s"]),
        ("debug_dwarf2.o", ["-g", "code.s"]),
        ("debug_dwarf5.o", ["--gdwarf-5", "code.s"]),
        ("empty.o", ["empty.s"]),
    ]
    builds = [(name, ["--32"] + arguments) for name, arguments in builds]
    builds.append(("symbolless64.o", ["--64", "symbolless.s"]))
    builds.append(("x32.o", ["--x32", "x32.s"]))
    paths = []
    for name, arguments in builds:
        run(["as", "-o", name] + arguments, cwd=into)
        paths.append(os.path.join(into, name))
    return paths + repeated_members(paths[:2], os.path.join(into, "repeated"))


def repeated_members(objects, into):
    """`objects` put in one archive under one member name and extracted again: none of the
    system's archives repeats a name now, and the extraction must still keep each member."""
    os.makedirs(into)
    archive = os.path.join(into, "repeated.a")
    for instance, source in enumerate(objects):
        directory = os.path.join(into, f"source{instance}")
        os.makedirs(directory)
        shutil.copyfile(source, os.path.join(directory, "member.o"))
        run(["ar", "qcD", archive, os.path.join(directory, "member.o")])
    extracted = extract_members(archive, os.path.join(into, "extracted"))
    for source, member in zip(objects, extracted, strict=True):
        with open(source, "rb") as want, open(member, "rb") as got:
            if want.read() != got.read():
                raise RuntimeError(f"{member}, extracted from {archive}, is not {source}")
    return extracted


SECTION_LINE = re.compile(
    r"Relocation section '(.*)' at offset 0x[0-9a-f]+ contains (\d+) entr(?:y|ies):"
)
VALUE_AND_NAME = re.compile(r"([0-9a-f]+)(.*)", re.S)
NAME_AND_ADDEND = re.compile(r"(.*) ([+-]) ([0-9a-f]+)", re.S)
UNNAMED_ADDEND = re.compile(r"(-?)([0-9a-f]+)")
UNRECOGNIZED_TYPE = "unrecognized: "
# ELF64 MIPS entries are followed by a line for each of their second and third types.
MIPS_TYPE_LINE = re.compile(r" +Type[23]: .*")


def parse_entry(line, with_addends):
    """One relocation line of `readelf -rW`:
        OFFSET  INFO TYPE  [VALUE<gap>NAME [+|- ADDEND]]   a named symbol
        OFFSET  INFO TYPE  [[-]ADDEND]                     symbol 0
    where readelf puts three spaces between the symbol's value and its name for ELF32 and one
    for ELF64, and a name may hold spaces. The type number and the symbol index come from the
    Info column, as the file holds them, not from the type's printed name."""
    fields = line.split(None, 2)
    if len(fields) < 3:
        raise ValueError("too few columns")
    offset, info = int(fields[0], 16), int(fields[1], 16)
    is64 = len(fields[1]) == 16  # ELF64's r_info
    kind_and_rest = fields[2]
    if kind_and_rest.startswith(UNRECOGNIZED_TYPE):  # "unrecognized: 7f", a type it cannot name
        kind_and_rest = kind_and_rest[len(UNRECOGNIZED_TYPE) :]
    after_kind = kind_and_rest.split(None, 1)
    rest = after_kind[1].lstrip() if len(after_kind) > 1 else ""
    if is64:
        symbol_index, kind = info >> 32, info & 0xFFFFFFFF
    else:
        symbol_index, kind = info >> 8, info & 0xFF
    symbol, addend = "", None
    if symbol_index == 0:
        if with_addends:
            match = UNNAMED_ADDEND.fullmatch(rest.rstrip())
            if not match:
                raise ValueError("no addend")
            addend = int(match.group(2), 16) * (-1 if match.group(1) else 1)
        elif rest.strip():
            raise ValueError("unexpected text after the type")
        return Entry(offset, kind, symbol_index, symbol, addend)
    match = VALUE_AND_NAME.fullmatch(rest)
    gap = " " if is64 else "   "
    if not match or not match.group(2).startswith(gap):
        raise ValueError("no symbol value and name")
    name = match.group(2)[len(gap) :]
    if with_addends:
        match = NAME_AND_ADDEND.fullmatch(name)
        if not match:
            raise ValueError("no symbol and addend")
        symbol = match.group(1)
        addend = int(match.group(3), 16) * (-1 if match.group(2) == "-" else 1)
    else:
        symbol = name
    return Entry(offset, kind, symbol_index, symbol, addend)


def readelf_listings(paths):
    """{path: [Section]} for the files of one `readelf -rW` run."""
    result = subprocess.run(
        ["readelf", "-rW"] + paths, capture_output=True, text=True, errors="replace"
    )
    listings = {}
    current = paths[0] if len(paths) == 1 else None
    if current is not None:
        listings[current] = []
    section = with_addends = None
    for number, line in enumerate(result.stdout.splitlines(), 1):
        try:
            if not line.strip() or line == "There are no relocations in this file.":
                continue
            if line.startswith("File: "):
                current = line[len("File: ") :]
                listings[current] = []
                continue
            match = SECTION_LINE.fullmatch(line)
            if match:
                section = Section(match.group(1), int(match.group(2)))
                listings[current].append(section)
                continue
            if MIPS_TYPE_LINE.fullmatch(line):
                continue
            if line.lstrip().startswith("Offset"):
                with_addends = line.rstrip().endswith("Symbol's Name + Addend")
                continue
            if section is None or with_addends is None or len(section.entries) == section.expected:
                raise ValueError("entry outside a relocation section")
            section.entries.append(parse_entry(line, with_addends))
        except (ValueError, KeyError, TypeError) as error:
            raise RuntimeError(f"readelf line {number} of a run on {paths[0]}...: {error}:\n{line}")
    for path, sections in listings.items():
        for listed in sections:
            if len(listed.entries) != listed.expected:
                raise RuntimeError(
                    f"readelf's heading of {listed.name} in {path} counts "
                    f"{listed.expected} entries, and it lists {len(listed.entries)}"
                )
    missing = [path for path in paths if path not in listings]
    if missing:
        raise RuntimeError(
            f"readelf listed no result for {missing[:3]}; its errors:\n" f"{result.stderr[:2000]}"
        )
    return listings, result.stderr


def lister_listings(lister, paths):
    """{path: [Section] or the refusal's text} from one run of the listing executable."""
    result = subprocess.run(lister + paths, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise RuntimeError(f"{lister} failed ({result.returncode}): {result.stderr[:2000]}")
    listings = {}
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "object":
            listings[fields[1]] = []
        elif fields[0] == "refused":
            listings[fields[1]] = fields[2]
        elif fields[0] == "entry" and len(fields) == 9:
            _, path, name, index, offset, kind, symbol_index, symbol, addend = fields
            sections = listings[path]
            if int(index) == 0:
                sections.append(Section(name))
            elif not sections or sections[-1].name != name:
                raise RuntimeError(f"listing of {path}: entry {index} of {name} opens no section")
            sections[-1].entries.append(
                Entry(
                    int(offset, 16),
                    int(kind),
                    int(symbol_index),
                    symbol,
                    None if addend == "none" else int(addend),
                )
            )
        else:
            raise RuntimeError(f"unexpected listing line: {line!r}")
    return listings


def as_readelf_shows(name):
    return name[:READELF_SECTION_NAME_LIMIT]


def differences(path, expected, listed):
    """Lines naming each way the listing differs from readelf's for one object."""
    if isinstance(listed, str):
        return [
            f"{path}: the listing refuses it ({listed}); readelf lists "
            f"{sum(len(s.entries) for s in expected)} entries"
        ]
    if len(expected) != len(listed):
        return [
            f"{path}: readelf lists {len(expected)} relocation sections, the listing "
            f"{len(listed)}: readelf {[s.name for s in expected]}, "
            f"listing {[s.name for s in listed]}"
        ]
    found = []
    for want, got in zip(expected, listed):
        if want.name != as_readelf_shows(got.name):
            found.append(
                f"{path}: relocation section {want.name!r} in readelf, {got.name!r} in "
                f"the listing"
            )
            continue
        if len(want.entries) != len(got.entries):
            found.append(
                f"{path} {want.name}: readelf has {len(want.entries)} entries, "
                f"the listing {len(got.entries)}"
            )
        for index, (a, b) in enumerate(zip(want.entries, got.entries)):
            if a != b:
                found.append(f"{path} {want.name} entry {index}:\n    readelf {a}\n    listing {b}")
    return found


def chunks(items, size):
    return [items[start : start + size] for start in range(0, len(items), size)]


def compare_chunk(lister, paths):
    (expected, warnings), listed = readelf_listings(paths), lister_listings(lister, paths)
    found, sections, entries = [], 0, 0
    for path in paths:
        if path not in listed:
            found.append(f"{path}: the listing printed nothing for it")
            continue
        found += differences(path, expected[path], listed[path])
        sections += len(expected[path])
        entries += sum(len(section.entries) for section in expected[path])
    if found and warnings:
        found.append("readelf's warnings for this run:\n" + warnings[:2000])
    return found, sections, entries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--lister",
        required=True,
        nargs="+",
        help="the qorm-elf-list-relocations executable, with any leading arguments",
    )
    parser.add_argument("--keep", help="extract into this new directory and leave it there")
    parser.add_argument(
        "--assembled-only",
        action="store_true",
        help="compare only the objects assembled here, not the archives' members",
    )
    options = parser.parse_args()
    try:
        return compare(options)
    except RuntimeError as error:
        print(f"FAIL: {error}")
        return 1


def compare(options):
    absent = [
        tool for tool in ("readelf", "ar", "as", "dpkg-query", "dpkg") if shutil.which(tool) is None
    ]
    if absent:
        print(
            f"SKIP: {', '.join(absent)} not found; binutils (readelf, ar, as) and dpkg are "
            f"needed to compare the listing with readelf on the system's archives"
        )
        return SKIP

    started = time.monotonic()
    packages, archives, scripts = [], [], []
    if not options.assembled_only:
        packages, archives, scripts = c_library_archives()
        print(f"packages: {' '.join(packages)}")
        print(f"archives: {len(archives)} ({len(scripts)} linker scripts named .a left out)")
    if not archives and not options.assembled_only:
        print("FAIL: no static archive found in the C library and GCC development packages")
        return 1

    work = options.keep or tempfile.mkdtemp(prefix="qorm-elf-readelf-")
    if options.keep:
        os.makedirs(work)
    try:
        members = []
        for number, archive in enumerate(archives):
            name = f"{number:03d}-{os.path.basename(archive)}"
            members += extract_members(archive, os.path.join(work, name))
        relocatable = [path for path in members if is_relocatable_elf(path)]
        assembled = assemble_objects(os.path.join(work, "assembled"))
        objects = relocatable + assembled
        print(
            f"members: {len(members)}, relocatable: {len(relocatable)}; "
            f"assembled with as: {len(assembled)}"
        )

        # Two at a time: each chunk runs readelf and the listing, and the machine has 2 cores.
        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(
                pool.map(
                    lambda paths: compare_chunk(options.lister, paths),
                    chunks(relocatable, CHUNK) + [assembled],
                )
            )
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)

    found = [line for result in results for line in result[0]]
    sections = sum(result[1] for result in results)
    entries = sum(result[2] for result in results)
    print(
        f"compared {len(objects)} objects, {sections} relocation sections, {entries} entries "
        f"in {time.monotonic() - started:.1f} s; of them, from as: {len(assembled)} objects, "
        f"{results[-1][1]} relocation sections, {results[-1][2]} entries"
    )
    if found:
        print(f"FAIL: {len(found)} differences; the first {min(len(found), SHOWN_DIFFERENCES)}:")
        for line in found[:SHOWN_DIFFERENCES]:
            print(line)
        return 1
    if entries == 0:
        print("FAIL: no relocation entry compared")
        return 1
    print("the listing equals readelf -rW on every object")
    return 0


if __name__ == "__main__":
    sys.exit(main())

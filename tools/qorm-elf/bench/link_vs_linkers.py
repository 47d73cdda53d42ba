#!/usr/bin/python3
"""Times `qorm-elf link` of many objects and two archives against ld.lld-19 and mold linking
their x86-64 twins, in one run.

    link_vs_linkers.py --tool build/default/tools/qorm-elf/qorm-elf
                       [--objects 400] [--members 100] [--repetitions 11] [--formats]

The link set is written here, seeded: OBJECTS objects and two archives of MEMBERS members each.
Every object has a 4 KiB `.text` with 256 doubleword fields, a 512-byte `.data` with 32, and 256
bytes of `.bss`; it defines 16 functions and refers to functions of other objects and of archive
members (half the members are extracted, some by other members). Its twin is the same object
with e_machine EM_X86_64 and R_X86_64_64 for each doubleword (Zelkon code 5): the same sections,
symbols, entries and archive members. qorm-elf runs with `--base BASE --entry f0_0`, the
linkers as `-static --no-relax -Ttext=BASE -e f0_0`, each with its default threads; every
command runs under eatmydata (fsync turned into nothing), since neither linker syncs its output
and qorm-elf does. With --formats the link is
also timed writing Intel HEX and an ELF executable (`-O ihex`, `-O elf`). Each repetition runs
every command once, in turn; the first round warms the page cache and is not counted. The table
gives the median and the fastest wall time of each, and the ratio of each median to that of
`qorm-elf link`, with the processor's name."""

import random
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))

import elf_writer as ew  # noqa: E402
from measuring import (  # noqa: E402
    link_arguments,
    print_times,
    processor,
    require,
    rounds,
    scratch,
    timed,
)

EM_X86_64 = 62
R_X86_64_64 = 1
ZELKON_DOUBLEWORD = 5
BASE = "0x100000"
FUNCTIONS = 16


def write_object(name, defines, wants, machine, code, rng):
    """An object defining `defines` (16 names at 256-byte steps in .text) that refers to `wants`
    from .text and .data."""
    symbols = [
        ew.Symbol(n.encode(), b".text", 256 * i, ew.STB_GLOBAL, ew.STT_FUNC)
        for i, n in enumerate(defines)
    ]
    first_wanted = len(symbols) + 1
    symbols += [ew.Symbol(n.encode()) for n in wants]
    text = [
        ew.Entry(16 * i, code, first_wanted + rng.randrange(len(wants)), rng.randrange(64))
        for i in range(256)
    ]
    data = [ew.Entry(16 * i, code, 1 + rng.randrange(len(defines)), 0) for i in range(32)]
    sections = [
        ew.Section(b".text", bytes(4096), ew.SHF_ALLOC | ew.SHF_EXECINSTR, align=16),
        ew.Section(b".data", bytes(512), ew.SHF_ALLOC | ew.SHF_WRITE, align=8),
        ew.Section(b".bss", b"", ew.SHF_ALLOC | ew.SHF_WRITE, ew.SHT_NOBITS, 8, 256),
    ]
    return write_rela64(sections, symbols, {b".text": text, b".data": data}, machine)


def write_rela64(sections, symbols, relocations, machine):
    """An ELF64 object with RELA entries for `machine`: the Zelkon set's or its twin's."""
    obj = ew.ElfObject(sections, symbols, relocations, elf64=True, rela=True, machine=machine)
    return ew.write(obj)


def write_set(directory, objects, members, machine, code):
    """The objects' and archives' paths, in link order."""
    rng = random.Random(20261216)
    directory.mkdir(parents=True, exist_ok=True)
    object_names = [[f"f{o}_{k}" for k in range(FUNCTIONS)] for o in range(objects)]
    member_names = {
        lib: [[f"{lib}{m}_{k}" for k in range(FUNCTIONS)] for m in range(members)]
        for lib in ("a", "b")
    }
    paths = []
    for o in range(objects):
        wants = [rng.choice(rng.choice(object_names)) for _ in range(24)]
        # Half the members of each archive are wanted by an object.
        wants += [rng.choice(member_names[lib][rng.randrange(members // 2)]) for lib in "ab"]
        path = directory / f"o{o}.o"
        path.write_bytes(write_object(f"o{o}", object_names[o], wants, machine, code, rng))
        paths.append(path)
    for lib in ("a", "b"):
        member_paths = []
        for m in range(members):
            # A member refers to objects' functions, and each tenth to the other archive.
            wants = [rng.choice(rng.choice(object_names)) for _ in range(8)]
            if m % 10 == 0:
                other = "b" if lib == "a" else "a"
                wants.append(member_names[other][members // 2 + m // 10][0])
            path = directory / f"{lib}{m}.o"
            path.write_bytes(
                write_object(f"{lib}{m}", member_names[lib][m], wants, machine, code, rng)
            )
            member_paths.append(path.name)
        subprocess.run(["ar", "rcs", f"lib{lib}.a", *member_paths], cwd=directory, check=True)
        paths.append(directory / f"lib{lib}.a")
    return paths


def main():
    parser = link_arguments(__doc__, objects=400, members=100)
    parser.add_argument("--formats", action="store_true")
    args = parser.parse_args()
    require("link_vs_linkers.py", ("eatmydata", "ld.lld-19", "mold", "ar"))

    out_dir = scratch(args.out_dir, ".link-vs-linkers-")
    zelkon = write_set(out_dir / "zelkon", args.objects, args.members, 0, ZELKON_DOUBLEWORD)
    twin = write_set(out_dir / "x86_64", args.objects, args.members, EM_X86_64, R_X86_64_64)
    ours = ["eatmydata", args.tool, "link", *map(str, zelkon), "--base", BASE, "--entry", "f0_0"]
    linked = ["-static", "--no-relax", f"-Ttext={BASE}", "-e", "f0_0", *map(str, twin), "-o"]
    commands = {"qorm-elf link": [*ours, "-o", str(out_dir / "image.bin")]}
    if args.formats:
        commands["qorm-elf link -O ihex"] = [*ours, "-O", "ihex", "-o", str(out_dir / "image.hex")]
        commands["qorm-elf link -O elf"] = [*ours, "-O", "elf", "-o", str(out_dir / "image.elf")]
    commands["ld.lld-19"] = ["eatmydata", "ld.lld-19", *linked, str(out_dir / "lld.out")]
    commands["mold"] = ["eatmydata", "mold", *linked, str(out_dir / "mold.out")]
    times = rounds(commands, args.repetitions, timed)

    inputs = sum(path.stat().st_size for path in zelkon)
    print(f"processor: {processor()}")
    print(f"{args.objects} objects and 2 archives of {args.members} members, {inputs} bytes")
    print(
        f"{args.repetitions} repetitions, wall time in ms; ratio: median / median of qorm-elf link"
    )
    print_times(times, "qorm-elf link")
    if not args.out_dir:
        shutil.rmtree(out_dir)


if __name__ == "__main__":
    main()

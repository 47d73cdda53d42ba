#!/usr/bin/python3
"""Times `qorm-elf link` merging 100,000 strings in 256 objects against ld.lld-19 linking their
x86-64 twins, in one run.

    merge_vs_lld.py --tool build/default/tools/qorm-elf/qorm-elf
                    [--objects 256] [--strings 100000] [--repetitions 11] [--cores LIST]

The link set is written here, seeded: STRINGS strings over OBJECTS objects, half of them
duplicates of the other half (the same `__FILE__`, format string or message in many objects),
and one in eight of those kept ends another string (a suffix, which tail merging shares). Each
object holds its strings in one `.rodata.str1.1` (SHF_MERGE|SHF_STRINGS, entry size 1) and a
`.text` with a doubleword field for every fourth string, through the section symbol with the
string's offset as the addend (Zelkon code 5); it defines f<o>_0. Its twin is the same object
with e_machine EM_X86_64 and R_X86_64_64. qorm-elf runs with `--base BASE --entry f0_0`, the
linker as `-static --no-relax -Ttext=BASE -e f0_0` with its default threads (lld's -O1 merges
duplicates; -O2, which adds tail merging as qorm-elf does, is timed too). Every command runs
under eatmydata, and with --cores under `taskset -c LIST`. Each repetition runs every command
once, in turn; the first round warms the page cache and is not counted. The table gives the
median and the fastest wall time of each and the ratio of each median to that of `qorm-elf
link`, with the processor's name, and the merged sizes of the read-only data."""

import json
import random
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))

import elf_writer as ew  # noqa: E402
import measuring  # noqa: E402
from link_vs_linkers import (  # noqa: E402
    BASE,
    EM_X86_64,
    R_X86_64_64,
    ZELKON_DOUBLEWORD,
    write_rela64,
)

STRINGS = b".rodata.str1.1"
WORDS = ["init", "read", "write", "flash", "sector", "timeout", "error", "uart", "spi", "dma"]


def distinct_strings(count, rng):
    """`count` different strings like a firmware's messages and file names; one in eight ends
    another one of them."""
    made = []
    seen = set()
    while len(made) < count:
        longer = rng.choice(made) if made else ""
        if len(longer) > 1 and rng.randrange(8) == 0:
            text = longer[rng.randrange(1, len(longer)) :]
        else:
            words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 5)))
            text = f"src/{rng.choice(WORDS)}{rng.randrange(1000)}.c:{rng.randrange(9999)}: {words}"
        if text not in seen:
            seen.add(text)
            made.append(text)
    return made


def write_object(index, strings, machine, code):
    """An object holding `strings`, NUL-terminated, referring to every fourth one."""
    data = bytearray()
    offsets = []
    for text in strings:
        offsets.append(len(data))
        data += text.encode() + b"\0"
    referred = offsets[::4]
    symbols = [
        ew.Symbol(b"", STRINGS, 0, ew.STB_LOCAL, ew.STT_SECTION),
        ew.Symbol(f"f{index}_0".encode(), b".text", 0, ew.STB_GLOBAL, ew.STT_FUNC),
    ]
    entries = [ew.Entry(8 * i, code, 1, offset) for i, offset in enumerate(referred)]
    sections = [
        ew.Section(STRINGS, bytes(data), ew.SHF_ALLOC | ew.SHF_MERGE | ew.SHF_STRINGS, entsize=1),
        ew.Section(b".text", bytes(8 * len(referred)), ew.SHF_ALLOC | ew.SHF_EXECINSTR, align=8),
    ]
    return write_rela64(sections, symbols, {b".text": entries}, machine)


def write_set(directory, objects, strings, machine, code):
    """The objects' paths, in link order: the strings' pool and copies dealt out at random."""
    rng = random.Random(20261231)
    directory.mkdir(parents=True, exist_ok=True)
    pool = distinct_strings(strings // 2, rng)
    occurrences = pool + [rng.choice(pool) for _ in range(strings - len(pool))]
    rng.shuffle(occurrences)
    paths = []
    for o in range(objects):
        path = directory / f"o{o}.o"
        path.write_bytes(write_object(o, occurrences[o::objects], machine, code))
        paths.append(path)
    return paths


def rodata_sizes(tool, zelkon, twin, out_dir):
    """The merged read-only data of qorm-elf's link and of lld's -O1 and -O2, in bytes."""
    ours = out_dir / "map.json"
    subprocess.run(
        [tool, "link", *map(str, zelkon), "--base", BASE, "--entry", "f0_0"]
        + ["--map", str(ours), "-o", str(out_dir / "sized.bin")],
        check=True,
    )
    sections = json.loads(ours.read_text())["sections"]
    sizes = {"qorm-elf": sum(s["size"] for s in sections if s["name"] == ".rodata")}
    for level in ("-O1", "-O2"):
        out = out_dir / f"lld{level}.out"
        subprocess.run(
            ["ld.lld-19", "-static", "--no-relax", f"-Ttext={BASE}", "-e", "f0_0", level]
            + [*map(str, twin), "-o", str(out)],
            check=True,
        )
        listing = subprocess.run(
            ["llvm-readelf-19", "-S", "-W", str(out)], capture_output=True, text=True, check=True
        ).stdout
        sizes[f"ld.lld-19 {level}"] = sum(
            int(line.split("]", 1)[1].split()[4], 16)
            for line in listing.splitlines()
            if "] .rodata" in line
        )
    return sizes


def main():
    parser = measuring.link_arguments(__doc__, objects=256, strings=100000)
    parser.add_argument("--cores", help="taskset's list of cores, e.g. 0 or 0-14")
    args = parser.parse_args()
    measuring.require("merge_vs_lld.py", ("eatmydata", "ld.lld-19", "llvm-readelf-19", "taskset"))

    out_dir = measuring.scratch(args.out_dir, ".merge-vs-lld-")
    zelkon = write_set(out_dir / "zelkon", args.objects, args.strings, 0, ZELKON_DOUBLEWORD)
    twin = write_set(out_dir / "x86_64", args.objects, args.strings, EM_X86_64, R_X86_64_64)
    pinned = ["taskset", "-c", args.cores] if args.cores else []
    ours = [*pinned, "eatmydata", args.tool, "link", *map(str, zelkon)]
    linked = ["-static", "--no-relax", f"-Ttext={BASE}", "-e", "f0_0", *map(str, twin), "-o"]
    lld = [*pinned, "eatmydata", "ld.lld-19"]
    commands = {
        "qorm-elf link": [*ours, "--base", BASE, "--entry", "f0_0", "-o", str(out_dir / "a.bin")],
        "qorm-elf link --no-merge": [*ours, "--base", BASE, "--entry", "f0_0", "--no-merge"]
        + ["-o", str(out_dir / "whole.bin")],
        "ld.lld-19": [*lld, *linked, str(out_dir / "lld.out")],
        "ld.lld-19 -O2": [*lld, "-O2", *linked, str(out_dir / "lld2.out")],
    }
    times = measuring.rounds(commands, args.repetitions, measuring.timed)

    inputs = sum(path.stat().st_size for path in zelkon)
    print(f"processor: {measuring.processor()}; cores: {args.cores or 'all'}")
    print(f"{args.strings} strings in {args.objects} objects, half duplicates, {inputs} bytes")
    print(
        f"{args.repetitions} repetitions, wall time in ms; ratio: median / median of qorm-elf link"
    )
    measuring.print_times(times, "qorm-elf link")
    for name, size in rodata_sizes(args.tool, zelkon, twin, out_dir).items():
        print(f"read-only data, {name}: {size} bytes")
    if not args.out_dir:
        shutil.rmtree(out_dir)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times `qorm-elf link` of one large link set against ld.lld-19 and mold linking its x86-64
twin, on one core and on all cores, with each command's peak memory.

    link_named_shape.py --tool build/default/tools/qorm-elf/qorm-elf [--repetitions 11]
                        [--out-dir DIR] [--core N] [--baseline OTHER-QORM-ELF]

The set, written here and seeded: 256 objects, 128 of them plain and 128 the members of two
archives of 64; 1,000,000 RELA doubleword entries over 64 MiB of code (a 256 KiB `.text` in
each object, a field every 64 bytes); 20,000 global functions (78 or 79 an object, 1 KiB
apart). Each plain object refers to 46 functions of other plain objects and to one member of
the first half of each archive; each of those members refers to one of the second half of the
other archive, so that the archives pull members from each other, and every member is
extracted. The twin is the same set with e_machine EM_X86_64 and R_X86_64_64 for each
doubleword (Zelkon code 5).

qorm-elf runs with `--base BASE --entry o0_0`, the linkers as `-static --no-relax -Ttext=BASE
-e o0_0`, each under eatmydata (fsync turned into nothing); `qorm-elf link (synced)` is the same
link without eatmydata. Every round runs each command once, in turn, first all pinned to one
core (`taskset -c 0`, or `--core N`), then on every core the process may use; the first round
warms the page cache and is not counted. For each command: the median and fastest wall time,
the ratio of its median to ld.lld-19's, and its peak resident memory (the child's ru_maxrss).
Then 5,000 fields, the same in every output, are read back: each must hold its symbol's address
plus its addend, the addresses taken from qorm-elf's map and from the linkers' symbol tables.

Targets: on one core qorm-elf at most 0.5x ld.lld-19's median, on every core at most mold's;
peak memory at most the inputs + the image + 16 MiB + 100 bytes a symbol; the synced link at
most ld.lld-19's median plus one fsync of the image (timed here on a fresh copy), on one core
and on every core. Exits 1 when one is missed, after printing everything. mold links in a
child that it forks, so its peak here need not be its link's (`mold --no-fork` shows that).
`--baseline` times another build's `qorm-elf link` in the same rounds, as `baseline link`, so
that two builds are compared under the same load."""

import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))
sys.dont_write_bytecode = True  # nothing is written into the source tree

import elf_writer as ew  # noqa: E402
from measuring import measured, processor, rounds  # noqa: E402

EM_X86_64 = 62
R_X86_64_64 = 1
ZELKON_DOUBLEWORD = 5
BASE = 0x100000
OBJECTS = 256
MEMBERS = 64  # in each of the two archives
ENTRIES = 1_000_000
SYMBOLS = 20_000
TEXT = 256 << 10
FIELD_STEP = 64
SYMBOL_STEP = 1024
WANTS = 46
CHECKED = 5_000
ENTRY = "o0_0"


def object_names():
    """Every object's name in the set, plain objects first, then a's members, then b's."""
    plain = [f"o{n}" for n in range(OBJECTS - 2 * MEMBERS)]
    return plain + [f"a{m}" for m in range(MEMBERS)] + [f"b{m}" for m in range(MEMBERS)]


def shared_out(total, parts, index):
    """The share of `total` that part `index` of `parts` takes, the remainder to the first."""
    return total // parts + (1 if index < total % parts else 0)


def plan_set():
    """{object: (defined names, [(offset, target, addend)])}, the same for both twins."""
    rng = random.Random(20261231)
    names = object_names()
    defined = {
        name: [f"{name}_{k}" for k in range(shared_out(SYMBOLS, OBJECTS, i))]
        for i, name in enumerate(names)
    }
    plain = names[: OBJECTS - 2 * MEMBERS]
    half = MEMBERS // 2
    planned = {}
    for i, name in enumerate(names):
        wants = [rng.choice(defined[rng.choice(plain)]) for _ in range(WANTS)]
        if name.startswith("o"):
            wants += [f"a{i % half}_0", f"b{i % half}_0"]
        elif int(name[1:]) < half:
            other = "b" if name[0] == "a" else "a"
            wants.append(f"{other}{half + int(name[1:])}_0")
        wants = [w for w in wants if w not in defined[name]]
        targets = defined[name] + wants
        entries = [
            (FIELD_STEP * e, rng.choice(targets), rng.randrange(64))
            for e in range(shared_out(ENTRIES, OBJECTS, i))
        ]
        planned[name] = (defined[name], entries)
    return planned


def write_set(directory, planned, machine, code):
    """The plain objects' and the two archives' paths, in link order."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, (defines, entries) in planned.items():
        index = {n: i + 1 for i, n in enumerate(defines)}
        undefined = sorted({target for _, target, _ in entries if target not in index})
        index.update({n: len(defines) + 1 + i for i, n in enumerate(undefined)})
        symbols = [
            ew.Symbol(n.encode(), b".text", SYMBOL_STEP * k, ew.STB_GLOBAL, ew.STT_FUNC)
            for k, n in enumerate(defines)
        ] + [ew.Symbol(n.encode()) for n in undefined]
        text = [ew.Entry(offset, code, index[target], addend) for offset, target, addend in entries]
        obj = ew.ElfObject(
            sections=[ew.Section(b".text", bytes(TEXT), ew.SHF_ALLOC | ew.SHF_EXECINSTR, align=16)],
            symbols=symbols,
            relocations={b".text": text},
            elf64=True,
            rela=True,
            machine=machine,
        )
        (directory / f"{name}.o").write_bytes(ew.write(obj))
    paths = [directory / f"{name}.o" for name in planned if name.startswith("o")]
    for lib in "ab":
        members = [f"{lib}{m}.o" for m in range(MEMBERS)]
        subprocess.run(["ar", "rcs", f"lib{lib}.a", *members], cwd=directory, check=True)
        paths.append(directory / f"lib{lib}.a")
    return paths


def fsync_seconds(image, directory, repetitions):
    """The median time of one fsync of a fresh copy of `image`, written just before."""
    data = image.read_bytes()
    samples = []
    for _ in range(repetitions):
        copy = directory / "fsync-copy"
        with open(copy, "wb") as out:
            out.write(data)
            out.flush()
            start = time.perf_counter()
            os.fsync(out.fileno())
            samples.append(time.perf_counter() - start)
        copy.unlink()
    return statistics.median(samples)


def elf_symbols_and_reader(path):
    """The global symbols' addresses of an ELF executable, and a reader of 8 bytes at an
    address."""
    from elftools.elf.elffile import ELFFile

    data = path.read_bytes()
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        addresses = {
            s.name: s["st_value"] for s in elf.get_section_by_name(".symtab").iter_symbols()
        }
        segments = [
            (s["p_vaddr"], s["p_filesz"], s["p_offset"])
            for s in elf.iter_segments()
            if s["p_type"] == "PT_LOAD"
        ]

    def read(address):
        for vaddr, size, offset in segments:
            if vaddr <= address and address + 8 <= vaddr + size:
                at = offset + address - vaddr
                return struct.unpack_from("<Q", data, at)[0]
        raise SystemExit(f"{path}: no loaded bytes at {address:#x}")

    return addresses, read


def binary_symbols_and_reader(image, map_path):
    """The symbols' addresses from qorm-elf's map, and a reader of 8 bytes of the flat image."""
    mapped = json.loads(map_path.read_text())
    addresses = {s["name"]: s["address"] for s in mapped["symbols"]}
    data = image.read_bytes()

    def read(address):
        at = address - mapped["image_base"]
        if at < 0 or at + 8 > len(data):
            raise SystemExit(f"{image}: no bytes at {address:#x}")
        return struct.unpack_from("<Q", data, at)[0]

    return addresses, read


def checked_fields(planned):
    """CHECKED (object, offset, target, addend) drawn from every object's entries, seeded."""
    rng = random.Random(5000)
    flat = [(name, entry) for name, (_, entries) in planned.items() for entry in entries]
    return [(name, *entry) for name, entry in rng.sample(flat, CHECKED)]


def check_fields(name, fields, addresses, read):
    """Exits unless every field holds its target's address plus its addend."""
    wrong = []
    for obj, offset, target, addend in fields:
        place = addresses[f"{obj}_0"] + offset
        want = (addresses[target] + addend) % 2**64
        if read(place) != want:
            wrong.append(f"{obj}.o+{offset:#x}: {read(place):#x}, not {want:#x}")
    if wrong:
        raise SystemExit(f"{name}: {len(wrong)} of {len(fields)} fields wrong: {wrong[0]}")
    print(f"{name}: {len(fields)} fields checked")


def print_table(title, samples, budget):
    """The times and peaks of one run's commands, with ratios to ld.lld-19's median."""
    times = {name: [seconds for seconds, _ in runs] for name, runs in samples.items()}
    lld = statistics.median(times["ld.lld-19"])
    print(title)
    print(f"{'command':<26} {'median':>9} {'fastest':>9} {'/ lld':>6} {'peak MiB':>9}")
    for name, runs in samples.items():
        median = statistics.median(times[name])
        peak = max(p for _, p in runs)
        print(
            f"{name:<26} {median * 1e3:9.1f} {min(times[name]) * 1e3:9.1f} "
            f"{median / lld:6.2f} {peak / 2**20:9.1f}"
        )
    print(f"peak memory budget: {budget / 2**20:.1f} MiB")
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--out-dir", type=Path)
    parser.add_argument("--core", type=int, default=0)
    parser.add_argument("--baseline")
    args = parser.parse_args()
    for program in ("eatmydata", "ld.lld-19", "mold", "ar", "taskset"):
        if shutil.which(program) is None:
            sys.exit(f"link_named_shape.py: {program} is not installed (scripts/packages.txt)")

    out_dir = args.out_dir or Path(tempfile.mkdtemp(prefix=".link-named-shape-", dir="."))
    planned = plan_set()
    zelkon = write_set(out_dir / "zelkon", planned, 0, ZELKON_DOUBLEWORD)
    twin = write_set(out_dir / "x86_64", planned, EM_X86_64, R_X86_64_64)
    image = out_dir / "image.bin"
    ours = [args.tool, "link", *map(str, zelkon), "--base", hex(BASE), "--entry", ENTRY]
    linked = ["-static", "--no-relax", f"-Ttext={BASE:#x}", "-e", ENTRY, *map(str, twin), "-o"]
    commands = {
        "qorm-elf link": ["eatmydata", *ours, "-o", str(image)],
        "ld.lld-19": ["eatmydata", "ld.lld-19", *linked, str(out_dir / "lld.out")],
        "mold": ["eatmydata", "mold", *linked, str(out_dir / "mold.out")],
        "qorm-elf link (synced)": [*ours, "-o", str(out_dir / "synced.bin")],
    }
    if args.baseline:
        commands["baseline link"] = [
            "eatmydata",
            args.baseline,
            *ours[1:],
            "-o",
            str(out_dir / "baseline.bin"),
        ]
    core = str(args.core)
    one_core = {name: ["taskset", "-c", core, *command] for name, command in commands.items()}
    single = rounds(one_core, args.repetitions, measured)
    every = rounds(commands, args.repetitions, measured)

    subprocess.run([*ours, "-o", str(out_dir / "mapped.bin"), "--map", str(out_dir / "map.json")])
    fields = checked_fields(planned)
    check_fields("qorm-elf link", fields, *binary_symbols_and_reader(image, out_dir / "map.json"))
    check_fields(
        "qorm-elf link (synced)",
        fields,
        *binary_symbols_and_reader(out_dir / "synced.bin", out_dir / "map.json"),
    )
    for linker in ("lld", "mold"):
        check_fields(linker, fields, *elf_symbols_and_reader(out_dir / f"{linker}.out"))

    inputs = sum(path.stat().st_size for path in zelkon)
    image_size = image.stat().st_size
    budget = inputs + image_size + (16 << 20) + 100 * SYMBOLS
    fsync = fsync_seconds(image, out_dir, 5)
    cores = len(os.sched_getaffinity(0))
    print(f"processor: {processor()}; {cores} cores; load {os.getloadavg()}")
    print(f"{OBJECTS} objects, {inputs} bytes of input; image {image_size} bytes")
    print(
        f"{args.repetitions} repetitions, wall time in ms; one fsync of the image {fsync * 1e3:.1f}"
    )
    one = print_table(f"one core (taskset -c {core}):", single, budget)
    every_median = print_table("every core:", every, budget)

    missed = []
    if one["qorm-elf link"] > 0.5 * one["ld.lld-19"]:
        missed.append("one core: qorm-elf link above 0.5x ld.lld-19")
    if every_median["qorm-elf link"] > every_median["mold"]:
        missed.append("every core: qorm-elf link above mold")
    if max(p for _, p in single["qorm-elf link"] + every["qorm-elf link"]) > budget:
        missed.append("qorm-elf link's peak memory above the budget")
    for where, medians in (("one core", one), ("every core", every_median)):
        if medians["qorm-elf link (synced)"] > medians["ld.lld-19"] + fsync:
            missed.append(f"{where}: the synced link above ld.lld-19 plus one fsync of the image")
    for line in missed:
        print(f"target missed: {line}")
    if not args.out_dir:
        shutil.rmtree(out_dir)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

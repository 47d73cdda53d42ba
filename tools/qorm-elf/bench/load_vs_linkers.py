#!/usr/bin/python3
"""Times `qorm-elf load` of the loader's benchmark object against ld.lld-19 and mold linking its
x86-64 twin, and against `cp`, in one run.

    load_vs_linkers.py --tool build/default/tools/qorm-elf/qorm-elf OBJECT --base 0x4C000
                       [--repetitions 11] [--out-dir DIR]

OBJECT is the object `qorm-elf-loader-bench --write-object` writes (ELF64, one .text, one
.rela.text, one .symtab). Its twin is the same file with e_machine EM_X86_64, each doubleword
entry (code 5) an R_X86_64_64 and every other an R_X86_64_32 with addend 0 (its offset moved
back to leave room for 4 bytes where the section ends), and each absolute symbol's value cut
below 2^31, so that every R_X86_64_32 fits: the same sections, symbols and entry count. The
linkers run as `-static --no-relax -Ttext=BASE -e symbol_1`, each with its default threads.

Neither linker syncs its output and `qorm-elf load` does, so the comparison runs every command
under eatmydata (fsync turned into nothing); `qorm-elf load (synced)` is the same load without
it. Each repetition runs every command once, in turn; the first round warms the page cache and
is not counted. The table gives the median and the fastest wall time of each, and the ratio of
each median to that of `qorm-elf load` under eatmydata, with the processor's name."""

import argparse
import shutil
import struct
import sys
import tempfile
from pathlib import Path

# The benchmark scripts' shared helpers, in the core library's bench folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))
sys.dont_write_bytecode = True  # nothing is written into the source tree
from measuring import print_times, processor, rounds, timed  # noqa: E402

EM_X86_64 = 62
R_X86_64_64 = 1
R_X86_64_32 = 10
SHT_SYMTAB = 2
SHT_RELA = 4
SHN_ABS = 0xFFF1
ZELKON_DOUBLEWORD = 5


def sections(elf):
    """(type, offset, size, info) of each section header of an ELF64 little-endian object."""
    (shoff,) = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    headers = []
    for index in range(shnum):
        at = shoff + index * shentsize
        _, kind, _, _, offset, size, _, info = struct.unpack_from("<IIQQQQII", elf, at)
        headers.append((kind, offset, size, info))
    return headers


def x86_64_twin(zelkon):
    """The twin described above, as a new bytearray."""
    elf = bytearray(zelkon)
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        sys.exit("load_vs_linkers.py: not a little-endian ELF64 object")
    struct.pack_into("<H", elf, 0x12, EM_X86_64)
    headers = sections(elf)
    for kind, offset, size, info in headers:
        if kind == SHT_SYMTAB:
            for at in range(offset + 24, offset + size, 24):
                shndx, value = struct.unpack_from("<HQ", elf, at + 6)
                if shndx == SHN_ABS:
                    struct.pack_into("<Q", elf, at + 8, value % (1 << 31))
        elif kind == SHT_RELA:
            target_size = headers[info][2]
            for at in range(offset, offset + size, 24):
                r_offset, r_info = struct.unpack_from("<QQ", elf, at)
                symbol = r_info >> 32
                if r_info & 0xFFFFFFFF == ZELKON_DOUBLEWORD:
                    struct.pack_into("<Q", elf, at + 8, symbol << 32 | R_X86_64_64)
                else:
                    struct.pack_into(
                        "<QQq",
                        elf,
                        at,
                        min(r_offset, target_size - 4),
                        symbol << 32 | R_X86_64_32,
                        0,
                    )
    return elf


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object", type=Path)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--out-dir", type=Path)
    args = parser.parse_args()
    for program in ("eatmydata", "ld.lld-19", "mold"):
        if shutil.which(program) is None:
            sys.exit(f"load_vs_linkers.py: {program} is not installed (scripts/packages.txt)")

    out_dir = args.out_dir or Path(
        tempfile.mkdtemp(prefix=".load-vs-linkers-", dir=args.object.resolve().parent)
    )
    twin = out_dir / "twin.o"
    twin.write_bytes(x86_64_twin(args.object.read_bytes()))
    linked = ["-static", "--no-relax", f"-Ttext={args.base}", "-e", "symbol_1", str(twin), "-o"]
    load = [args.tool, "load", str(args.object), "--base", args.base, "-o"]
    commands = {
        "cp": ["cp", str(args.object), str(out_dir / "copy")],
        "qorm-elf load (synced)": [*load, str(out_dir / "synced")],
        "qorm-elf load": ["eatmydata", *load, str(out_dir / "image")],
        "ld.lld-19": ["eatmydata", "ld.lld-19", *linked, str(out_dir / "lld.out")],
        "mold": ["eatmydata", "mold", *linked, str(out_dir / "mold.out")],
    }
    times = rounds(commands, args.repetitions, timed)

    print(f"processor: {processor()}")
    print(
        f"object: {args.object} ({args.object.stat().st_size} bytes), output directory: {out_dir}"
    )
    print(
        f"{args.repetitions} repetitions, wall time in ms; ratio: median / median of qorm-elf load"
    )
    print_times(times, "qorm-elf load")
    if not args.out_dir:
        shutil.rmtree(out_dir)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times `qorm-elf load` on an object against `cp` of the same object, in one run.

    load_vs_copy.py --tool build/default/tools/qorm-elf/qorm-elf OBJECT --base 0x10000
                    [--symbols FILE] [--repetitions 11] [--out-dir DIR]

Each repetition runs, one after another: `cp OBJECT DIR/copy`, `qorm-elf check` (read and
load, nothing written) and `qorm-elf load -o DIR/image` (the same, then the image written to a
temporary, synced and renamed). The first round warms the page cache and is not counted. The
table gives the median and the fastest wall time of each, and the ratio of the medians of
load and cp, with the processor's name. Outputs go to DIR (default: a temporary directory
beside the object, so that both commands write to the same file system)."""

import argparse
import statistics
import sys
import tempfile
from pathlib import Path

# The benchmark scripts' shared helpers, in the core library's bench folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))
sys.dont_write_bytecode = True  # nothing is written into the source tree
from measuring import processor, rounds, timed  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object", type=Path)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--symbols")
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--out-dir", type=Path)
    args = parser.parse_args()

    out_dir = args.out_dir or Path(
        tempfile.mkdtemp(prefix=".load-vs-copy-", dir=args.object.resolve().parent)
    )
    inputs = [str(args.object), "--base", args.base]
    if args.symbols:
        inputs += ["--symbols", args.symbols]
    commands = {
        "cp": ["cp", str(args.object), str(out_dir / "copy")],
        "qorm-elf check": [args.tool, "check", *inputs],
        "qorm-elf load": [args.tool, "load", *inputs, "-o", str(out_dir / "image")],
    }
    times = rounds(commands, args.repetitions, timed)

    print(f"processor: {processor()}")
    print(
        f"object: {args.object} ({args.object.stat().st_size} bytes), image: "
        f"{(out_dir / 'image').stat().st_size} bytes, output directory: {out_dir}"
    )
    print(f"{args.repetitions} repetitions, wall time in ms")
    print(f"{'command':<16} {'median':>9} {'fastest':>9}")
    for name, samples in times.items():
        print(f"{name:<16} {statistics.median(samples) * 1e3:9.1f} {min(samples) * 1e3:9.1f}")
    ratio = statistics.median(times["qorm-elf load"]) / statistics.median(times["cp"])
    print(f"load / cp (medians): {ratio:.2f}")
    if not args.out_dir:
        for name in ("copy", "image"):
            (out_dir / name).unlink()
        out_dir.rmdir()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times `qorm-elf relocations` (text and --json) on an object against `readelf -rW`, in one run,
with each command's peak memory.

    listing_vs_readelf.py --tool build/default/tools/qorm-elf/qorm-elf OBJECT [--repetitions 5]

Each repetition runs, one after another, `readelf -rW OBJECT`, `qorm-elf relocations OBJECT`
and `qorm-elf relocations --json OBJECT`, their output thrown away; the first round warms the
page cache and is not counted. For each, the median and fastest wall time, and the largest peak
resident memory (the child's ru_maxrss). The tool maps the object, and mapped pages count as
resident once read, so its memory beyond the object is given as the peak less the object's size.
Targets: each listing takes at most readelf's median time, and at most 64 MiB beyond the object.
Exits 1 when a target is missed."""

import argparse
import statistics
import sys
from pathlib import Path

# The benchmark scripts' shared helpers, in the core library's bench folder.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))
sys.dont_write_bytecode = True  # nothing is written into the source tree
from measuring import measured, processor, rounds  # noqa: E402

BUDGET_BEYOND_OBJECT = 64 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object", type=Path)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()

    commands = {
        "readelf -rW": ["readelf", "-rW", str(args.object)],
        "relocations": [args.tool, "relocations", str(args.object)],
        "relocations --json": [args.tool, "relocations", "--json", str(args.object)],
    }
    samples = rounds(commands, args.repetitions, measured)
    times = {name: [seconds for seconds, _ in runs] for name, runs in samples.items()}
    peaks = {name: max(peak for _, peak in runs) for name, runs in samples.items()}

    size = args.object.stat().st_size
    readelf = statistics.median(times["readelf -rW"])
    print(f"processor: {processor()}")
    print(f"object: {args.object} ({size} bytes); {args.repetitions} repetitions")
    print(
        f"{'command':<20} {'median ms':>10} {'fastest ms':>11} {'/ readelf':>10} "
        f"{'peak MiB':>9} {'beyond object MiB':>18}"
    )
    missed = []
    for name, samples in times.items():
        median = statistics.median(samples)
        beyond = max(peaks[name] - size, 0)
        print(
            f"{name:<20} {median * 1e3:10.1f} {min(samples) * 1e3:11.1f} "
            f"{median / readelf:10.2f} {peaks[name] / 2**20:9.1f} {beyond / 2**20:18.1f}"
        )
        if name != "readelf -rW":
            if median > readelf:
                missed.append(f"{name} takes longer than readelf")
            if beyond > BUDGET_BEYOND_OBJECT:
                missed.append(f"{name} uses more than 64 MiB beyond the object")
    for line in missed:
        print(f"target missed: {line}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

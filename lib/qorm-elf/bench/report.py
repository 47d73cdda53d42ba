#!/usr/bin/env python3
"""Runs the benchmark suite and writes its table and plot.

Usage: report.py BENCH_BINARY [--out DIR] [--repetitions N]

Prints the processor's model name and a Markdown table of median nanoseconds per relocation
for apply_relocations (batch), apply_relocation in a loop (single) and the unchecked encoder,
with each one's ratio to the unchecked encoder, all from one run; writes performance.dat and
performance.png into DIR: by default `report/` beside BENCH_BINARY, in the build tree; `--out
docs` refreshes the figures the repository keeps.

Needs Python 3, lscpu (Debian package util-linux) and gnuplot (Debian package gnuplot-nox);
stops before running anything when gnuplot is missing, and writes both files or neither.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is written into the source tree
from measuring import processor  # noqa: E402

SHAPES = ["4096/64KiB", "4096/4MiB", "1M/4KiB", "1M/256KiB", "1M/4MiB", "1M/64MiB"]
MILLION_SIZES = {"4KiB": 4 << 10, "256KiB": 256 << 10, "4MiB": 4 << 20, "64MiB": 64 << 20}
MIXES = ["uniform", "skewed"]
ENCODERS = ["check", "batch", "single", "unchecked"]

PLOT = """
set terminal pngcairo size 900,540 font ",11"
set output "{png}"
set title "million-entry tables: ns per relocation against image size" noenhanced
set xlabel "image size"
set ylabel "nanoseconds per relocation"
set logscale x 2
set xrange [2048:134217728]
set xtics ("4 KiB" 4096, "256 KiB" 262144, "4 MiB" 4194304, "64 MiB" 67108864)
set yrange [0:*]
set key outside right
set grid ytics
plot "{dat}" using 1:2 with linespoints lw 2 pt 7 title "uniform, batch", \\
     "{dat}" using 1:3 with linespoints lw 2 pt 9 title "uniform, single", \\
     "{dat}" using 1:4 with linespoints lw 2 pt 5 dt 2 title "uniform, unchecked", \\
     "{dat}" using 1:5 with linespoints lw 2 pt 7 title "skewed, batch", \\
     "{dat}" using 1:6 with linespoints lw 2 pt 9 title "skewed, single", \\
     "{dat}" using 1:7 with linespoints lw 2 pt 5 dt 2 title "skewed, unchecked"
"""


def run(binary, repetitions):
    out = subprocess.run(
        [
            binary,
            "--benchmark_format=json",
            f"--benchmark_repetitions={repetitions}",
            "--benchmark_report_aggregates_only=true",
            "--benchmark_enable_random_interleaving=true",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    medians = {}
    for result in json.loads(out)["benchmarks"]:
        if result.get("aggregate_name") == "median":
            mix, count, size, encoder = result["run_name"].split("/")
            medians[(mix, f"{count}/{size}", encoder)] = result["ns_per_relocation"] * 1e9
    return medians


def arguments():
    parser = argparse.ArgumentParser(
        description="Runs the benchmark suite and writes its table and plot."
    )
    parser.add_argument("binary", type=Path, help="the qorm-elf-bench executable")
    parser.add_argument(
        "--out",
        type=Path,
        help="where to write the figures (default: report/ beside the executable)",
    )
    parser.add_argument(
        "--repetitions", type=int, default=5, help="repetitions of each benchmark (default 5)"
    )
    args = parser.parse_args()
    if args.out is None:
        args.out = args.binary.parent / "report"
    return args


def write_figures(out_dir, medians):
    """Writes the data file and the plot drawn from it under temporary names, then renames both."""
    out_dir.mkdir(parents=True, exist_ok=True)
    dat, png = out_dir / "performance.dat", out_dir / "performance.png"
    dat_new, png_new = out_dir / ".performance.dat.new", out_dir / ".performance.png.new"
    try:
        with dat_new.open("w") as data:
            data.write(
                "# bytes uniform_batch uniform_single uniform_unchecked "
                "skewed_batch skewed_single skewed_unchecked\n"
            )
            for size, size_bytes in MILLION_SIZES.items():
                row = [medians[(mix, f"1M/{size}", e)] for mix in MIXES for e in ENCODERS[1:]]
                data.write(f"{size_bytes} " + " ".join(f"{v:.3f}" for v in row) + "\n")
        subprocess.run(
            ["gnuplot"], input=PLOT.format(png=png_new, dat=dat_new), check=True, text=True
        )
        os.replace(dat_new, dat)
        os.replace(png_new, png)
    finally:
        dat_new.unlink(missing_ok=True)
        png_new.unlink(missing_ok=True)
    print(f"\nwrote {dat} and {png}")


def main():
    args = arguments()
    if shutil.which("gnuplot") is None:
        sys.exit(
            "report.py: gnuplot is missing (Debian package gnuplot-nox); nothing was run or written"
        )
    medians = run(args.binary, args.repetitions)

    print(
        f"Processor: {processor()}; medians of {args.repetitions} repetitions, ns per relocation.\n"
    )
    print("| mix | table/image | check | batch | single | unchecked | batch ratio | single ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for mix in MIXES:
        for shape in SHAPES:
            check, batch, single, unchecked = (medians[(mix, shape, e)] for e in ENCODERS)
            print(
                f"| {mix} | {shape} | {check:.2f} | {batch:.2f} | {single:.2f} | {unchecked:.2f} "
                f"| {batch / unchecked:.2f} | {single / unchecked:.2f} |"
            )
    write_figures(args.out, medians)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs the benchmark suite and writes its table and plot.

Usage: report.py BENCH_BINARY OUT_DIR [REPETITIONS]

Prints a Markdown table of median nanoseconds per relocation for both encoders, with their
ratio, and writes OUT_DIR/performance.dat and OUT_DIR/performance.png (through gnuplot).
"""
import json
import subprocess
import sys
from pathlib import Path

SIZES = ["4KiB", "256KiB", "4MiB", "64MiB"]
SIZE_BYTES = {"4KiB": 4 << 10, "256KiB": 256 << 10, "4MiB": 4 << 20, "64MiB": 64 << 20}
MIXES = ["uniform", "skewed"]
ENCODERS = ["checked", "unchecked"]

PLOT = """
set terminal pngcairo size 900,540 font ",11"
set output "{png}"
set title "apply_relocation against an encoder that checks nothing" noenhanced
set xlabel "image size"
set ylabel "nanoseconds per relocation"
set logscale x 2
set xrange [2048:134217728]
set xtics ("4 KiB" 4096, "256 KiB" 262144, "4 MiB" 4194304, "64 MiB" 67108864)
set yrange [0:*]
set key outside right
set grid ytics
plot "{dat}" using 1:2 with linespoints lw 2 pt 7 title "uniform, checked", \\
     "{dat}" using 1:3 with linespoints lw 2 pt 5 dt 2 title "uniform, unchecked", \\
     "{dat}" using 1:4 with linespoints lw 2 pt 7 title "skewed, checked", \\
     "{dat}" using 1:5 with linespoints lw 2 pt 5 dt 2 title "skewed, unchecked"
"""


def run(binary, repetitions):
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    medians = {}
    for result in json.loads(out)["benchmarks"]:
        if result.get("aggregate_name") == "median":
            mix, size, encoder = result["run_name"].split("/")
            medians[(mix, size, encoder)] = result["ns_per_relocation"] * 1e9
    return medians


def main():
    binary, out_dir = sys.argv[1], Path(sys.argv[2])
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    medians = run(binary, repetitions)

    print("| mix | image | checked (ns) | unchecked (ns) | ratio |")
    print("|---|---|---:|---:|---:|")
    for mix in MIXES:
        for size in SIZES:
            checked, unchecked = (medians[(mix, size, e)] for e in ENCODERS)
            print(f"| {mix} | {size} | {checked:.2f} | {unchecked:.2f} | {checked / unchecked:.2f} |")

    out_dir.mkdir(parents=True, exist_ok=True)
    dat, png = out_dir / "performance.dat", out_dir / "performance.png"
    with dat.open("w") as data:
        data.write("# bytes uniform_checked uniform_unchecked skewed_checked skewed_unchecked\n")
        for size in SIZES:
            row = [medians[(mix, size, e)] for mix in MIXES for e in ENCODERS]
            data.write(f"{SIZE_BYTES[size]} " + " ".join(f"{v:.3f}" for v in row) + "\n")
    subprocess.run(["gnuplot"], input=PLOT.format(png=png, dat=dat), check=True, text=True)


if __name__ == "__main__":
    main()

"""What the benchmark scripts share: the processor's name, commands timed in rounds, and the
table of their times."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def processor():
    """The model name that lscpu gives."""
    for line in subprocess.run(
        ["lscpu"], capture_output=True, text=True, check=False
    ).stdout.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown (lscpu gave no model name)"


def rounds(commands, repetitions, measure):
    """{name: [measure(command) of each counted round]} for the {name: command} given: every
    round runs each command once, one after another; a first round warms the page cache and is
    not counted, then `repetitions` rounds are."""
    results = {name: [] for name in commands}
    for repetition in range(repetitions + 1):
        for name, command in commands.items():
            result = measure(command)
            if repetition > 0:
                results[name].append(result)
    return results


def timed(command):
    """The wall time in seconds of `command`, which must succeed; its output is thrown away."""
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def measured(command):
    """Wall seconds and peak resident bytes (the child's ru_maxrss) of one run of `command`,
    which must succeed; its output is thrown away."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as devnull:
        child = subprocess.Popen(command, stdout=devnull)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed")
    return seconds, usage.ru_maxrss * 1024


def print_times(times, reference):
    """Prints the median and the fastest of each {name: [seconds]} in ms, and the ratio of each
    median to the median of `reference`."""
    median_of_reference = statistics.median(times[reference])
    print(f"{'command':<24} {'median':>9} {'fastest':>9} {'ratio':>6}")
    for name, samples in times.items():
        median = statistics.median(samples)
        print(
            f"{name:<24} {median * 1e3:9.1f} {min(samples) * 1e3:9.1f}"
            f" {median / median_of_reference:6.2f}"
        )


def link_arguments(doc, **defaults):
    """The arguments of a benchmark that links a set it writes: --tool, the set's sizes given as
    {name: default} (integers), --repetitions and --out-dir."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--tool", required=True)
    for name, default in defaults.items():
        parser.add_argument(f"--{name.replace('_', '-')}", type=int, default=default)
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--out-dir", type=Path)
    return parser


def require(script, programs):
    """Exits naming the first of `programs` that is not installed."""
    for program in programs:
        if shutil.which(program) is None:
            sys.exit(f"{script}: {program} is not installed (scripts/packages.txt)")


def scratch(out_dir, prefix):
    """`out_dir`, or a new directory here for the benchmark's files."""
    return out_dir or Path(tempfile.mkdtemp(prefix=prefix, dir="."))

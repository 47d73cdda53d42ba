"""What the benchmark scripts share: the processor's name, and commands timed in rounds."""

import subprocess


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

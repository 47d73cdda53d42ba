"""What GNU readelf shows of an ELF executable's layout, for the tests that hold our ELF output
to it or to GNU ld's."""

import re
import shutil
import subprocess

READELF = shutil.which("readelf")


def readelf(path):
    """What readelf -hlSsW shows of the layout: the entry, each PT_LOAD (addresses, sizes,
    flags) with its sections, each section's type, address, size, entry size and flags, and
    each named symbol's value, size and section (its name, or ABS)."""
    text = subprocess.run(
        [READELF, "-hlSsW", str(path)], capture_output=True, text=True, check=True
    ).stdout
    sections = {
        int(index): (name, rest.split())
        for index, name, rest in re.findall(r"^\s*\[\s*(\d+)\]\s(\S+)\s+(.*)$", text, re.M)
    }
    segments = re.findall(
        r"^\s*LOAD\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(R.{2})\s+\S+$", text, re.M
    )
    mapping = re.findall(r"^\s+\d\d\s+(.*?)\s*$", text.split("Section to Segment mapping")[1], re.M)
    symbols = {}
    for value, size, index, name in re.findall(
        r"^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+\S+\s+\S+\s+\S+\s+(\S+)\s+(\S+)$", text, re.M
    ):
        where = sections[int(index)][0] if index.isdigit() else index
        symbols[name] = (int(value, 16), int(size), where)
    return {
        "entry": int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", text)[1], 16),
        "segments": [(*fields, mapping[at].split()) for at, fields in enumerate(segments)],
        "sections": {
            name: (fields[0], fields[1], fields[3], fields[4], fields[5] if len(fields) > 8 else "")
            for name, fields in sections.values()
            if name not in (".symtab", ".strtab", ".shstrtab")
        },
        "symbols": symbols,
    }

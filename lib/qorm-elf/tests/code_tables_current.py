#!/usr/bin/env python3
"""Holds docs/library.md's code table, docs/encodings.md's tables and qorm_elf.h's constants to
the list in qorm_elf/codes.def: every accepted code, in order, with what the list says it
writes.

Usage: code_tables_current.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path

COLUMNS = (
    "number",
    "name",
    "c_name",
    "group",
    "bits",
    "shift",
    "origin",
    "split_at",
    "split_gap",
)


def listed_codes(definition):
    codes = []
    for match in re.finditer(r"^QORM_ELF_CODE\(([^)]*)\)", definition, re.MULTILINE):
        row = dict(zip(COLUMNS, (cell.strip() for cell in match.group(1).split(","))))
        for number in ("number", "bits", "shift", "split_at", "split_gap"):
            row[number] = int(row[number])
        codes.append(row)
    return codes


def table_after(text, heading):
    """The rows of the Markdown table whose header row starts with `heading`, as cells."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    rows = []
    first_row = start + 2
    for line in lines[first_row:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def field_written(code):
    group, bits = code["group"], code["bits"]
    if group == "none":
        return "nothing"
    if group == "byte":
        return "1 byte"
    if group in ("halfword", "doubleword") or (group == "word" and bits == 32):
        return f"{width(code)} bytes"
    if code["split_gap"]:
        at, gap = code["split_at"], code["split_gap"]
        return f"bits 0-{at - 1} and {at + gap}-{bits + gap - 1} of the word"
    return f"bits 0-{bits - 1} of the word"


def quantity(code):
    if code["group"] == "none":
        return "nothing"
    value = "`value`" if code["origin"] == "zero" else "(`value` - `image_base`)"
    return value if code["shift"] == 0 else f"{value} / {1 << code['shift']}"


def width(code):
    return {"none": 0, "byte": 1, "halfword": 2, "word": 4, "doubleword": 8}[code["group"]]


def group_word(code):
    if code["group"] != "word" or code["bits"] == 32:
        return code["group"]
    return "run" if code["split_gap"] else "word field"


def limit(code):
    bits = code["bits"]
    if bits == 64:
        return "any value"
    if code["group"] == "word" and bits != 32 and not code["split_gap"]:
        return f"below 2^{bits}"
    return f"0x{(1 << bits) - 1:X}"


def main():
    source = Path(sys.argv[1])
    codes = listed_codes((source / "lib/qorm-elf/include/qorm_elf/codes.def").read_text())
    problems = []

    def expect(where, found, wanted):
        if found != wanted:
            problems.append(f"{where}: has {found!r}, the list says {wanted!r}")

    def expect_start(where, found, wanted):
        if not found.startswith(wanted):
            problems.append(f"{where}: has {found!r}, the list says it starts {wanted!r}")

    library = table_after((source / "docs/library.md").read_text(), "| Code | Name |")
    expect(
        "library.md code table, codes",
        [row[0] for row in library],
        [str(c["number"]) for c in codes],
    )
    for row, code in zip(library, codes):
        where = f"library.md code table, code {row[0]}"
        expect(where + ", name", row[1], f"`{code['name']}`")
        expect(where + ", field", row[2], field_written(code))
        expect_start(where + ", quantity", row[3], quantity(code))

    encodings = (source / "docs/encodings.md").read_text()
    summary = table_after(encodings, "| Code | Group |")
    expect(
        "encodings.md table, codes",
        [row[0] for row in summary],
        [str(c["number"]) for c in codes],
    )
    for row, code in zip(summary, codes):
        where = f"encodings.md table, code {row[0]}"
        expect(where + ", group", row[1], group_word(code))
        expect(where + ", bytes", row[2], str(width(code)))
        expect_start(where + ", quantity", row[3], quantity(code))
        expect_start(where + ", limit", row[4], limit(code))
        if code["shift"]:
            if f"multiple of {1 << code['shift']}" not in row[4]:
                problems.append(
                    f"{where}, limit: {row[4]!r} names no multiple of {1 << code['shift']}"
                )

    reading = table_after(encodings, "| Code | Reads back |")
    read_codes = [int(number) for row in reading for number in row[0].split(",")]
    expect(
        "encodings.md read-back table, codes",
        sorted(read_codes),
        [c["number"] for c in codes],
    )

    header = (source / "lib/qorm-elf/include/qorm_elf/qorm_elf.h").read_text()
    constants = re.findall(r"^#define QORM_ELF_RELOC_(\w+) (\d+)", header, re.MULTILINE)
    expect(
        "qorm_elf.h constants",
        [(n, int(v)) for n, v in constants],
        [(c["c_name"], c["number"]) for c in codes],
    )

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

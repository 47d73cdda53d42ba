#!/usr/bin/python3
"""Runs the listing executable and changes one field of one entry in what it prints, so that a
test can show the comparison with readelf notices a wrong offset, type, symbol or addend.

    perturbed_lister.py FIELD LISTER OBJECT...
"""

import subprocess
import sys

COLUMNS = {"offset": 4, "type": 5, "symbol-index": 6, "symbol": 7, "addend": 8}


def changed(field, value):
    if field == "offset":
        return hex(int(value, 16) + 1)
    if field == "symbol":
        return value + "_"
    if field == "addend":
        return "0" if value == "none" else str(int(value) + 1)
    return str(int(value) + 1)


def main():
    field, lister, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    result = subprocess.run([lister] + objects, capture_output=True, text=True)
    lines = result.stdout.splitlines()
    for number, line in enumerate(lines):
        fields = line.split("\t")
        if fields[0] != "entry":
            continue
        if field == "entry-count":
            if fields[3] != "0":
                del lines[number]
                break
        else:
            fields[COLUMNS[field]] = changed(field, fields[COLUMNS[field]])
            lines[number] = "\t".join(fields)
            break
    else:
        sys.exit("perturbed_lister.py: no entry to change")
    print("\n".join(lines))
    sys.stderr.write(result.stderr)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())

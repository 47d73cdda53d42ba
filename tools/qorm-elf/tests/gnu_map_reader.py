"""A reader of GNU ld's map files (-Map, -M) into records, as the tools that read such maps see
them: archive members with the file and symbol that pulled each in, common symbols, discarded
input sections, memory regions, LOAD files, and of the layout the output sections with address,
size and load address, their input sections with address, size and input, the symbols they
define and the script's assignments with their values. Rule lines (` *(.text*)`), fill lines and
what follows OUTPUT(...) (the sections outside the image) are passed over."""

import re

PARTS = (
    "Archive member included to satisfy reference by file (symbol)",
    "Allocating common symbols",
    "Discarded input sections",
    "Memory Configuration",
    "Linker script and memory map",
)

# `                0x20000000                        _sdata = .`: the value (or why there is
# none) and the assignment. Only an assignment's text holds ` = `, which no symbol's name does.
_ASSIGNMENT = re.compile(r"^ {16}(0x[0-9a-f]+|\[!provide\]|\*undef\*|\[unresolved\]) +(\S.* = .*)$")


# The address and size of a section whose name stands on the line before.
_VALUES = re.compile(r"^ +0x[0-9a-f]+ +0x[0-9a-f]+( |$)")


def _number(text):
    return int(text, 16)


def read(text):
    """The map's records, by kind:
    members [(member, file, symbol)], commons [(symbol, size, file)],
    discarded [(section, size, file)], regions [(name, origin, length, attributes)],
    loads [file], loaded_late [file] (the LOAD lines after the first output section),
    sections {name: (address, size, load address)} (those given an address),
    inputs [(output, section, address, size, file)], symbols [(output, name, address)],
    assignments [(value or None, text)], output (file, format) or None."""
    read_map = {
        "members": [],
        "commons": [],
        "discarded": [],
        "regions": [],
        "loads": [],
        "loaded_late": [],
        "sections": {},
        "inputs": [],
        "symbols": [],
        "assignments": [],
        "output": None,
    }
    part, pending, output = None, None, None
    for line in text.splitlines():
        if line in PARTS:
            part, pending = line, None
            continue
        if part is None or read_map["output"] is not None:
            continue
        if pending is not None:
            # A name too long for its column, the rest on this line; in the layout, a section
            # alone on its line may have no values at all.
            if not part.startswith(("Linker", "Discarded")) or _VALUES.match(line):
                line = pending + " " + line.strip()
            elif part.startswith("Linker") and not pending.startswith(" "):
                output = pending  # an output section given no address
            pending = None
        fields = line.split()
        if not fields or line.startswith("Common symbol") or fields[0] == "Name":
            continue
        if part.startswith("Archive") and len(fields) == 1:
            pending = line
        elif part.startswith("Archive"):
            # A name undefined from the start, or --whole-archive, names no referring file.
            member, *by, symbol = fields
            read_map["members"].append((member, " ".join(by), symbol.strip("()")))
        elif part.startswith("Allocating") and len(fields) == 1:
            pending = line
        elif part.startswith("Allocating"):
            read_map["commons"].append((fields[0], _number(fields[1]), fields[2]))
        elif part.startswith("Discarded") and len(fields) == 1:
            pending = line
        elif part.startswith("Discarded"):
            read_map["discarded"].append((fields[0], _number(fields[2]), " ".join(fields[3:])))
        elif part.startswith("Memory"):
            attributes = fields[3] if len(fields) > 3 else ""
            read_map["regions"].append(
                (fields[0], _number(fields[1]), _number(fields[2]), attributes)
            )
        elif len(fields) == 1 and not line.startswith((" *", "*")):
            # A section alone on its line: its values follow on the next line, or an output
            # section has no address.
            pending = line.rstrip()
        else:
            output = _layout_line(read_map, line, fields, output)
    return read_map


def _layout_line(read_map, line, fields, output):
    """Reads one line of "Linker script and memory map"; gives the output section it leaves
    current."""
    assignment = _ASSIGNMENT.match(line)
    if assignment:
        value = assignment.group(1)
        read_map["assignments"].append(
            (_number(value) if value.startswith("0x") else None, assignment.group(2))
        )
    elif fields[0] == "LOAD":
        read_map["loads"].append(fields[1])
        if output is not None:
            read_map["loaded_late"].append(fields[1])
    elif fields[0].startswith("OUTPUT("):
        file, _, form = fields[0][len("OUTPUT(") :].partition(" ")
        if not form and len(fields) > 1:
            form = fields[1]
        read_map["output"] = (file, form.rstrip(")"))
    elif fields[0].startswith(("*", "[")) or line.startswith(" *"):
        pass  # a rule, a fill or a script statement
    elif not line.startswith(" ") and fields[1].startswith("0x"):
        address, size = _number(fields[1]), _number(fields[2])
        load = _number(fields[5]) if "load" in fields else address
        read_map["sections"][fields[0]] = (address, size, load)
        return fields[0]
    elif output and len(fields) >= 4 and fields[1].startswith("0x") and fields[2].startswith("0x"):
        read_map["inputs"].append(
            (output, fields[0], _number(fields[1]), _number(fields[2]), " ".join(fields[3:]))
        )
    elif output and len(fields) == 2 and fields[0].startswith("0x"):
        read_map["symbols"].append((output, fields[1], _number(fields[0])))
    return output

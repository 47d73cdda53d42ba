#!/usr/bin/python3
"""Holds qorm_elf::list_relocations against LLVM's `llvm-readelf-19 -r` on CREL objects.

clang 19 compiles C and assembles code for x86-64 and i386 with `-Wa,--crel`, which writes every
relocation section as SHT_CREL: code, data and debug sections, offsets that go back and jump far,
addends of both signs and past 32 bits, entries without a symbol. For each object the relocation
sections, and in each every entry's offset, type, symbol index, symbol name and addend, must be
the same in both listings.

Exits 0 when they agree, 1 with the number of differences and the first few when they do not,
and 77 (the test's SKIP_RETURN_CODE) when clang-19 or llvm-readelf-19 is absent.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
SHOWN_DIFFERENCES = 10
CREL = ["-Wa,--crel,--allow-experimental-crel"]

Entry = collections.namedtuple("Entry", "offset type symbol_index symbol addend")

C_CODE = r"""
extern int external_data;
extern void external_function(int);
static int counter;
int *pointers[] = {&external_data, &counter, &external_data + 3, &counter - 1};
void (*callback)(int) = external_function;
__attribute__((weak)) int weak_data;
int entry(int x) {
  external_function(x + counter);
  counter += external_data + weak_data;
  return *pointers[x & 3];
}
static int helper(void) { return counter * 2; }
int second(void) { return helper() + entry(1); }
"""


# Many functions and a long table: offset deltas past one byte, symbol and type deltas of both
# signs from entry to entry.
def many_functions():
    lines = ["extern int sink(int);"]
    for index in range(120):
        lines.append(f"extern int data{index};")
        lines.append(f"int function{index}(int x) {{ return sink(x + {index}) + data{index}; }}")
    table = ", ".join(f"(void *)&data{index}" for index in range(0, 120, 3))
    lines.append(f"void *table[] = {{ {table} }};")
    return "\n".join(lines) + "\n"


X86_64_ASSEMBLY = r"""
        .text
        .globl  entry
entry:  call    helper
        call    external_function@PLT
        movq    external_data@GOTPCREL(%rip), %rax
helper: ret
        .data
data0:  .quad   entry, helper + 4, external_data - 8
        .reloc  data0 + 0x1000, R_X86_64_64, entry + 0x123456789
        .reloc  data0 + 2, R_X86_64_NONE
        .reloc  data0 + 8, R_X86_64_32, -0x10
        .reloc  data0 + 0x10, R_X86_64_64, external_data - 0x7fffffffffffffff
        .quad   0
        .section .debug_info, "", @progbits
        .quad   entry, helper
"""

I386_ASSEMBLY = r"""
        .text
entry:  call    helper
        call    external_function@PLT
        movl    $external_data + 12, %eax
helper: ret
        .data
        .long   entry, helper + 4, external_data - 8
        .reloc  ., R_386_NONE
        .reloc  . + 4, R_386_32, 0x1234
        .reloc  . + 0x4000, R_386_32, -0x80000000
        .long   0, 0
"""


def run(args, cwd=None):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise RuntimeError(
            f"{' '.join(args)} failed ({result.returncode}): " f"{result.stderr.strip()[:2000]}"
        )
    return result.stdout


def build_objects(into):
    sources = {
        "code.c": C_CODE,
        "many.c": many_functions(),
        "x86_64.s": X86_64_ASSEMBLY,
        "i386.s": I386_ASSEMBLY,
    }
    for name, text in sources.items():
        with open(os.path.join(into, name), "w") as source:
            source.write(text)
    builds = [
        ("code_x86_64.o", ["-O1", "-g", "-ffunction-sections", "code.c"]),
        ("code_x86_64_pic.o", ["-O0", "-fPIC", "code.c"]),
        ("code_i386.o", ["-m32", "-O1", "-g", "code.c"]),
        ("many_x86_64.o", ["-O0", "many.c"]),
        ("many_i386.o", ["-m32", "-O0", "many.c"]),
        ("asm_x86_64.o", ["x86_64.s"]),
        ("asm_i386.o", ["-m32", "i386.s"]),
    ]
    paths = []
    for name, arguments in builds:
        run(["clang-19", "-c", "-o", name] + CREL + arguments, cwd=into)
        paths.append(os.path.join(into, name))
    return paths


SECTION_LINE = re.compile(
    r"Relocation section '(.*)' at offset 0x[0-9a-f]+ contains (\d+) entr(?:y|ies):"
)
NAMED_WITH_ADDEND = re.compile(r"[0-9a-f]+ +(\S.*) ([+-]) ([0-9a-f]+)")
NAMED = re.compile(r"[0-9a-f]+ +(\S.*)")


def signed(value, bits):
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


def parse_entry(line, with_addends):
    """One relocation line of llvm-readelf: the type number and symbol index from Info; an
    entry without a symbol shows its addend alone, as an unsigned hexadecimal number."""
    fields = line.split(None, 3)
    if len(fields) < 3:
        raise ValueError("too few columns")
    offset, info = int(fields[0], 16), int(fields[1], 16)
    rest = fields[3].strip() if len(fields) > 3 else ""
    bits = 64 if len(fields[1]) == 16 else 32
    if bits == 64:
        symbol_index, kind = info >> 32, info & 0xFFFFFFFF
    else:
        symbol_index, kind = info >> 8, info & 0xFF
    if symbol_index == 0:
        if not with_addends:
            if rest:
                raise ValueError("unexpected text after the type")
            return Entry(offset, kind, 0, "", None)
        # An ELF32 addend below 0 comes sign-extended to 64 bits.
        return Entry(offset, kind, 0, "", signed(int(rest, 16), max(bits, 4 * len(rest))))
    if not with_addends:
        match = NAMED.fullmatch(rest)
        if not match:
            raise ValueError("no symbol")
        return Entry(offset, kind, symbol_index, match.group(1), None)
    match = NAMED_WITH_ADDEND.fullmatch(rest)
    if not match:
        raise ValueError("no symbol and addend")
    magnitude = int(match.group(3), 16)
    return Entry(
        offset,
        kind,
        symbol_index,
        match.group(1),
        -magnitude if match.group(2) == "-" else magnitude,
    )


def llvm_listing(path):
    """[(section name, [Entry])] from `llvm-readelf-19 -r`."""
    sections = []
    expected = with_addends = None
    for number, line in enumerate(run(["llvm-readelf-19", "-r", path]).splitlines(), 1):
        try:
            if not line.strip() or line.startswith("There are no relocations"):
                continue
            match = SECTION_LINE.fullmatch(line)
            if match:
                sections.append((match.group(1), []))
                expected = int(match.group(2))
                continue
            if line.lstrip().startswith("Offset"):
                with_addends = line.rstrip().endswith("Addend")
                continue
            if not sections or with_addends is None or len(sections[-1][1]) == expected:
                raise ValueError("entry outside a relocation section")
            sections[-1][1].append(parse_entry(line, with_addends))
        except ValueError as error:
            raise RuntimeError(f"llvm-readelf line {number} on {path}: {error}:\n{line}")
    return sections


def our_listing(lister, path):
    sections = []
    for line in run(lister + [path]).splitlines():
        fields = line.split("\t")
        if fields[0] == "refused":
            return f"refused: {fields[2]}"
        if fields[0] != "entry":
            continue
        _, _, name, index, offset, kind, symbol_index, symbol, addend = fields
        if int(index) == 0:
            sections.append((name, []))
        sections[-1][1].append(
            Entry(
                int(offset, 16),
                int(kind),
                int(symbol_index),
                symbol,
                None if addend == "none" else int(addend),
            )
        )
    return sections


def differences(path, want, got):
    if isinstance(got, str):
        return [f"{path}: the listing is {got}"]
    name = os.path.basename(path)
    found = []
    if [s for s, _ in want] != [s for s, _ in got]:
        return [
            f"{name}: sections {[s for s, _ in want]} in llvm-readelf, "
            f"{[s for s, _ in got]} in the listing"
        ]
    for (section, expected), (_, listed) in zip(want, got):
        if len(expected) != len(listed):
            found.append(
                f"{name} {section}: {len(expected)} entries in llvm-readelf, "
                f"{len(listed)} in the listing"
            )
        for index, (a, b) in enumerate(zip(expected, listed)):
            if a != b:
                found.append(
                    f"{name} {section} entry {index}:\n    llvm-readelf {a}\n"
                    f"    listing      {b}"
                )
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--lister", required=True, nargs="+", help="the qorm-elf-list-relocations executable"
    )
    options = parser.parse_args()
    absent = [tool for tool in ("clang-19", "llvm-readelf-19") if shutil.which(tool) is None]
    if absent:
        print(
            f"SKIP: {', '.join(absent)} not found; Debian's clang-19 and llvm-19 packages "
            f"provide them"
        )
        return SKIP
    try:
        with tempfile.TemporaryDirectory(prefix="qorm-elf-crel-") as into:
            found, crel_entries, sections = [], 0, 0
            for path in build_objects(into):
                want = llvm_listing(path)
                found += differences(path, want, our_listing(options.lister, path))
                sections += len(want)
                crel_entries += sum(len(e) for name, e in want if name.startswith(".crel."))
    except RuntimeError as error:
        print(f"FAIL: {error}")
        return 1
    if crel_entries == 0:
        print("FAIL: clang-19 wrote no CREL entries: nothing was compared")
        return 1
    if found:
        print(f"FAIL: {len(found)} differences; the first {min(len(found), SHOWN_DIFFERENCES)}:")
        print("\n".join(found[:SHOWN_DIFFERENCES]))
        return 1
    print(f"PASS: {sections} relocation sections, {crel_entries} CREL entries agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())

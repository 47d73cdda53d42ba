#!/usr/bin/python3
"""Times `qorm-elf link` through linker scripts: the link of link_vs_linkers.py's set through a
300-line vendor-style script against the same link through the built-in layout, and links of N
sections through scripts of N rules, to show that the cost grows in proportion.

    script_link.py --tool build/default/tools/qorm-elf/qorm-elf [--objects 400] [--members 100]
                   [--repetitions 11] [--rules 2500,5000,10000]

Each repetition runs every command once, in turn, under eatmydata; the first round warms the
page cache and is not counted. The tables give the median and the fastest wall time of each,
and the ratio of each median to the reference's, with the processor's name."""

import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "lib" / "qorm-elf" / "bench"))

import elf_writer as ew  # noqa: E402
from link_vs_linkers import BASE, ZELKON_DOUBLEWORD, write_set  # noqa: E402
from measuring import (  # noqa: E402
    link_arguments,
    print_times,
    processor,
    require,
    rounds,
    scratch,
    timed,
)


def vendor_script(lines=300):
    """A script in the style of a vendor SDK's: MEMORY, the vector table, code, read-only data,
    .data in RAM loaded from flash, .bss, heap and stack, and the symbols startup code reads;
    padded with the many rules such scripts carry for sections this set does not have."""
    head = f"""/* Linker script for the benchmark board. */
ENTRY(f0_0)
MEMORY
{{
  FLASH (rx) : ORIGIN = {BASE}, LENGTH = 16M
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 4M
}}
_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;
SECTIONS
{{
  .isr_vector : {{ . = ALIGN(4); KEEP(*(.isr_vector)) . = ALIGN(4); }} > FLASH
  .text :
  {{
    . = ALIGN(4);
    *(.text)
    *(.text*)
"""
    tail = """    . = ALIGN(4);
    _etext = .;
  } > FLASH
  .rodata : { . = ALIGN(4); *(.rodata) *(.rodata*) . = ALIGN(4); } > FLASH
  .init_array : { PROVIDE_HIDDEN(__init_array_start = .); KEEP(*(SORT(.init_array.*)))
                  KEEP(*(.init_array*)) PROVIDE_HIDDEN(__init_array_end = .); } > FLASH
  _sidata = LOADADDR(.data);
  .data : { . = ALIGN(4); _sdata = .; *(.data) *(.data*) . = ALIGN(4); _edata = .; } > RAM AT> FLASH
  .bss : { _sbss = .; __bss_start__ = _sbss; *(.bss) *(.bss*) *(COMMON) . = ALIGN(4);
           _ebss = .; __bss_end__ = _ebss; } > RAM
  ._user_heap_stack : { . = ALIGN(8); PROVIDE(end = .); . = . + _Min_Heap_Size;
                        . = . + _Min_Stack_Size; . = ALIGN(8); } > RAM
  /DISCARD/ : { *(.comment) }
}
"""
    room = max(0, lines - head.count("\n") - tail.count("\n") - 1)
    filler = [f"    KEEP(*(.vendor_table_{n}))" for n in range(room)]
    return head + "\n".join(filler) + "\n" + tail


def many_sections(directory, count):
    """One object of `count` code sections `.text.fN`, and a script with a rule for each."""
    sections = [
        ew.Section(f".text.f{n}".encode(), bytes(16), ew.SHF_ALLOC | ew.SHF_EXECINSTR, align=4)
        for n in range(count)
    ]
    obj = ew.ElfObject(sections, [], {}, elf64=True, rela=True, machine=0)
    path = directory / f"sections{count}.o"
    path.write_bytes(ew.write(obj))
    rules = "\n".join(f"    *(.text.f{n})" for n in range(count))
    script = directory / f"rules{count}.ld"
    script.write_text(f"SECTIONS\n{{\n  . = {BASE};\n  .text :\n  {{\n{rules}\n  }}\n}}\n")
    return path, script


def main():
    parser = link_arguments(__doc__, objects=400, members=100)
    parser.add_argument("--rules", default="2500,5000,10000")
    args = parser.parse_args()
    require("script_link.py", ("eatmydata", "ar"))

    out_dir = scratch(args.out_dir, ".script-link-")
    zelkon = write_set(out_dir / "zelkon", args.objects, args.members, 0, ZELKON_DOUBLEWORD)
    script = out_dir / "board.ld"
    script.write_text(vendor_script())
    ours = ["eatmydata", args.tool, "link", *map(str, zelkon)]
    commands = {
        "built-in layout": [*ours, "--base", BASE, "--entry", "f0_0", "-o", str(out_dir / "a")],
        "300-line script": [*ours, "-T", str(script), "-o", str(out_dir / "b")],
    }
    print(f"processor: {processor()}")
    print(f"{args.objects} objects and 2 archives of {args.members} members; {args.repetitions}")
    print("repetitions, wall time in ms; ratio: median / median of the built-in layout")
    print_times(rounds(commands, args.repetitions, timed), "built-in layout")

    counts = [int(n) for n in args.rules.split(",")]
    growing = {}
    for count in counts:
        obj, rules = many_sections(out_dir, count)
        growing[f"{count} rules"] = [
            "eatmydata",
            args.tool,
            "link",
            str(obj),
            "-T",
            str(rules),
            "-o",
            str(out_dir / f"r{count}"),
        ]
    print(f"\nN sections through N rules; ratio: median / median of {counts[0]} rules")
    print_times(rounds(growing, args.repetitions, timed), f"{counts[0]} rules")
    if not args.out_dir:
        shutil.rmtree(out_dir)


if __name__ == "__main__":
    main()

"""Random linker scripts over the section names of script_inputs: a MEMORY of flash, RAM and
sometimes a third region, then output sections in a random choice and order of the usual kinds
(vectors, code, constants, init arrays, data loaded from flash, zeroed data, heap and stack,
discards), with random file and section patterns, sorting, fills, data words, alignment, `.`
assignments inside and outside, and symbols defined through ADDR, LOADADDR, SIZEOF, ALIGNOF,
ORIGIN, LENGTH, DEFINED, MAX, MIN, LOG2CEIL and CONSTANT(MAXPAGESIZE) (0x1000 for i386 and
for Zelkon). Every construct is one GNU ld takes; a combination it refuses is the caller's to
count."""

from dataclasses import dataclass, field

ENTRIES = ["Reset_Handler", "_start", "start_here"]


@dataclass
class GeneratedScript:
    text: str
    entry: str
    symbols: list = field(default_factory=list)  # the names it defines


class _Writer:
    def __init__(self, rng):
        self.rng = rng
        self.symbols = []
        self.sections = []  # output section names
        self.regions = []

    def symbol(self, stem):
        name = f"{stem}_{len(self.symbols)}"
        self.symbols.append(name)
        return name

    def assign(self, value, inside):
        """A symbol assignment, plain or under PROVIDE, PROVIDE_HIDDEN or HIDDEN."""
        name = self.symbol("sym_in" if inside else "sym")
        how = self.rng.choice(["", "", "PROVIDE", "PROVIDE_HIDDEN", "HIDDEN"])
        return f"{how}({name} = {value});" if how else f"{name} = {value};"

    def expression(self):
        rng = self.rng
        section = rng.choice(self.sections) if self.sections else ".text"
        region = rng.choice(self.regions)
        simple = [
            f"ADDR({section})",
            f"LOADADDR({section})",
            f"SIZEOF({section})",
            f"ORIGIN({region})",
            f"LENGTH({region})",
            f"ORIGIN({region}) + LENGTH({region})",
            ".",
            "ALIGN(8)",
            "ALIGN(., 16)",
            f"ALIGNOF({section})",
            f"LOG2CEIL(SIZEOF({section}))",
            "CONSTANT(MAXPAGESIZE)",
            f"{rng.randrange(1, 64)}K",
            f"{rng.randrange(0, 1 << 16):#x}",
        ]
        first, second = rng.choice(simple), rng.choice(simple)
        return rng.choice(
            [
                first,
                first,
                f"{first} + {rng.randrange(0, 256)}",
                f"MAX({first}, {second})",
                f"MIN({first}, {second})",
                f"({first} - {second}) & 0xffff",
                f"DEFINED({rng.choice(self.symbols or ['_nowhere'])}) ? {first} : {second}",
                f"DEFINED(__heap_size__) ? {first} : 0x100",
            ]
        )


def _sorted(rng, pattern):
    how = rng.choice(
        ["", "", "", "SORT", "SORT_BY_NAME", "SORT_BY_ALIGNMENT", "SORT_NONE", "nested"]
    )
    if how == "nested":
        outer, inner = rng.sample(["SORT_BY_NAME", "SORT_BY_ALIGNMENT"], 2)
        return f"{outer}({inner}({pattern}))"
    return f"{how}({pattern})" if how else pattern


def _files(rng):
    """A file pattern: every file, one object, the archive's members, or all but one."""
    return rng.choice(
        ["*", "*", "*", "*", "*o1.o", "*libextra.a:", "*libextra.a:m0.o", "EXCLUDE_FILE(*o0.o) *"]
    )


def _rule(rng, patterns, keep=False):
    """An input section rule over `patterns`, the file pattern first; a narrow one is followed by
    the same patterns over every file."""
    files = _files(rng)
    if files.startswith("EXCLUDE_FILE") and rng.random() < 0.5:
        # GNU ld takes the sorting around the exclusion, never inside it.
        excluded = files.split(" ")[0]
        text = f"*({' '.join(_sorted(rng, f'{excluded} {p}') for p in patterns)})"
    else:
        text = f"{files}({' '.join(_sorted(rng, p) for p in patterns)})"
    if files != "*":
        text += f" *({' '.join(patterns)})"
    return f"KEEP({text})" if keep else text


def _extras(writer, inside_loaded):
    """Statements inside an output section: alignment, gaps, data words, fills, symbols."""
    rng = writer.rng
    lines = []
    for _ in range(rng.randint(0, 3)):
        choice = rng.random()
        if choice < 0.25:
            lines.append(f". = ALIGN({rng.choice([2, 4, 8, 16])});")
        elif choice < 0.4:
            lines.append(f". += {rng.choice([1, 3, 4, 0x10])};")
        elif choice < 0.55 and inside_loaded:
            width = rng.choice(["BYTE", "SHORT", "LONG", "QUAD", "SQUAD"])
            value = rng.choice([f"{rng.randrange(1, 1 << 16):#x}", "."] + writer.symbols[-2:])
            lines.append(f"{width}({value})")
        elif choice < 0.65 and inside_loaded:
            lines.append(f"FILL({rng.choice(['0xff', '0x1234', '0xdeadbeef'])})")
        else:
            lines.append(writer.assign(rng.choice([".", writer.expression()]), inside=True))
    return lines


def _section(writer, name, body, region, load=None, kind="", address="", fill="", align=""):
    writer.sections.append(name)
    head = f"  {name}{' ' + address if address else ''}{' (' + kind + ')' if kind else ''} :"
    if align:
        head += f" {align}"
    tail = f" >{region}" if region else ""
    if load:
        tail += f" AT> {load}"
    if fill:
        tail += f" ={fill}"
    inner = "\n".join(f"    {line}" for line in body)
    return f"{head}\n  {{\n{inner}\n  }}{tail}"


def random_script(rng):
    writer = _Writer(rng)
    small = rng.random() < 0.12  # a flash or RAM that a set may overflow
    flash_origin = rng.choice([0x0, 0x08000000, 0x10000000, 0x00400000])
    flash_length = rng.choice(["0x300", "1K"] if small else ["64K", "256K", "1M", "0x4000"])
    ram_length = rng.choice(["0x180", "512"] if small and rng.random() < 0.5 else ["16K", "128K"])
    regions = [
        ("FLASH", rng.choice(["rx", "rx", "r!w", "RX", "rxai"]), flash_origin, flash_length),
        ("RAM", rng.choice(["rwx", "xrw", "rw!x", "rw", "wail"]), 0x20000000, ram_length),
    ]
    if rng.random() < 0.4:
        regions.append(("AUX", rng.choice(["rw", "rwx", ""]), 0x30000000, "0x1000"))
    writer.regions = [r[0] for r in regions]
    memory = "\n".join(
        f"  {name} {'(' + attrs + ')' if attrs else ''} : ORIGIN = {origin:#x}, LENGTH = {length}"
        for name, attrs, origin, length in regions
    )
    entry = rng.choice(ENTRIES)
    head = [f"MEMORY\n{{\n{memory}\n}}"]
    code_region, data_region = "FLASH", "RAM"
    if rng.random() < 0.4:
        head.append('REGION_ALIAS("REGION_TEXT", FLASH);')
        code_region = "REGION_TEXT"
    head.append(f"ENTRY({entry})")
    if rng.random() < 0.5:
        head.append(f"_stack_size = {rng.choice(['0x200', '1K', '256'])};")
        writer.symbols.append("_stack_size")

    flash = []  # output sections in flash, in order
    vectors_alone = rng.random() < 0.7
    if vectors_alone:
        flash.append(
            _section(
                writer,
                ".isr_vector",
                [". = ALIGN(4);", "KEEP(*(.isr_vector))", "KEEP(*(.vectors))"],
                code_region,
            )
        )
    text = [] if vectors_alone else ["KEEP(*(.isr_vector .vectors))"]
    text += [_rule(rng, [".text"]), _rule(rng, [rng.choice([".text.*", ".text*"])])]
    ramfunc_in_text = rng.random() < 0.3
    if ramfunc_in_text:
        text.append("*(.ramfunc)")
    text_and_rodata = rng.random() < 0.3
    if text_and_rodata:
        text.append(_rule(rng, [".rodata", ".rodata.*"]))
    text += _extras(writer, True)
    text.append(writer.assign(".", inside=True))
    if rng.random() < 0.15:
        text.insert(0, ". = 0x20;")  # inside a section, an offset from its start
    flash.append(
        _section(
            writer,
            ".text",
            text,
            code_region,
            fill=rng.choice(["", "", "0xff", "0x90909090"]),
            align=rng.choice(["", "", "ALIGN(16)"]),
        )
    )
    if not text_and_rodata:
        rodata = [_rule(rng, [".rodata"]), _rule(rng, [".rodata.*"])] + _extras(writer, True)
        flash.append(
            _section(
                writer,
                ".rodata",
                rodata,
                code_region,
                align=rng.choice(["", "", "SUBALIGN(8)", "ALIGN(8)"]),
            )
        )
    if rng.random() < 0.7:
        priority = rng.choice(
            ["SORT_BY_INIT_PRIORITY(.init_array.*)", "SORT(.init_array.*)", ".init_array.*"]
        )
        init = [
            "PROVIDE_HIDDEN(__init_array_start = .);",
            f"KEEP(*({priority}))",
            "KEEP(*(.init_array))",
            "PROVIDE_HIDDEN(__init_array_end = .);",
        ]
        writer.symbols += ["__init_array_start", "__init_array_end"]
        if rng.random() < 0.5:
            init.append("KEEP(*(.fini_array))")
        flash.append(_section(writer, ".init_array", init, code_region))
    movable = flash[1:] if vectors_alone else flash
    rng.shuffle(movable)
    flash = flash[:1] + movable if vectors_alone else movable

    ram = []
    data = ["_sdata = .;", _rule(rng, [".data"]), _rule(rng, [".data.*"])]
    writer.symbols.append("_sdata")
    if not ramfunc_in_text:
        data.insert(1, "*(.ramfunc)")
    data += _extras(writer, True)
    data += [". = ALIGN(4);", "_edata = .;"]
    if rng.random() < 0.1:
        data.insert(0, ". = 0x10;")
    writer.symbols.append("_edata")
    how = rng.choice(["AT>"] * 5 + ["AT()", "none", "none"])
    if how == "AT()":
        data_section = _section(writer, ".data", data, data_region).replace(
            ".data :", ".data : AT(_flash_end)", 1
        )
    else:
        data_section = _section(writer, ".data", data, data_region, "FLASH" if how == "AT>" else "")
    ram.append(data_section)
    bss = ["_sbss = .;", _rule(rng, [".bss"]), _rule(rng, [".bss.*"])]
    if rng.random() < 0.8:
        bss.append("*(COMMON)")
    bss += _extras(writer, False) + [". = ALIGN(4);", "_ebss = .;"]
    writer.symbols += ["_sbss", "_ebss"]
    ram.append(_section(writer, ".bss", bss, data_region, kind=rng.choice(["", "NOLOAD"])))
    if rng.random() < 0.4:
        ram.append(_section(writer, ".noinit", ["*(.noinit)"], data_region, kind="NOLOAD"))
    if rng.random() < 0.6:
        size = "_stack_size" if "_stack_size" in writer.symbols else "0x100"
        heap = [". = ALIGN(8);", writer.assign(".", True), f". += {size};"]
        heap.append(writer.assign(".", True))
        ram.append(
            _section(writer, ".heap_stack", heap, data_region, kind=rng.choice(["", "NOLOAD"]))
        )
    if "AUX" in writer.regions and rng.random() < 0.7:
        aux = [_rule(rng, [".data.o1*", ".bss.o1*"]), *_extras(writer, True)]
        if rng.random() < 0.5:
            ram.insert(0, _section(writer, ".aux", aux, "AUX", "FLASH"))
        else:
            ram.append(_section(writer, ".aux", aux, "", address="0x30000100"))

    between = []
    for _ in range(rng.randint(0, 4)):
        between.append(writer.assign(writer.expression(), inside=False))
    body = flash + ["  _flash_end = .;"]
    writer.symbols.append("_flash_end")
    if rng.random() < 0.3:
        body.append("  . = ALIGN(16);")
    body += ["  _sidata = LOADADDR(.data);"] + ram
    writer.symbols.append("_sidata")
    for line in between:
        body.insert(rng.randrange(len(body) + 1), f"  {line}")
    if rng.random() < 0.5:
        body.append("  /DISCARD/ : { *(.discard.junk) }")
    text = "\n".join(head) + "\n\nSECTIONS\n{\n" + "\n\n".join(body) + "\n}\n"
    return GeneratedScript(text, entry, writer.symbols)

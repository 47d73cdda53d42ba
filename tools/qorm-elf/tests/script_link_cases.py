"""The cases of the differential test of linker scripts against GNU ld: each a script (and the
files it includes), an input set, and the options both links take. Eight sets for each vendor-style
script, one of them under --orphan-handling=warn and the odd ones with --gc-sections, a flash too
small for one and a second-stage bootloader of the wrong size for another; and GENERATED random
scripts, each over a random set, with random options."""

import os
import random
import re
from dataclasses import dataclass, field, replace

import script_gen
import script_inputs
from vendor_scripts import VENDOR_SCRIPTS, STM32, RP2040

VENDOR_SETS = 8  # input sets per vendor script
# Random scripts, each over a random set; QORM_ELF_SCRIPT_GENERATED runs the first N of them
# (the sanitizer builds, whose links are slower, take fewer).
GENERATED = int(os.environ.get("QORM_ELF_SCRIPT_GENERATED", "1500"))
ORPHAN_MODES = ["place"] * 7 + ["warn", "error", "discard"]
# Sections that GNU ld makes for the i386 twins alone (GOT, PLT, dynamic relocations), in the
# first input. Every script throws them away first: as orphans they would be warned of, refused
# under --orphan-handling=error, and move the orphans GNU ld places after them, where a Zelkon
# link has none.
I386_ONLY = "/DISCARD/ : { *(.rel*) *(.got) *(.got.plt) *(.iplt) *(.igot.plt) }"


@dataclass
class Case:
    title: str
    seed: int
    files: dict  # script file name -> text; the first is given with -T
    inputs: script_inputs.InputSet
    gc: bool = False
    orphans: str = "place"
    search: list = field(default_factory=list)
    libraries: list = field(default_factory=list)
    generated: bool = False

    def options(self):
        return ["--gc-sections"] * self.gc + (
            [f"--orphan-handling={self.orphans}"] if self.orphans != "place" else []
        )

    def describe(self):
        scripts = "\n".join(f"--- {name}\n{text}" for name, text in self.files.items())
        return (
            f"case {self.title!r} (seed {self.seed}, options {' '.join(self.options()) or 'none'})"
            f"\n{scripts}--- inputs, in link order (section[size/alignment]):\n"
            f"{self.inputs.describe()}"
        )


def without_i386_orphans(files):
    """The scripts with I386_ONLY at the top of their first SECTIONS."""
    changed, done = {}, False
    for name, text in files.items():
        if not done and "SECTIONS\n{\n" in text:
            text, done = text.replace("SECTIONS\n{\n", f"SECTIONS\n{{\n  {I386_ONLY}\n", 1), True
        changed[name] = text
    return changed


def defined_symbols(text):
    """The names a script assigns to, outside its MEMORY and its comments."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"MEMORY\s*\{.*?\}", "", text, flags=re.S)
    return sorted(set(re.findall(r"(?:^|[;({])\s*([A-Za-z_]\w*)\s*=(?!=)", text, re.M)))


def vendor_cases():
    cases = []
    for script in VENDOR_SCRIPTS:
        symbols = defined_symbols("\n".join(script.files.values()))
        for seed in range(VENDOR_SETS):
            rng = random.Random(f"{script.title}/{seed}")
            inputs = script_inputs.random_set(
                rng,
                seed,
                script.names,
                symbols,
                script.entry,
                script.fixed,
                script.absolutes,
                script.unused,
            )
            orphans = "warn" if seed == 3 else "place"
            files = without_i386_orphans(script.files)
            cases.append(
                Case(
                    f"{script.title} #{seed}",
                    seed,
                    files,
                    inputs,
                    gc=seed % 2 == 1,
                    orphans=orphans,
                    search=script.search,
                    libraries=script.libraries,
                )
            )
    # A flash too small, and a second-stage bootloader of the wrong size.
    small = next(c for c in cases if c.title.startswith(STM32.title))
    files = without_i386_orphans(
        {STM32.main: STM32.files[STM32.main].replace("LENGTH = 1M", "LENGTH = 0x80")}
    )
    cases.append(replace(small, title=f"{STM32.title}, 128 bytes of flash", files=files))
    pico = next(c for c in cases if c.title.startswith(RP2040.title))
    short = replace(pico.inputs, inputs=[replace(i) for i in pico.inputs.inputs])
    first = short.inputs[0]
    first.pieces = [
        (
            replace(p, data=p.data[:200], refs=[r for r in p.refs if r[0] + 4 <= 200])
            if p.name == ".boot2"
            else p
        )
        for p in first.pieces
    ]
    cases.append(replace(pico, title=f"{RP2040.title}, 200-byte boot2", inputs=short))
    return cases


# The rules a generated script may leave out, by the names of the input sections they place.
OPTIONAL_RULES = {
    ".noinit": "*(.noinit)",
    ".init_array": "KEEP(*(.init_array))",
    ".fini_array": "KEEP(*(.fini_array))",
    "COMMON": "*(COMMON)",
}


def orphan_prone(name, script):
    """Whether a generated script may leave the input sections of that name to orphan
    handling: those no rule names and those of the optional rules it left out."""
    return name.startswith(("orph_", ".orphan.")) or any(
        name.startswith(prefix) and rule not in script for prefix, rule in OPTIONAL_RULES.items()
    )


def generated_cases():
    cases = []
    for seed in range(GENERATED):
        rng = random.Random(seed)
        script = script_gen.random_script(rng)
        orphans = rng.choice(ORPHAN_MODES)
        inputs = script_inputs.random_set(
            rng,
            seed,
            script_symbols=script.symbols,
            entry=script.entry,
            untargeted=lambda name: orphans == "discard" and orphan_prone(name, script.text),
        )
        files = without_i386_orphans({"generated.ld": script.text})
        if orphans != "place":
            for item in inputs.inputs:
                item.pieces = [p for p in item.pieces if p.kind != "comment"]
        cases.append(
            Case(
                f"generated #{seed}",
                seed,
                files,
                inputs,
                gc=rng.random() < 0.3,
                orphans=orphans,
                generated=True,
            )
        )
    return cases

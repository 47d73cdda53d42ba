"""Links the same inputs through the same linker script with GNU ld and with `qorm-elf link -T`:
input sets written as Zelkon objects and as their i386 twins (script_inputs), linked through
vendor-style scripts (vendor_scripts) and random ones (script_gen), with and without
--gc-sections and under each --orphan-handling. Both links must give the same non-empty
allocated sections, the same bytes at every load address, the same word values, the same entry,
the same memory usage rows and orphan warnings; or both refuse, with GNU ld's overflow counts and
its failed ASSERT messages and the sections it finds laid over each other in ours. A random
case GNU ld refuses for another reason is skipped
and counted. A disagreement names the case's seed, its script, its inputs and the first differing
fact; QORM_ELF_SCRIPT_CASE=TITLE runs the case of that title alone, and
QORM_ELF_SCRIPT_KEEP=DIR links in DIR and leaves the files there. The summary line gives the
counts.

Environment: QORM_ELF (the tool)."""

import concurrent.futures
import copy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
import linked_facts  # noqa: E402
import script_inputs  # noqa: E402
from elf_writer import ElfObject, Section, Symbol, write, SHF_ALLOC, SHF_EXECINSTR  # noqa: E402
from script_link_cases import generated_cases, vendor_cases  # noqa: E402
from vendor_scripts import VENDOR_SCRIPTS, NRF52, STM32, RP2040  # noqa: E402


def _gnu_ld_for_i386():
    """GNU ld, when it has the elf_i386 emulation (`ld -V` lists them)."""
    ld = shutil.which("ld")
    if ld is None:
        return None
    listed = subprocess.run([ld, "-V"], capture_output=True, text=True, check=False).stdout
    return ld if "elf_i386" in listed else None


LD = _gnu_ld_for_i386()
LLD = shutil.which("ld.lld-19")
TOOL = os.environ.get("QORM_ELF")


def _unneeded_library(zelkon):
    """An archive whose one member nobody needs: a rule names it, so the link opens it."""
    member = ElfObject(
        [Section(b".text", bytes(8), SHF_ALLOC | SHF_EXECINSTR, align=4)],
        [Symbol(b"_sbrk", b".text")],
        rela=False,
        machine=0 if zelkon else script_inputs.EM_386,
    )
    return archive_writer.write([(b"syscalls.o", write(member), [b"_sbrk"])])


def prepare(case, folder, zelkon):
    """Writes the case's scripts and inputs into `folder`; gives the input names."""
    folder.mkdir(parents=True)
    for name, text in case.files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    for name in case.libraries:
        (folder / name).write_bytes(_unneeded_library(zelkon))
    return script_inputs.write_set(case.inputs, folder, zelkon)


def _assertions(case, message):
    """The messages of the script's ASSERTs that a linker's diagnostics hold."""
    said = re.findall(r'ASSERT\s*\((?:[^"]|\n)*?"([^"]*)"', "\n".join(case.files.values()))
    return sorted(text for text in set(said) if text in message)


_QUOTED = r"[`'\"]([^`'\"]*)['\"]"
_PLACED = re.compile(rf"orphan section {_QUOTED} from {_QUOTED} being placed in section {_QUOTED}")
_UNPLACED = re.compile(rf"unplaced orphan section {_QUOTED} from {_QUOTED}")


def _orphans(message, pattern):
    """What the lines about orphans say, as GNU ld words them: (section, file[, output])."""
    return sorted(set(pattern.findall(message)))


def _result(case, folder, command, words, map_file=None):
    """The facts of a link; those of GNU ld's with the padding its map shows in the target's
    fill read as zeros, the fill of a target that has none of its own."""
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True, check=False)
    message = done.stderr + done.stdout * (done.returncode != 0)
    output = folder / "out.elf"
    if done.returncode != 0:
        linked = linked_facts.Linked(refused=True, message=message, left_output=output.exists())
        linked.overflows = linked_facts.overflows(message)
        linked.overlaps = linked_facts.overlaps(message)
    else:
        fills = linked_facts.default_fills((folder / map_file).read_text()) if map_file else []
        linked = linked_facts.facts(output, words, done.stdout, fills)
        linked.message = message
    linked.assertions = _assertions(case, message)
    linked.orphans = _orphans(message, _PLACED)
    linked.unplaced = _orphans(message, _UNPLACED)
    return linked


def gnu_ld(case, folder, linker=None):
    inputs = prepare(case, folder, zelkon=False)
    command = [linker or LD]
    map_file = None
    if linker is None:
        # i386 pads code with NOPs where the script gives no fill; the map says where.
        map_file = "ld.map"
        command += ["-m", "elf_i386", "-static", "-nostdlib", f"-Map={map_file}"]
    command += [f"-L{d}" for d in case.search] + ["-T", next(iter(case.files))]
    command += [*inputs, "-o", "out.elf", "--print-memory-usage", *case.options()]
    return _result(case, folder, command, case.inputs.words(), map_file), command


def qorm_elf(case, folder):
    inputs = prepare(case, folder, zelkon=True)
    command = [TOOL, "link", *inputs, "-T", next(iter(case.files))]
    command += [arg for d in case.search for arg in ("-L", d)]
    command += ["--print-memory-usage", *case.options(), "-O", "elf", "-o", "out.elf"]
    return _result(case, folder, command, case.inputs.words()), command


def lld(case, folder):
    """The case linked by ld.lld, as qorm-elf is: for showing that the comparison tells
    linkers apart."""
    return gnu_ld(case, folder, LLD)


def compare(case, folder, candidate=qorm_elf, names=("GNU ld", "qorm-elf")):
    """'agreed', 'refused by both' (for the same reasons), 'skipped' (a random case GNU ld
    refuses, not for an overflow, sections laid over each other or an orphan) or the failure
    message."""
    reference, ld_command = gnu_ld(case, folder / "i386")
    if (
        reference.refused
        and case.generated
        and not reference.overflows
        and not reference.overlaps
        and "unplaced orphan" not in reference.message
    ):
        return "skipped"
    linked, command = candidate(case, folder / "candidate")
    difference = linked_facts.first_difference(reference, linked, names)
    if difference is None:
        return "refused by both" if reference.refused else "agreed"
    return (
        f"{difference}\n{case.describe()}\n"
        f"{names[0]}: {' '.join(ld_command)}\n{names[1]}: {' '.join(map(str, command))}\n"
        f"again, keeping the files: QORM_ELF_SCRIPT_CASE='{case.title}' QORM_ELF_SCRIPT_KEEP=DIR"
        " ctest -R ScriptLinkAgainstLd (in DIR/N/i386 and DIR/N/candidate)"
    )


def workers():
    return max(1, min(8, len(os.sched_getaffinity(0))))


@unittest.skipIf(LD is None, "GNU ld with the elf_i386 emulation is not installed")
class ScriptLinkAgainstLdTest(unittest.TestCase):
    def test_same_layout_bytes_symbols_and_refusals_as_gnu_ld(self):
        self.assertTrue(TOOL, "QORM_ELF names the tool")
        cases = vendor_cases() + generated_cases()
        only = os.environ.get("QORM_ELF_SCRIPT_CASE")
        if only:
            cases = [c for c in cases if c.title == only]
            self.assertTrue(cases, f"no case is titled {only!r}")
        kept = os.environ.get("QORM_ELF_SCRIPT_KEEP")
        with tempfile.TemporaryDirectory(prefix="qorm-elf-scripts-") as scratch:
            base = Path(kept or scratch)
            with concurrent.futures.ThreadPoolExecutor(workers()) as pool:
                outcomes = list(
                    pool.map(lambda ic: compare(ic[1], base / str(ic[0])), enumerate(cases))
                )
        refused = outcomes.count("refused by both")
        agreed = outcomes.count("agreed") + refused
        skipped = outcomes.count("skipped")
        failures = [o for o in outcomes if o not in ("agreed", "refused by both", "skipped")]
        scripts = len({tuple(c.files.values()) for c in cases})
        sets = len({id(c.inputs) for c in cases})
        print(
            f"linker scripts against GNU ld: {len(cases)} cases, {scripts} scripts over {sets}"
            f" input sets, "
            f"{agreed} agreements ({refused} of them refusals), {len(failures)} disagreements, "
            f"{skipped} GNU ld refusals skipped",
            file=sys.stderr,
        )
        differing = {c.title: o for c, o in zip(cases, outcomes) if o in failures}
        written = os.environ.get("QORM_ELF_SCRIPT_WRITE_KNOWN")
        if written:
            write_known(Path(written), differing)
        known = read_known()
        # A listed case outside the cases run (one alone, or fewer generated) is not judged.
        run_titles = {c.title for c in cases}
        known = {title: why for title, why in known.items() if title in run_titles}
        new = {title: o for title, o in differing.items() if title not in known}
        mended = sorted(title for title in known if title not in differing)
        print(f"  of the disagreements, {len(differing) - len(new)} known", file=sys.stderr)
        if new:
            titles = list(new)
            shown = ", ".join(titles[:30]) + (", ..." if len(titles) > 30 else "")
            self.fail(
                f"{len(new)} of {len(cases)} cases disagree that agreed before ({shown});"
                f" the first:\n{next(iter(new.values()))}"
            )
        self.assertFalse(
            mended,
            f"these cases agree now: take them out of {KNOWN.name}: {', '.join(mended)}",
        )


# The cases whose disagreement with GNU ld is known, each with the first difference seen: a
# case not listed must agree, and a listed one that agrees must leave the list.
KNOWN = Path(__file__).with_name("script_known_differences.txt")


def read_known(listed=KNOWN):
    """The cases a list of known differences names, each with its first difference."""
    known = {}
    for line in listed.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            title, _, why = line.partition(" | ")
            known[title] = why
    return known


def write_known(
    path, differing, test="script_link_vs_ld_test.py", variable="QORM_ELF_SCRIPT_WRITE_KNOWN"
):
    lines = [
        f"# Cases of {test} that disagree with GNU ld, each with the first",
        f"# difference seen; written by {variable}=FILE.",
    ]
    for title, outcome in differing.items():
        lines.append(f"{title} | {outcome.splitlines()[0][:150]}")
    path.write_text("\n".join(lines) + "\n")


def _planted(change):
    """A function that gives a copy of a link's facts with `change` applied to it."""

    def plant(linked):
        planted = copy.deepcopy(linked)
        change(planted)
        return planted

    return plant


def _shift_loaded_section(linked):
    name, (address, size, nobits, load) = next(
        (n, f) for n, f in linked.sections.items() if f[3] is not None and f[3] != f[0]
    )
    linked.sections[name] = (address, size, nobits, load + 4)


def _flip_last_byte(linked):
    address, data = linked.loaded[-1]
    linked.loaded[-1] = (address, data[:-1] + bytes([data[-1] ^ 0x40]))


def facts_text(linked):
    """The memory usage table that gives `linked.memory` back."""
    return "".join(f"{name}: {used} B {size} B\n" for name, used, size in linked.memory)


def _first_section(linked):
    return min(linked.sections, key=lambda n: linked.sections[n][0])


# A fault planted in GNU ld's own facts, and the words the comparison must then start with.
PLANTED = [
    (
        "a section one word higher",
        lambda f: f.sections.update(
            {
                _first_section(f): (
                    f.sections[_first_section(f)][0] + 4,
                    *f.sections[_first_section(f)][1:],
                )
            }
        ),
        "section ",
    ),
    ("a section loaded elsewhere", _shift_loaded_section, "section "),
    ("a section left out", lambda f: f.sections.pop(_first_section(f)), "section "),
    ("a changed byte", _flip_last_byte, "load address "),
    (
        "a word that reads another value",
        lambda f: f.words.update({k: (v or 0) + 1 for k, v in list(f.words.items())[:1]}),
        "word ",
    ),
    ("another entry", lambda f: setattr(f, "entry", f.entry + 2), "entry: "),
    (
        "a region's use one byte larger",
        lambda f: f.memory.__setitem__(0, (f.memory[0][0], f.memory[0][1] + 1, f.memory[0][2])),
        "memory usage rows: ",
    ),
    ("an orphan warning left out", lambda f: f.orphans.pop(), "orphan warnings: "),
    ("a refusal", lambda f: setattr(f, "refused", True), "qorm-elf refused the link"),
]


@unittest.skipIf(LD is None, "GNU ld with the elf_i386 emulation is not installed")
class ScriptComparisonTest(unittest.TestCase):
    """The comparison itself: GNU ld agrees with itself, a fault planted in its facts is named,
    and ld.lld, which lays these scripts out otherwise, is told apart."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qorm-elf-scripts-")
        self.dir = Path(self._dir.name)
        self.cases = {c.title: c for c in vendor_cases()}

    def tearDown(self):
        self._dir.cleanup()

    def test_a_fault_planted_in_gnu_ld_output_is_named(self):
        case = self.cases[f"{RP2040.title} #3"]  # --orphan-handling=warn; .data loaded AT> FLASH
        facts, _ = gnu_ld(case, self.dir / "first")
        self.assertFalse(facts.refused, facts.message)
        again, _ = gnu_ld(case, self.dir / "second")
        self.assertIsNone(linked_facts.first_difference(facts, again))
        self.assertTrue(facts.orphans and facts.words and facts.memory)
        for title, change, start in PLANTED:
            with self.subTest(title):
                difference = linked_facts.first_difference(facts, _planted(change)(facts))
                self.assertIsNotNone(difference)
                self.assertTrue(difference.startswith(start), difference)
        with self.subTest("a byte changed in the file, in the middle of the largest section"):
            elf = self.dir / "first" / "out.elf"
            data = bytearray(elf.read_bytes())
            _, (address, size, _, load) = max(
                ((n, f) for n, f in facts.sections.items() if not f[2]), key=lambda i: i[1][1]
            )
            offset = linked_facts._Elf(bytes(data)).offset_of(address + size // 2)
            data[offset] ^= 0x01
            elf.write_bytes(data)
            changed = linked_facts.facts(elf, case.inputs.words(), facts_text(facts))
            changed.orphans, changed.words = facts.orphans, facts.words  # the bytes alone differ
            difference = linked_facts.first_difference(facts, changed)
            self.assertIsNotNone(difference)
            self.assertTrue(
                difference.startswith(f"load address {load + size // 2:#x}: "), difference
            )

    def test_gnu_ld_i386_code_padding_reads_as_zeros(self):
        # STM32 #0 aligns its .text to 4 after inputs of odd sizes.
        facts, _ = gnu_ld(self.cases[f"{STM32.title} #0"], self.dir / "ld")
        folder = self.dir / "ld"
        fills = linked_facts.default_fills((folder / "ld.map").read_text())
        raw = linked_facts.facts(folder / "out.elf", [], "")
        # The padding's load addresses: .data, loaded in flash, holds code (.RamFunc) too.
        padding = {
            load + a - address
            for _, at, n in fills
            for a in range(at, at + n)
            for address, size, _, load in facts.sections.values()
            if load is not None and address <= a < address + size
        }
        loaded = {a + i: b for a, data in raw.loaded for i, b in enumerate(data)}
        self.assertIn(0x90, {loaded.get(a) for a in padding})  # GNU ld's own NOPs
        zeroed = {a + i: b for a, data in facts.loaded for i, b in enumerate(data)}
        self.assertEqual(zeroed.keys(), loaded.keys() - padding)  # every other byte kept

    def test_an_overflow_counted_otherwise_is_named(self):
        facts, _ = gnu_ld(self.cases[f"{STM32.title}, 128 bytes of flash"], self.dir / "ld")
        self.assertEqual(facts.overflows, {"FLASH": 321})
        for counts in ({"FLASH": 320}, {}, {"FLASH": 321, "RAM": 4}):
            with self.subTest(counts):
                other = copy.deepcopy(facts)
                other.overflows = counts
                difference = linked_facts.first_difference(facts, other)
                self.assertIsNotNone(difference)
                self.assertTrue(difference.startswith("overflows: "), difference)

    def test_a_refusal_for_another_reason_is_named(self):
        case = self.cases[f"{RP2040.title}, 200-byte boot2"]
        facts, _ = gnu_ld(case, self.dir / "ld")
        self.assertEqual(
            facts.assertions, ["ERROR: Pico second stage bootloader must be 256 bytes in size"]
        )
        self.assertFalse(facts.left_output)
        for title, change, start in [
            ("without the ASSERT's message", lambda f: f.assertions.clear(), "assertions: "),
            ("leaving its output", lambda f: setattr(f, "left_output", True), "left_output: "),
        ]:
            with self.subTest(title):
                difference = linked_facts.first_difference(facts, _planted(change)(facts))
                self.assertIsNotNone(difference)
                self.assertTrue(difference.startswith(start), difference)

    def test_a_disagreement_names_seed_script_inputs_and_both_commands(self):
        case = self.cases[f"{STM32.title} #2"]
        wrong = _planted(lambda f: setattr(f, "entry", f.entry + 2))
        message = compare(
            case, self.dir, lambda c, folder: (wrong(gnu_ld(c, folder)[0]), ["linker", "args"])
        )
        for fact in ("entry: GNU ld ", "seed 2", "_estack = ORIGIN(RAM)", "o0.o: ", "linker args"):
            self.assertIn(fact, message)

    @unittest.skipIf(LLD is None, "ld.lld-19 is not installed")
    def test_ld_lld_differs_from_gnu_ld_where_firmware_scripts_rely_on_it(self):
        names = ("GNU ld", "ld.lld")
        for title, start in [
            (f"{RP2040.title} #1", "section .data: "),  # the load address of an AT> section
            (f"{NRF52.title} #3", "word "),  # the symbols of a COPY section
            (f"{STM32.title} #0", "ld.lld refused the link"),  # RAM used above its MEMORY
        ]:
            with self.subTest(title):
                outcome = compare(self.cases[title], self.dir / title, lld, names)
                self.assertTrue(outcome.startswith(start), outcome)


class DefaultFillsTest(unittest.TestCase):
    def test_padding_of_sections_after_the_output_line_is_not_read_as_zeros(self):
        # GNU ld lists .comment and the debug sections after OUTPUT(), from address 0: their
        # padding would zero bytes of the allocated sections at those addresses.
        text = (
            ".text           0x00000100        0x8\n"
            " *fill*         0x00000104        0x4 \n"
            "LOAD o0.o\nOUTPUT(out.elf elf32-i386)\n\n"
            ".comment        0x00000000       0x38\n"
            " *fill*         0x00000019        0x7 \n"
        )
        self.assertEqual(linked_facts.default_fills(text), [(".text", 0x104, 4)])


# The constructs that vendor scripts rely on, each as it reads in a script.
CONSTRUCTS = {
    "MEMORY attributes with !": r"\(\w*!\w+\)\s*:",
    "a K suffix": r"LENGTH = \d+K",
    "an M suffix": r"LENGTH = \d+M",
    "org and len": r"org = .*len = ",
    "o and l": r"\bo = .*\bl = ",
    "REGION_ALIAS": r"REGION_ALIAS\(",
    "ENTRY": r"ENTRY\(",
    "INCLUDE": r"INCLUDE ",
    "PROVIDE": r"PROVIDE ?\(",
    "PROVIDE_HIDDEN": r"PROVIDE_HIDDEN ?\(",
    "HIDDEN": r"(?<!_)HIDDEN\(",
    "ASSERT": r"ASSERT ?\(",
    "a region used above its MEMORY": r"^_estack = ORIGIN\(RAM\)",
    ". outside sections": r"^  \. = ALIGN",
    ". inside a section": r"^\s+\. = \. \+",
    "+= on .": r"\. \+= ",
    "ALIGN of two arguments": r"ALIGN ?\(\., \d+\)",
    "AT()": r"AT ?\(",
    "AT>": r"AT ?> ?\w",
    ">REGION": r"} ?> ?\w",
    "NOLOAD": r"\(NOLOAD\)",
    "COPY": r"\(COPY\)",
    "KEEP": r"KEEP ?\(",
    "SORT": r"SORT\(",
    "SORT_BY_NAME inside SORT_BY_ALIGNMENT": r"SORT_BY_ALIGNMENT\(SORT_BY_NAME\(",
    "SORT_BY_INIT_PRIORITY": r"SORT_BY_INIT_PRIORITY\(",
    "SORT_NONE": r"SORT_NONE\(",
    "EXCLUDE_FILE": r"EXCLUDE_FILE ?\(",
    "an archive member pattern": r"\*lib\w+\.a:\w",
    "a library named in a rule": r"lib\w+\.a \( \* \)",
    "COMMON": r"\*\(COMMON\)",
    "BYTE, SHORT, LONG, QUAD, SQUAD": r"BYTE\(.*SHORT\((.|\n)*LONG\((.|\n)*QUAD\((.|\n)*SQUAD\(",
    "FILL": r"FILL\(",
    "=FILL": r"} ?>\w+ =0x",
    "/DISCARD/": r"/DISCARD/",
    "__start_ of a section": r"__start_\w+ = \.",
    "ADDR": r"\bADDR\(",
    "LOADADDR": r"LOADADDR\(",
    "SIZEOF": r"SIZEOF\(",
    "ORIGIN and LENGTH": r"ORIGIN\(\w+\) \+ LENGTH\(",
    "DEFINED": r"DEFINED\(",
    "MAX": r"MAX\(",
    "MIN": r"MIN\(",
    "ABSOLUTE": r"ABSOLUTE\(",
    "an output section of no region": r"^    \.ARM\.exidx :\n    \{(.|\n)*?\n    \}\n",
}


class VendorScriptsTest(unittest.TestCase):
    def test_each_construct_firmware_relies_on_appears_in_one(self):
        texts = [text for script in VENDOR_SCRIPTS for text in script.files.values()]
        for construct, pattern in CONSTRUCTS.items():
            with self.subTest(construct):
                self.assertTrue(any(re.search(pattern, t, re.M) for t in texts), pattern)


if __name__ == "__main__":
    unittest.main()

"""The `ld` dialect's options that change what a link takes or where it puts it (-u,
--defsym, --wrap, --whole-archive, -Ttext, -Tdata and --section-start), each a link of the
same inputs by ld.qorm and by GNU ld on their i386 twins: the same sections at the same
addresses, the same global symbols with the same values, the same relocated bytes, and the
same archive members in the map.

Environment: QORM_ELF (the tool; ld.qorm is beside it)."""

import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
from build_id_sum import build_id_note, build_id_sum  # noqa: E402
from ld_dialect_test import EM_386, code_object, ld  # noqa: E402
from tool_test import Workspace, run  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402

GNU_LD = shutil.which("ld")
SCRIPT = "SECTIONS { .text 0x1000 : { *(.text*) } .data 0x2000 : { *(.data*) } }\n"

# Objects by name: {section: [symbols defined there]} and the names its first section refers
# to, one word each; an archive lists its members.
OBJECTS = {
    "main.o": ({b".text": [b"_start"]}, [b"helper"]),
    "calls.o": ({b".text.calls": [b"calls"]}, [b"malloc", b"__real_malloc"]),
    "helper.o": ({b".text.helper": [b"helper"]}, []),
    "malloc.o": ({b".text.malloc": [b"malloc"]}, []),
    "wrap.o": ({b".text.wrap": [b"__wrap_malloc"]}, [b"__real_malloc"]),
    "extra.o": ({b".text.extra": [b"extra"]}, []),
    "spare.o": ({b".text.spare": [b"spare"], b".data": [b"table"]}, []),
    "rom.o": ({b".text": [b"_start"], b".rom": [b"rom"]}, [b"rom"]),
    "again.o": ({b".text.again": [b"again"]}, [b"helper", b"spare", b"_start"]),
}
ARCHIVES = {"libx.a": ["helper.o", "malloc.o", "extra.o", "spare.o"]}
# The symbols of the inputs and of --defsym, which a link in the built-in layout is held to:
# GNU ld's defines more (_edata, _end...).
GIVEN = {
    name.decode()
    for sections, _ in OBJECTS.values()
    for names in sections.values()
    for name in names
} | {"base"}


def facts(path, sections=None):
    """The allocated sections {name: (address, size)} (of `sections` only, when given), the
    global symbols defined there {name: value} (GIVEN only, when given) and their bytes."""
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        placed = {
            s.name: s
            for s in elf.iter_sections()
            if s["sh_flags"] & 2 and s["sh_size"] and (sections is None or s.name in sections)
        }
        indexes = {elf.get_section_index(name): name for name in placed}
        symbols = {
            symbol.name: symbol["st_value"]
            for symbol in elf.get_section_by_name(".symtab").iter_symbols()
            if symbol["st_info"]["bind"] != "STB_LOCAL"
            and (symbol["st_shndx"] in indexes or symbol["st_shndx"] == "SHN_ABS")
        }
        if sections is not None:
            symbols = {name: value for name, value in symbols.items() if name in GIVEN}
        return (
            {name: (s["sh_addr"], s["sh_size"]) for name, s in placed.items()},
            symbols,
            {name: s.data() for name, s in placed.items()},
        )


def cross_references(text):
    """A cross reference table, from its title on, or None; without the line of the
    _GLOBAL_OFFSET_TABLE_ that GNU ld's i386 back end defines for the first input."""
    start = text.find("Cross Reference Table")
    if start < 0:
        return None
    lines = text[start:].splitlines()
    return [line for line in lines if not line.startswith("_GLOBAL_OFFSET_TABLE_ ")]


def members(map_path):
    """The lines of a map's archive members, in columns as written, sorted."""
    text = map_path.read_text()
    start = text.find("Archive member included")
    return sorted(text[start:].split("\n\n")[1].splitlines()) if start >= 0 else []


class LdOptionsAgainstLdTest(Workspace):
    def write_twins(self):
        """Each object and archive as Zelkon's, and as the i386 twin under gnu/."""
        (self.dir / "gnu").mkdir()
        for prefix, machine in (("", 0), ("gnu/", EM_386)):
            built = {}
            for name, (sections, refers_to) in OBJECTS.items():
                built[name] = code_object(sections, refers_to, machine=machine)
                self.file(prefix + name, built[name])
            for name, members in ARCHIVES.items():
                listed = [
                    (member.encode(), built[member], sum(OBJECTS[member][0].values(), []))
                    for member in members
                ]
                self.file(prefix + name, archive_writer.write(listed))
            self.file(prefix + "link.ld", SCRIPT)
            self.file(prefix + "extern.ld", SCRIPT + "EXTERN(extra spare)\n")

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_each_option_links_as_gnu_ld_links(self):
        self.write_twins()
        scripted = ["-T", "link.ld"]
        # (what it shows, the command line, the output sections compared: None for all)
        cases = [
            ("-u extracts a member", [*scripted, "-u", "extra", "main.o", "libx.a"], None),
            ("EXTERN extracts as -u does", ["-T", "extern.ld", "main.o", "libx.a"], None),
            (
                "--undefined is a --gc-sections root",
                [
                    *scripted,
                    "-e",
                    "_start",
                    "--gc-sections",
                    "--undefined=spare",
                    "main.o",
                    "libx.a",
                ],
                None,
            ),
            (
                "--defsym before the script's statements",
                [
                    *scripted,
                    "--defsym=base=0x1234",
                    "--defsym",
                    "after=_start+4",
                    "main.o",
                    "libx.a",
                ],
                None,
            ),
            (
                "--defsym in the built-in layout",
                ["--defsym=base=0x40+2*3", "main.o", "helper.o"],
                (),
            ),
            (
                "--wrap sends references to __wrap_ and __real_",
                [*scripted, "--wrap=malloc", "main.o", "calls.o", "wrap.o", "libx.a"],
                None,
            ),
            (
                "--wrap of a name defined in an object",
                [
                    *scripted,
                    "--wrap",
                    "malloc",
                    "main.o",
                    "calls.o",
                    "wrap.o",
                    "malloc.o",
                    "helper.o",
                ],
                None,
            ),
            (
                "--whole-archive includes every member",
                [*scripted, "main.o", "--whole-archive", "libx.a", "--no-whole-archive"],
                None,
            ),
            (
                "--no-whole-archive ends it",
                [*scripted, "--whole-archive", "main.o", "--no-whole-archive", "libx.a"],
                None,
            ),
            (
                "--cref lists each name's inputs",
                [*scripted, "--cref", "main.o", "again.o", "libx.a"],
                None,
            ),
            (
                "-Ttext and -Tdata over the script's addresses",
                [*scripted, "-Ttext=3000", "-Tdata", "0x5000", "main.o", "spare.o", "helper.o"],
                None,
            ),
            (
                "--section-start of an orphan",
                [*scripted, "--section-start=.rom=0x7000", "rom.o"],
                None,
            ),
            (
                "--build-id=0xHEX placed as an orphan note",
                [*scripted, "--build-id=0x12:ab-cd", "main.o", "helper.o"],
                None,
            ),
            (
                "--gc-sections keeps the note",
                [
                    *scripted,
                    "-e",
                    "_start",
                    "--gc-sections",
                    "--build-id=0xabcd",
                    "main.o",
                    "libx.a",
                ],
                None,
            ),
            (
                "--build-id=none writes no note",
                [*scripted, "--build-id=none", "main.o", "helper.o"],
                None,
            ),
            (
                "-Ttext and --section-start in the built-in layout",
                ["-Ttext", "4000", "--section-start", ".rom=9000", "rom.o", "helper.o"],
                {".text", ".rom"},
            ),
        ]
        for shown, args, sections in cases:
            with self.subTest(shown):
                status, _, err = ld(*args, "-o", "ours", "-Map", "map", cwd=self.dir)
                self.assertEqual((status, err), (0, []))
                gnu = [
                    "-m",
                    "elf_i386",
                    "-static",
                    "-nostdlib",
                    *args,
                    "-o",
                    "theirs",
                    "-Map",
                    "map",
                ]
                status, _, err = ld(*gnu, cwd=self.dir / "gnu", program=GNU_LD, shown="ld")
                self.assertEqual((status, err), (0, []))
                ours = facts(self.dir / "ours", sections)
                theirs = facts(self.dir / "gnu" / "theirs", sections)
                self.assertEqual(ours, theirs)
                ours_map, theirs_map = self.dir / "map", self.dir / "gnu" / "map"
                self.assertEqual(
                    cross_references(ours_map.read_text()),
                    cross_references(theirs_map.read_text()),
                )
                # The members the map says were included, and for what. GNU ld extracts in the
                # order of the archive's index, the link in the order of the references.
                self.assertEqual(members(self.dir / "map"), members(self.dir / "gnu" / "map"))

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_cref_without_a_map_prints_the_table(self):
        self.write_twins()
        args = ["--cref", "main.o", "again.o", "libx.a", "-o", "image"]
        status, ours, err = ld(*args, cwd=self.dir)
        self.assertEqual((status, err), (0, []))
        gnu = ["-m", "elf_i386", "-static", "-nostdlib", *args]
        status, theirs, err = ld(*gnu, cwd=self.dir / "gnu", program=GNU_LD, shown="ld")
        self.assertEqual(status, 0, err)
        # The table alone, after a blank line, as GNU ld prints it.
        self.assertTrue(ours.startswith(b"\nCross Reference Table\n"), ours)
        self.assertEqual(cross_references(ours.decode()), cross_references(theirs.decode()))

    def note_section(self, path):
        """The .note.gnu.build-id section's type, flags and alignment, and its note's header."""
        with open(path, "rb") as stream:
            section = ELFFile(stream).get_section_by_name(".note.gnu.build-id")
            if section is None:
                return None
            header = (section["sh_type"], section["sh_flags"], section["sh_addralign"])
        data = path.read_bytes()
        _, descriptor = build_id_note(data)
        return header, len(descriptor)

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_build_id_note_as_gnu_ld_writes_it(self):
        """Each style's note as GNU ld writes it, where it places it, the sums those of our own
        files (checked first on GNU ld's), and no note outside ELF."""
        self.write_twins()
        cases = [
            ([], "sha1", 20),
            (["--build-id=sha1"], "sha1", 20),
            (["--build-id=md5"], "md5", 16),
            (["--build-id=uuid"], None, 16),
            (["--build-id=0x0123456789"], None, 5),
        ]
        # A script that names the note puts it there, here after the code in `.text`.
        named = "SECTIONS { .text 0x1000 : { *(.text*) *(.note.gnu.build-id) } }\n"
        for prefix in ("", "gnu/"):
            self.file(prefix + "named.ld", named)
        for layout in (["-T", "link.ld"], ["-T", "named.ld"], []):
            for style, algorithm, size in cases:
                args = [*layout, *(style or ["--build-id"]), "main.o", "helper.o"]
                with self.subTest(args=args):
                    status, _, err = ld(*args, "-o", "ours", cwd=self.dir)
                    self.assertEqual((status, err), (0, []))
                    gnu = ["-m", "elf_i386", "-static", "-nostdlib", *args, "-o", "theirs"]
                    status, _, err = ld(*gnu, cwd=self.dir / "gnu", program=GNU_LD, shown="ld")
                    self.assertEqual((status, err), (0, []))
                    ours, theirs = self.dir / "ours", self.dir / "gnu" / "theirs"
                    expected = (("SHT_NOTE", 2, 4), size)  # allocated, aligned to 4
                    if "named.ld" not in layout:
                        self.assertEqual(self.note_section(ours), expected)
                        self.assertEqual(self.note_section(theirs), expected)
                    our_id = build_id_note(ours.read_bytes())[1]
                    if algorithm:
                        gnu_id = build_id_note(theirs.read_bytes())[1]
                        self.assertEqual(build_id_sum(theirs.read_bytes(), algorithm), gnu_id.hex())
                        self.assertEqual(build_id_sum(ours.read_bytes(), algorithm), our_id.hex())
                    if layout:
                        # Under the script, the same sections at the same addresses.
                        placed, _, _ = facts(ours)
                        self.assertEqual(placed, facts(theirs)[0])
                    else:
                        # Our built-in layout is not GNU ld's: the note comes first all the same.
                        with open(ours, "rb") as stream:
                            allocated = [
                                section.name
                                for section in ELFFile(stream).iter_sections()
                                if section["sh_flags"] & 2
                            ]
                        self.assertEqual(allocated[0], ".note.gnu.build-id")
                    if style == ["--build-id=0x0123456789"]:
                        self.assertEqual(our_id, bytes.fromhex("0123456789"))
        # Two uuid links differ; an image in another format holds no note, as GNU ld's.
        ids = set()
        for output in ("first", "second"):
            ld("--build-id=uuid", "main.o", "helper.o", "-o", output, cwd=self.dir)
            ids.add(build_id_note((self.dir / output).read_bytes())[1])
        self.assertEqual(len(ids), 2)
        for oformat in ("binary", "ihex", "srec"):
            with self.subTest(oformat=oformat):
                outputs = []
                for style in (["--build-id"], []):
                    command = ["-T", "link.ld", *style, "main.o", "helper.o", "-o", "image"]
                    command += ["--oformat", oformat]
                    self.assertEqual(ld(*command, cwd=self.dir)[0], 0)
                    outputs.append((self.dir / "image").read_bytes())
                self.assertEqual(outputs[0], outputs[1])

    def test_link_takes_the_same_options(self):
        """qorm-elf link's spellings link as ld.qorm's, which the test above holds to GNU ld's."""
        self.write_twins()
        inputs = ["main.o", "calls.o", "wrap.o", "libx.a"]
        options = ["-u", "extra", "--defsym=base=0x1234", "--wrap=malloc", "-Tdata=5000"]
        options.append("--build-id")
        ld_args = [*options, *inputs[:-1], "--whole-archive", "libx.a", "--no-whole-archive"]
        status, _, err = ld("-T", "link.ld", *ld_args, "-o", "by-ld", cwd=self.dir)
        self.assertEqual((status, err), (0, []))
        link_args = ["--undefined", "extra", "--defsym", "base=0x1234", "--wrap", "malloc"]
        # A bare --build-id takes no STYLE from the input after it.
        link_args += ["--section-start", ".data=5000", "--whole-archive", "libx.a", "--build-id"]
        link_args += inputs
        status, _, err = run(
            "link", "-T", "link.ld", *link_args, "-O", "elf", "-o", "by-link", cwd=self.dir
        )
        self.assertEqual((status, err), (0, []))
        self.assertEqual(facts(self.dir / "by-link"), facts(self.dir / "by-ld"))
        refused = [
            (["--whole-archive", "libnone.a"], "--whole-archive names no INPUT: libnone.a"),
            (["--defsym", "base"], "--defsym:1:1: expected SYMBOL=EXPRESSION, found 'base'"),
            (["--section-start", ".data"], 'invalid argument to option "--section-start"'),
            (["--section-start", ".data=0xZZ"], "invalid hex number `0xZZ'"),
            (["--wrap", ""], "--wrap: needs a symbol name"),
            (["--build-id=0xZZ"], "unrecognized --build-id style '0xZZ'"),
        ]
        for args, line in refused:
            with self.subTest(args=args):
                status, out, err = run(
                    "link", "-T", "link.ld", *args, *inputs, "-o", "no", cwd=self.dir
                )
                self.assertEqual((status, out), (2, b""))
                self.assertTrue(err and line in err[0], err)
                self.assertFalse((self.dir / "no").exists())


if __name__ == "__main__":
    unittest.main()

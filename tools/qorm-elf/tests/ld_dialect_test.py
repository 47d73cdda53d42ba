"""Runs the `ld` dialect, as `ld.qorm` (the link beside the tool) and as `qorm-elf ld`: GNU ld's
spellings of one link, options in order and the last of a repeated one winning, response files,
the options accepted and ignored, the refusals in GNU ld's words (against GNU ld itself where both
refuse), --print-gc-sections against GNU ld on i386 twins, and the version lines.

Environment: QORM_ELF (the tool; ld.qorm is beside it)."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
import gnu_map_reader  # noqa: E402
from elf_writer import ElfObject, Entry, Section, Symbol, write  # noqa: E402
from elf_writer import SHF_ALLOC, SHF_EXECINSTR, STB_LOCAL, STT_SECTION  # noqa: E402
from elf_writer import SHF_WRITE, SHN_COMMON, SHT_NOBITS, STT_OBJECT  # noqa: E402
from tool_test import TOOL, Workspace, run  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402

LD_QORM = str(Path(TOOL).parent / "ld.qorm")
GNU_LD = shutil.which("ld")
WORD, R_386_32, EM_386 = 4, 1, 3
CODE = SHF_ALLOC | SHF_EXECINSTR


def code_object(sections, refers_to=(), machine=0, empty=()):
    """An object of code sections {name: [symbols defined there]}; the first section holds a
    word for each name of `refers_to`, those named in `empty` no bytes. Written for Zelkon
    (machine 0, word code 4) or, with machine 3, as its i386 twin (R_386_32, REL: the same four
    bytes)."""
    names = list(sections)
    symbols = [Symbol(b"", name, 0, bind=STB_LOCAL, type=STT_SECTION) for name in names]
    for name, defined in sections.items():
        symbols += [Symbol(symbol, name, 0) for symbol in defined]
    first_reference = len(symbols) + 1
    symbols += [Symbol(name) for name in refers_to]
    code = WORD if machine == 0 else R_386_32
    entries = [Entry(4 * i, code, first_reference + i, 0) for i in range(len(refers_to))]

    def size(at, name):
        if name in empty:
            return 0
        return 4 * max(len(refers_to), 1) if at == 0 else 4

    built = [Section(name, bytes(size(i, name)), CODE, align=4) for i, name in enumerate(names)]
    relocations = {names[0]: entries} if entries else {}
    rela = machine == 0
    return write(ElfObject(built, symbols, relocations, rela=rela, machine=machine))


def ld(*args, cwd, program=LD_QORM, shown="ld.qorm"):
    """Exit status, standard output and standard error's lines, whose prefix (the program as
    run, as GNU ld writes it) reads `shown`."""
    done = subprocess.run([program, *map(str, args)], capture_output=True, cwd=cwd, check=False)
    lines = done.stderr.decode("utf-8", "replace").splitlines()
    prefix = program + ": "
    return (
        done.returncode,
        done.stdout,
        [shown + ": " + line[len(prefix) :] if line.startswith(prefix) else line for line in lines],
    )


class LdWorkspace(Workspace):
    def setUp(self):
        super().setUp()
        self.directory = self.dir / "lib"
        self.directory.mkdir()
        self.file("main.o", code_object({b".text": [b"_start"]}, [b"helper"]))
        member = code_object({b".text": [b"helper"]})
        self.file("lib/libutil.a", archive_writer.write([(b"util.o", member, [b"helper"])]))
        self.file("app.ld", "ENTRY(_start)\n")

    def ld(self, *args, program=LD_QORM):
        return ld(*args, cwd=self.dir, program=program)

    def linked(self, *args):
        status, out, err = self.ld(*args)
        self.assertEqual((status, out, err), (0, b"", []))


class LdSpellingTest(LdWorkspace):
    def test_every_spelling_links_the_same(self):
        reference = ["main.o", "-L", "lib", "-l", "util", "-T", "app.ld", "-e", "_start"]
        self.linked(*reference, "-o", "reference.elf")
        expected = (self.dir / "reference.elf").read_bytes()
        self.assertEqual(expected[:4], b"\x7fELF")
        spellings = [
            ["main.o", "-Llib", "-lutil", "-Tapp.ld", "-e_start", "-oout.elf"],
            ["main.o", "--library-path=lib", "--library=util", "--script=app.ld", "-o", "out.elf"],
            [
                "main.o",
                "--library-path",
                "lib",
                "--library",
                "util",
                "--entry",
                "_start",
                "--output",
                "out.elf",
                "--script",
                "app.ld",
            ],
            ["main.o", "-library-path=lib", "-l:libutil.a", "-entry=_start", "-output=out.elf"],
            ["--sysroot=" + str(self.dir), "main.o", "-L=/lib", "-lutil", "-o", "out.elf"],
            ["main.o", "-(", "-Llib", "-lutil", "-)", "-o", "out.elf"],
            ["main.o", "--start-group", "lib/libutil.a", "--end-group", "--output=out.elf"],
        ]
        for args in spellings:
            with self.subTest(args=args):
                self.linked(*args)
                self.assertEqual((self.dir / "out.elf").read_bytes(), expected)

    def test_the_last_of_a_repeated_option_wins(self):
        # Across response files too, with GNU ld's quoting.
        self.file("first.rsp", "main.o -L lib -lutil -o 'first out.elf' --oformat=ihex")
        self.file("second.rsp", '-o "second out.bin" --oformat binary\n')
        self.linked("@first.rsp", "@second.rsp")
        self.assertFalse((self.dir / "first out.elf").exists())
        self.assertFalse((self.dir / "second out.bin").read_bytes().startswith(b":"))
        self.linked("main.o", "lib/libutil.a", "-o", "", "-o", "named")
        self.assertTrue((self.dir / "named").exists())
        self.file("spare.o", code_object({b".text.spare": [b"spare"]}))
        linked = {}
        for name, gc in [
            ("x", ["--gc-sections", "--no-gc-sections"]),
            ("y", []),
            ("z", ["--no-gc-sections", "--gc-sections"]),
        ]:
            self.linked("main.o", "spare.o", "-Llib", "-lutil", *gc, "-o", name)
            linked[name] = (self.dir / name).read_bytes()
        self.assertEqual(linked["x"], linked["y"])
        self.assertNotEqual(linked["z"], linked["y"])

    def test_a_scripts_inputs_join_the_link_where_it_stands(self):
        self.file("first.o", code_object({b".text": [b"first"]}))
        self.file("last.o", code_object({b".text": [b"last"]}))
        self.file("early.ld", "INPUT(first.o)\n")
        self.file("late.ld", "INPUT(last.o)\n")
        cases = [
            (["-T", "early.ld", "main.o"], ["first.o", "main.o", "lib/libutil.a"]),
            (["main.o", "-Tearly.ld"], ["main.o", "first.o", "lib/libutil.a"]),
            (
                ["-T", "early.ld", "main.o", "--script=late.ld"],
                ["first.o", "main.o", "last.o", "lib/libutil.a"],
            ),
        ]
        for args, loaded in cases:
            with self.subTest(args=args):
                self.linked(*args, "lib/libutil.a", "-Map", "app.map", "-o", "app.elf")
                self.assertEqual(
                    gnu_map_reader.read((self.dir / "app.map").read_text())["loads"], loaded
                )

    def test_an_input_that_is_a_script_stands_for_its_files(self):
        self.linked("main.o", "-Llib", "-lutil", "-o", "reference.elf")
        scripts = {
            "libfoo.a": "/* GNU ld script */\nOUTPUT_FORMAT(elf32-little)\nGROUP ( libutil.a )\n",
            "libbar.a": "INPUT(-lfoo)\n",
            "libbad.a": "SECTIONS { .text : { *(.text) } }\n",
            "libmiss.a": "GROUP(libnothere.a)\n",
            "libloop.a": "INPUT(-lloop)\n",
            "broken.ld": "GROUP(libutil.a\n",
        }
        for name, text in scripts.items():
            self.file("lib/" + name, text)
        for library in ["-lfoo", "-lbar", "lib/libfoo.a"]:
            with self.subTest(library=library):
                self.linked("main.o", "-Llib", library, "-o", "out.elf")
                self.assertEqual(
                    (self.dir / "out.elf").read_bytes(), (self.dir / "reference.elf").read_bytes()
                )
        refused = [
            (
                "-lbad",
                "ld.qorm: lib/libbad.a: a linker script given as an input is taken with "
                "INPUT and GROUP only: give one with more with -T",
            ),
            (
                "-lmiss",
                "ld.qorm: lib/libmiss.a: cannot find libnothere.a: No such file or directory",
            ),
            ("-lloop", "ld.qorm: lib/libloop.a: linker scripts as inputs nested deeper than 16"),
            (
                "lib/broken.ld",
                "ld.qorm: lib/broken.ld:2:1: expected a file within GROUP(), found end of file",
            ),
        ]
        for library, line in refused:
            with self.subTest(library=library):
                status, out, err = self.ld("main.o", "-Llib", library, "-o", "refused.elf")
                self.assertEqual((status, out, err), (1, b"", [line]))
                self.assertFalse((self.dir / "refused.elf").exists())

    def test_a_out_is_the_default_output(self):
        self.linked("main.o", "lib/libutil.a")
        self.assertEqual((self.dir / "a.out").read_bytes()[:4], b"\x7fELF")

    def test_accepted_options_change_nothing(self):
        self.linked("main.o", "lib/libutil.a", "-o", "plain")
        ignored = [
            "-static",
            "-nostdlib",
            "-EL",
            "-N",
            "-n",
            "-O1",
            "-O",
            "2",
            "--no-relax",
            "--as-needed",
            "--no-as-needed",
            "--no-warn-rwx-segments",
            "--no-warn-execstack",
            "--sort-common",
            "--sort-common=descending",
            "--sort-section=name",
            "-Bstatic",
            "-z",
            "max-page-size=4096",
            "-z",
            "common-page-size=4096",
            "-znoexecstack",
            "-z",
            "norelro",
            "-m",
            "elf32zelkon",
            "-melf64zelkon",
            "--build-id=none",
            "--no-whole-archive",
            "--no-print-gc-sections",
        ]
        self.linked(*ignored, "main.o", "lib/libutil.a", "-o", "ignoring")
        self.assertEqual((self.dir / "ignoring").read_bytes(), (self.dir / "plain").read_bytes())
        status, _, err = self.ld("-z", "lazy", "main.o", "lib/libutil.a", "-o", "warned")
        self.assertEqual((status, err), (0, ["ld.qorm: warning: -z lazy ignored"]))


class LdRefusalTest(LdWorkspace):
    HELP = "ld.qorm: use the --help option for usage information"

    def test_refusals_exit_1_and_write_nothing(self):
        cases = [
            (["--frobnicate"], ["ld.qorm: unrecognized option '--frobnicate'", self.HELP]),
            (["-j"], ["ld.qorm: unrecognized option '-j'", self.HELP]),
            (
                ["--gc-sections=1"],
                ["ld.qorm: option '--gc-sections' doesn't allow an argument", self.HELP],
            ),
            (["-o"], ["ld.qorm: -o: missing argument", self.HELP]),
            (["--entry"], ["ld.qorm: --entry: missing argument", self.HELP]),
            (
                ["-plugin", "liblto_plugin.so"],
                ["ld.qorm: -plugin takes no LTO plugin: link the objects of a build without -flto"],
            ),
            (
                ["-plugin-opt=-pass-through=-lc"],
                [
                    "ld.qorm: -plugin-opt takes no LTO plugin: link the objects of a build without "
                    "-flto"
                ],
            ),
            (["-shared"], ["ld.qorm: -shared cannot be honoured: Zelkon images are static"]),
            (
                ["-pie"],
                ["ld.qorm: -pie cannot be honoured: Zelkon images are static, at fixed addresses"],
            ),
            (["-EB"], ["ld.qorm: -EB cannot be honoured: Zelkon images are little-endian"]),
            (["-r"], ["ld.qorm: -r is not taken: there are no relocatable links yet"]),
            (
                ["--defsym=x"],
                ["ld.qorm: --defsym:1:1: expected SYMBOL=EXPRESSION, found 'x'"],
            ),
            (
                ["--defsym", "x=1+"],
                ["ld.qorm: --defsym:1:5: expected an expression, found ';'"],
            ),
            (
                ["--defsym=x=1;ENTRY(y)"],
                [
                    "ld.qorm: --defsym:1:1: expected one symbol and one expression, found "
                    "'x=1;ENTRY(y)'"
                ],
            ),
            (["--wrap="], ["ld.qorm: --wrap needs a symbol name"]),
            (["-Ttext=0xZZ"], ["ld.qorm: invalid hex number `0xZZ'"]),
            (["-Tbss", ""], ["ld.qorm: invalid hex number `'"]),
            (
                ["--section-start=.rom"],
                ['ld.qorm: invalid argument to option "--section-start"'],
            ),
            (["--section-start", ".rom=12g"], ["ld.qorm: invalid hex number `12g'"]),
            (["--build-id=0xZZ"], ["ld.qorm: unrecognized --build-id style '0xZZ'"]),
            (["--build-id=frob"], ["ld.qorm: unrecognized --build-id style 'frob'"]),
            (["--build-id=0x"], ["ld.qorm: unrecognized --build-id style '0x'"]),
            (["--build-id=0x1-2"], ["ld.qorm: unrecognized --build-id style '0x1-2'"]),
            (
                ["--oformat", "elf32-i386"],
                [
                    "ld.qorm: cannot write format elf32-i386: binary, ihex, srec, elf32-little or "
                    "elf64-little"
                ],
            ),
            (["--orphan-handling=keep"], ["ld.qorm: unknown orphan handling: keep"]),
            (
                ["--sort-common=largest"],
                ["ld.qorm: invalid common section sorting option: largest"],
            ),
            (["-o", ""], ["ld.qorm: cannot open output file : No such file or directory"]),
            (
                ["-m", "elf_i386"],
                [
                    "ld.qorm: unrecognised emulation mode: elf_i386",
                    "ld.qorm: Supported emulations: elf32zelkon elf64zelkon",
                ],
            ),
            (["-lnosuch"], ["ld.qorm: cannot find -lnosuch: No such file or directory"]),
            (["nosuch.o"], ["ld.qorm: nosuch.o: No such file or directory"]),
            (["-o", "main.o"], ["ld.qorm: main.o: -o and INPUT name the same file"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                # An option missing its argument, and the last -o, end the command line.
                ends = lines[0].endswith(
                    ("missing argument", "name the same file", "No such file or directory")
                )
                last = [] if ends else ["-o", "image"]
                status, out, err = self.ld("main.o", "lib/libutil.a", *args, *last)
                self.assertEqual((status, out, err), (1, b"", lines))
                self.assertOnly("main.o", "lib", "app.ld")
        status, out, err = self.ld()
        self.assertEqual((status, out, err), (1, b"", ["ld.qorm: no input files"]))

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_gnu_ld_words_its_refusals_the_same(self):
        self.file("i386-main.o", code_object({b".text": [b"_start"]}, [b"helper"], machine=EM_386))
        cases = [
            [],
            ["--frobnicate"],
            ["-j"],
            ["main.o", "-Map"],
            ["main.o", "--entry"],
            ["main.o", "-lnosuch"],
            ["spare.o", "-o", "image"],
            ["main.o", "-o", ""],
            ["main.o", "--sort-common=largest"],
            ["main.o", "--section-start=.rom"],
            ["main.o", "-Ttext=0xZZ"],
        ]
        self.file("spare.o", code_object({b".text": [b"spare"]}))
        self.file("i386-spare.o", code_object({b".text": [b"spare"]}, machine=EM_386))
        for args in cases:
            with self.subTest(args=args):
                ours = self.ld(*args)
                # GNU ld links the i386 twin of main.o.
                args = ["i386-" + arg if arg.endswith(".o") else arg for arg in args]
                theirs = ld("-m", "elf_i386", *args, cwd=self.dir, program=GNU_LD, shown="ld")
                self.assertEqual(ours[0], theirs[0])
                # GNU ld places .text elsewhere: an address in the entry's warning is masked.
                renamed = [line.replace("ld.qorm: ", "ld: ", 1) for line in ours[2]]
                masked = [re.sub(r"to [0-9a-f]{8}$", "to ADDRESS", line) for line in theirs[2]]
                self.assertEqual(
                    [re.sub(r"to [0-9a-f]{8}$", "to ADDRESS", line) for line in renamed], masked
                )


class LdGcSectionsTest(Workspace):
    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_print_gc_sections_lists_what_gnu_ld_lists(self):
        objects = {
            "a.o": (
                {
                    b".text._start": [b"_start"],
                    b".text.unused": [b"unused"],
                    b".text.used": [b"used"],
                },
                [b"used"],
            ),
            # An empty section left out is named in the map alone.
            "b.o": ({b".text.far": [b"far"], b".text.lonely": [b"lonely"], b".text.void": []}, []),
        }
        empty = [b".text.void"]
        for name, (sections, refers_to) in objects.items():
            self.file(name, code_object(sections, refers_to, empty=empty))
            self.file("i386-" + name, code_object(sections, refers_to, EM_386, empty))
        status, _, err = ld(
            "--gc-sections", "--print-gc-sections", "a.o", "b.o", "-o", "ours", cwd=self.dir
        )
        self.assertEqual(status, 0, err)
        status, _, gnu = ld(
            "-m",
            "elf_i386",
            "--gc-sections",
            "--print-gc-sections",
            "i386-a.o",
            "i386-b.o",
            "-o",
            "theirs",
            cwd=self.dir,
            program=GNU_LD,
            shown="ld",
        )
        self.assertEqual(status, 0, gnu)
        ours = sorted(line.replace("ld.qorm: ", "") for line in err)
        theirs = sorted(line.replace("ld: ", "").replace("i386-", "") for line in gnu)
        self.assertEqual(ours, theirs)
        self.assertEqual(len(ours), 3, ours)

    def test_only_an_elf_output_is_collected_and_init_and_fini_stay(self):
        # GNU ld collects for an ELF output alone, and keeps what defines _init and _fini.
        sections = {b".text._start": [b"_start"], b".text.unused": [b"unused"]}
        self.file("a.o", code_object(sections))
        self.file("crti.o", code_object({b".init": [b"_init"], b".fini": [b"_fini"]}))
        for form in ("binary", "ihex", "srec"):
            with self.subTest(form=form):
                images = []
                for collect in ([], ["--gc-sections", "--print-gc-sections"]):
                    args = ["--oformat", form, *collect, "a.o", "crti.o", "-o", "image"]
                    status, _, err = ld(*args, cwd=self.dir)
                    self.assertEqual((status, err), (0, []))
                    images.append((self.dir / "image").read_bytes())
                self.assertEqual(images[0], images[1])
        status, _, err = ld(
            "--gc-sections", "--print-gc-sections", "a.o", "crti.o", "-o", "image", cwd=self.dir
        )
        self.assertEqual(
            (status, err), (0, ["ld.qorm: removing unused section '.text.unused' in file 'a.o'"])
        )


def commons_object(bss_size, commons, machine=0):
    """A .bss of `bss_size` bytes and the commons (name, size, alignment) in the order given."""
    bss = Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, type=SHT_NOBITS, size=bss_size)
    symbols = [Symbol(n, SHN_COMMON, a, type=STT_OBJECT, size=s) for n, s, a in commons]
    return write(ElfObject([bss], symbols, machine=machine))


class LdSortCommonTest(Workspace):
    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_commons_go_where_gnu_ld_puts_them_sorted_or_not(self):
        objects = {
            "a.o": (
                3,
                [
                    (b"zz", 4, 4),
                    (b"aa", 1, 1),
                    (b"mid", 6, 2),
                    (b"sixteen", 3, 16),
                    (b"wide", 64, 32),
                    (b"huge", 2, 64),
                ],
            ),
            "b.o": (5, [(b"yy", 2, 2), (b"bb", 8, 8), (b"aa", 4, 4)]),
        }
        for name, (size, commons) in objects.items():
            self.file(name, commons_object(size, commons))
            self.file("i386-" + name, commons_object(size, commons, machine=EM_386))
        self.file("bss.ld", "SECTIONS { . = 0x1000; .bss : { *(.bss) *(COMMON) } }\n")
        for sort in (
            [],
            ["--sort-common"],
            ["--sort-common=descending"],
            ["--sort-common=ascending"],
        ):
            with self.subTest(sort=sort):
                images, maps = {}, {}
                for program, prefix in ((LD_QORM, ""), (GNU_LD, "i386-")):
                    emulation = ["-m", "elf_i386"] if program == GNU_LD else []
                    args = [*emulation, "-T", "bss.ld", *sort, prefix + "a.o", prefix + "b.o"]
                    args += ["-Map", prefix + "map", "-o", prefix + "image"]
                    status, _, err = ld(*args, cwd=self.dir, program=program)
                    self.assertEqual(status, 0, err)
                    with open(self.dir / (prefix + "image"), "rb") as f:
                        table = ELFFile(f).get_section_by_name(".symtab")
                        images[program] = sorted(
                            (s["st_value"], s.name) for s in table.iter_symbols() if s.name
                        )
                    read = gnu_map_reader.read((self.dir / (prefix + "map")).read_text())
                    listed = [(n, size, f.removeprefix(prefix)) for n, size, f in read["commons"]]
                    sections = [
                        (address, size, f.removeprefix(prefix))
                        for _, name, address, size, f in read["inputs"]
                        if name == "COMMON"
                    ]
                    maps[program] = (listed, sections)
                self.assertEqual(images[LD_QORM], images[GNU_LD])
                # The map lists them in the walk's order, not as placed, and each input's
                # COMMON section once.
                self.assertEqual(maps[LD_QORM], maps[GNU_LD])

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_a_table_of_names_grown_past_its_first_size_walks_as_gnu_lds(self):
        # 3100 names fill bfd's 4051 buckets past 3/4, and share buckets; the names an object of
        # references gives first, in reverse, enter the table before the others.
        names = [b"g%04d" % i for i in range(3100)]
        commons = [(n, i % 7 + 1, 1 << (i % 4)) for i, n in enumerate(names)]
        for prefix, machine in (("", 0), ("i386-", EM_386)):
            refs = [Symbol(n) for n in reversed(names[::3])]
            self.file(prefix + "u.o", write(ElfObject([], refs, machine=machine)))
            self.file(prefix + "c.o", commons_object(0, commons, machine))
        self.file("bss.ld", "SECTIONS { . = 0x1000; .bss : { *(COMMON) } }\n")
        images = {}
        for program, prefix in ((LD_QORM, ""), (GNU_LD, "i386-")):
            emulation = ["-m", "elf_i386"] if program == GNU_LD else []
            args = [*emulation, "-T", "bss.ld", prefix + "u.o", prefix + "c.o"]
            status, _, err = ld(*args, "-o", prefix + "image", cwd=self.dir, program=program)
            self.assertEqual(status, 0, err)
            with open(self.dir / (prefix + "image"), "rb") as f:
                table = ELFFile(f).get_section_by_name(".symtab")
                images[program] = sorted(
                    (s["st_value"], s.name) for s in table.iter_symbols() if s.name
                )
        self.assertEqual(len(images[GNU_LD]), len(names))
        # The first difference only: a diff of two such lists takes minutes.
        pairs = zip(images[LD_QORM], images[GNU_LD])
        first = next(((ours, theirs) for ours, theirs in pairs if ours != theirs), None)
        self.assertEqual((len(images[LD_QORM]), first), (len(names), None))


class LdMapTest(Workspace):
    def write_inputs(self, machine, prefix=""):
        sections = {b".text._start": [b"_start"], b".text.unused": [b"unused"]}
        self.file(prefix + "a.o", code_object(sections, [b"helper", b"table"], machine=machine))
        helper = code_object({b".text.helper": [b"helper", b"helper_end"]}, machine=machine)
        table = code_object({b".text.vectors1": [b"table"]}, [b"helper"], machine=machine)
        spare = code_object({b".text.spare": [b"spare"]}, machine=machine)
        members = [
            (b"helper.o", helper, [b"helper"]),
            (b"a_rather_long_member_name.o", table, [b"table"]),
            (b"spare.o", spare, [b"spare"]),
        ]
        self.file(prefix + "libu.a", archive_writer.write(members))

    def test_the_map_reads_as_the_json_map_says(self):
        self.write_inputs(0)
        status, out, err = ld(
            "--gc-sections", "a.o", "libu.a", "-Map", "app.map", "-M", "-o", "app.elf", cwd=self.dir
        )
        self.assertEqual((status, err), (0, []))
        text = (self.dir / "app.map").read_text()
        self.assertEqual(out.decode(), text)
        status, _, err = run(
            "link",
            "--gc-sections",
            "a.o",
            "libu.a",
            "--base",
            0,
            "-O",
            "elf",
            "--map",
            "app.json",
            "-o",
            "same.elf",
            cwd=self.dir,
        )
        self.assertEqual((status, err), (0, []))
        placed = json.loads((self.dir / "app.json").read_text())
        read = gnu_map_reader.read(text)
        self.assertEqual(
            read["members"],
            [(m["member"], m["referenced_by"], m["symbol"]) for m in placed["extracted"]],
        )
        self.assertEqual(read["loads"], ["a.o", "libu.a"])
        self.assertEqual(read["regions"], [("*default*", 0, 0xFFFFFFFF, "")])
        self.assertEqual(
            read["sections"],
            {s["name"]: (s["address"], s["size"], s["load_address"]) for s in placed["sections"]},
        )
        self.assertEqual(
            read["inputs"],
            [
                (s["name"], i["name"], i["address"], i["size"], i["input"])
                for s in placed["sections"]
                for i in s["inputs"]
            ],
        )
        defined = {(s["name"], s["address"]) for s in placed["symbols"] if s["input"]}
        self.assertEqual({(name, address) for _, name, address in read["symbols"]}, defined)
        self.assertIn("a_rather_long_member_name.o)\n", text)

    @unittest.skipUnless(GNU_LD, "GNU ld (binutils) is not installed")
    def test_the_map_reads_as_gnu_lds_for_the_same_link(self):
        # The same inputs as i386 twins of the same names: the same members, input sections and
        # symbols, each symbol at the same offset in its output section, in the same columns;
        # GNU ld places .text elsewhere and adds empty sections of its own, left out here.
        self.write_inputs(0)
        gnu = self.dir / "gnu"
        gnu.mkdir()
        self.write_inputs(EM_386, "gnu/")
        status, _, err = ld("--gc-sections", "a.o", "libu.a", "-Map", "ours.map", cwd=self.dir)
        self.assertEqual((status, err), (0, []))
        status, _, err = ld(
            "-m",
            "elf_i386",
            "--gc-sections",
            "a.o",
            "libu.a",
            "-Map",
            "theirs.map",
            cwd=gnu,
            program=GNU_LD,
            shown="ld",
        )
        self.assertEqual((status, err), (0, []))
        ours_text = (self.dir / "ours.map").read_text()
        theirs_text = (gnu / "theirs.map").read_text()
        ours, theirs = gnu_map_reader.read(ours_text), gnu_map_reader.read(theirs_text)
        for key in ("members", "commons", "regions", "loads"):
            self.assertEqual(ours[key], theirs[key], key)

        def placed(read):
            starts = {name: address for name, (address, _, _) in read["sections"].items()}
            inputs = {(o, n, size, f) for o, n, _, size, f in read["inputs"] if size}
            symbols = {(o, n, a - starts[o]) for o, n, a in read["symbols"]}
            return inputs, symbols

        self.assertEqual(placed(ours), placed(theirs))

        def lines(text):
            """Every line of ours with its addresses masked, as a set."""
            return {re.sub(r"0x[0-9a-f]{8}\b", "0xADDRESS", line) for line in text.splitlines()}

        ours_lines = lines(ours_text) - {"OUTPUT(a.out elf32-little)"}
        self.assertEqual(ours_lines - lines(theirs_text), set())


class LdSymbolsTest(Workspace):
    def symbol_names(self, image):
        with open(self.dir / image, "rb") as stream:
            elf = ELFFile(stream)
            table = elf.get_section_by_name(".symtab")
            names = {symbol.name for symbol in table.iter_symbols()} - {""}
            return names, elf.get_section_by_name(".debug_info") is not None

    def test_s_x_and_x_leave_symbols_out(self):
        symbols = [
            Symbol(b".Ltmp", b".text", 0, bind=STB_LOCAL),
            Symbol(b"local_fn", b".text", 4, bind=STB_LOCAL),
            Symbol(b"_start", b".text", 0),
        ]
        sections = [
            Section(b".text", bytes(8), CODE, align=4),
            Section(b".debug_info", bytes(4), 0),
        ]
        self.file("a.o", write(ElfObject(sections, symbols)))
        cases = [
            ([], {".Ltmp", "local_fn", "_start"}, True),
            (["-X"], {"local_fn", "_start"}, True),
            (["--discard-locals"], {"local_fn", "_start"}, True),
            (["-x"], {"_start"}, True),
            (["-X", "--discard-all"], {"_start"}, True),
            (["-s"], set(), False),
            (["--strip-all", "-X"], set(), False),
            (["-S"], {".Ltmp", "local_fn", "_start"}, False),
        ]
        for args, names, debug in cases:
            with self.subTest(args=args):
                status, _, err = ld("a.o", *args, "-o", "image", cwd=self.dir)
                self.assertEqual((status, err), (0, []))
                self.assertEqual(self.symbol_names("image"), (names, debug))


class LdEntryPointTest(LdWorkspace):
    def test_installed_beside_qorm_elf(self):
        build = os.environ.get("QORM_ELF_INSTALLED_BUILD", "")
        if not build:
            self.skipTest("the build installs nothing (QORM_ELF_INSTALL is off)")
        prefix = self.dir / "prefix"
        subprocess.run(
            [os.environ["QORM_ELF_CMAKE"], "--install", build, "--prefix", prefix],
            capture_output=True,
            check=True,
        )
        installed = prefix / "bin" / "ld.qorm"
        self.assertEqual(os.readlink(installed), "qorm-elf")
        status, out, _ = ld("-v", cwd=self.dir, program=str(installed))
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b" (compatible with GNU ld)\n"), out)

    def test_the_dialect_is_chosen_by_the_programs_name(self):
        cross = self.dir / "zelkon-none-elf-ld.qorm"
        cross.symlink_to(TOOL)
        version = b"qorm-elf "
        for program, args in [(LD_QORM, []), (str(cross), []), (TOOL, ["ld"])]:
            with self.subTest(program=program):
                status, out, err = self.ld(*args, "--version", program=program)
                self.assertEqual((status, err), (0, []))
                first = out.split(b"\n")[0]
                self.assertTrue(first.startswith(version), first)
                self.assertTrue(first.endswith(b" (compatible with GNU ld)"), first)
                status, out, _ = self.ld(*args, "-v", program=program)
                self.assertEqual((status, out), (0, first + b"\n"))
        status, out, _ = self.ld("-V")
        self.assertEqual(
            out.split(b"\n")[1:],
            [b"  Supported emulations:", b"   elf32zelkon", b"   elf64zelkon", b""],
        )
        status, out, _ = self.ld("--help")
        self.assertEqual(status, 0)
        for option in [b"--gc-sections", b"-T VALUE", b"--oformat=VALUE", b"--start-group"]:
            self.assertIn(b"  " + option + b" ", out)
        # -v before a link prints its line and links, as GNU ld does under a compiler's -v.
        status, out, err = self.ld("-v", "main.o", "lib/libutil.a", "-o", "image")
        self.assertEqual((status, err), (0, []))
        self.assertTrue((self.dir / "image").exists())
        self.assertEqual(os.path.basename(LD_QORM), "ld.qorm")


if __name__ == "__main__":
    unittest.main()

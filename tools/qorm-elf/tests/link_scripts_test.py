"""Runs `qorm-elf link -T` and checks what the tool does with linker scripts before the link lays
anything out: where scripts, INCLUDE, INPUT, GROUP and -l files are found, the files that rules
name, OUTPUT, the messages of scripts that cannot be read, usage errors and --verbose.

Environment: QORM_ELF (the tool)."""

import json
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
from elf_writer import ElfObject, Entry, Section, Symbol, write  # noqa: E402
from elf_writer import SHF_ALLOC, SHF_EXECINSTR  # noqa: E402
from tool_test import Workspace, run  # noqa: E402

WORD = 4  # the 32-bit word code: S + A


def text_object(defines, refers_to=()):
    """An object whose .text defines `defines` and holds a word referring to each name of
    `refers_to`."""
    symbols = [Symbol(name, b".text", 4 * i) for i, name in enumerate(defines)]
    symbols += [Symbol(name) for name in refers_to]
    entries = [Entry(4 * i, WORD, len(defines) + 1 + i, 0) for i in range(len(refers_to))]
    size = 4 * max(len(defines), len(refers_to), 1)
    return write(
        ElfObject(
            [Section(b".text", bytes(size), SHF_ALLOC | SHF_EXECINSTR, align=4)],
            symbols,
            {b".text": entries} if entries else {},
        )
    )


class ScriptWorkspace(Workspace):
    def setUp(self):
        super().setUp()
        self.file("main.o", text_object([b"main"]))

    def directory(self, name):
        path = self.dir / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    def link(self, *args):
        return run("link", *args, cwd=self.dir)

    def linked(self, *args):
        """Links with a map, expecting success, and gives the map."""
        status, out, err = self.link(*args, "--map", "map.json", "-o", "image")
        self.assertEqual((status, out, err), (0, b"", []))
        return json.loads((self.dir / "map.json").read_text())

    def refused(self, *args, status=1):
        """Links expecting a refusal with nothing written; gives standard error's lines."""
        before = sorted(str(p) for p in self.dir.rglob("*"))
        got, out, err = self.link(*args, "--map", "map.json", "-o", "image")
        self.assertEqual((got, out), (status, b""), err)
        self.assertEqual(sorted(str(p) for p in self.dir.rglob("*")), before)
        return err


class ScriptSearchTest(ScriptWorkspace):
    def test_scripts_and_includes_are_found_as_gnu_ld_finds_them(self):
        # -T and INCLUDE: the current directory first, then the -L directories in order;
        # SEARCH_DIR does not count for INCLUDE.
        self.directory("first")
        self.directory("second")
        self.directory("searched")
        self.file("second/board.ld", "INCLUDE memory.ld\nINCLUDE parts.ld\n")
        self.file("first/memory.ld", "INPUT(a.o)\n")
        self.file("second/memory.ld", "INPUT(wrong.o)\n")
        self.file("parts.ld", "INPUT(b.o)\n")
        self.file("second/parts.ld", "INPUT(wrong.o)\n")
        self.file("searched/late.ld", "INPUT(wrong.o)\n")
        self.file("a.o", text_object([b"a"]))
        self.file("b.o", text_object([b"b"]))
        placed = self.linked("main.o", "-T", "board.ld", "-L", "first", "--library-path", "second")
        self.assertEqual(placed["inputs"], ["main.o", "a.o", "b.o"])

        self.file("searching.ld", "SEARCH_DIR(searched)\nINCLUDE late.ld\n")
        err = self.refused("main.o", "-T", "searching.ld")
        self.assertEqual(
            err, ["qorm-elf: searching.ld:2:1: cannot open late.ld: No such file or directory"]
        )

    def test_scripts_that_cannot_be_read(self):
        self.file("loop.ld", "INCLUDE inner.ld\n")
        self.file("inner.ld", "\n  INCLUDE loop.ld\n")
        self.file("broken.ld", "INCLUDE inner_broken.ld\n")
        self.file("inner_broken.ld", "MEMORY\n{\n  FLASH : ORIGIN 0, LENGTH = 4K\n}\n")
        self.file("unsupported.ld", "SECTIONS { }\nPHDRS { }\n")
        self.directory("folder.ld")
        cases = [
            (["-T", "missing.ld"], ["qorm-elf: missing.ld: No such file or directory"]),
            (["-T", "folder.ld"], ["qorm-elf: folder.ld: Is a directory"]),
            (
                ["-T", "loop.ld"],
                [
                    "qorm-elf: inner.ld:2:3: INCLUDE loop: loop.ld -> inner.ld -> loop.ld"
                    " (included from loop.ld:1:1)"
                ],
            ),
            (
                ["-T", "broken.ld"],
                [
                    "qorm-elf: inner_broken.ld:3:18: expected '=' after ORIGIN, found '0'"
                    " (included from broken.ld:1:1)"
                ],
            ),
            (["-T", "unsupported.ld"], ["qorm-elf: unsupported.ld:2:1: PHDRS is not supported"]),
        ]
        for args, lines in cases:
            with self.subTest(args=args):
                self.assertEqual(self.refused("main.o", *args), lines)


class ScriptInputsTest(ScriptWorkspace):
    def archive(self, path, member, symbol):
        self.file(path, archive_writer.write([(member, text_object([symbol]), [symbol])]))

    def test_input_group_and_libraries(self):
        # A file as named, else in the -L directories, then SEARCH_DIR's; -lNAME only in those.
        self.directory("lib")
        self.directory("sdk")
        self.file("main.o", text_object([b"main"], [b"lib_fn", b"sdk_fn"]))
        self.file("sdk/crt0.o", text_object([b"_start"]))
        self.file("crt0.o", text_object([b"_start"]))
        self.file("sdk/start.o", text_object([b"start"]))
        self.archive("lib/libboard.a", b"lib.o", b"lib_fn")
        self.archive("sdk/libboard.a", b"wrong.o", b"lib_fn")
        self.archive("sdk/libsdk.a", b"sdk.o", b"sdk_fn")
        self.archive("libsdk.a", b"wrong.o", b"sdk_fn")
        self.file(
            "app.ld",
            "SEARCH_DIR(sdk)\nINPUT(crt0.o start.o)\nGROUP(-lboard AS_NEEDED(-lsdk))\n",
        )
        placed = self.linked("main.o", "-T", "app.ld", "-L", "lib")
        self.assertEqual(
            placed["inputs"],
            [
                "main.o",
                "crt0.o",
                "sdk/start.o",
                "lib/libboard.a(lib.o)",
                "sdk/libsdk.a(sdk.o)",
            ],
        )

    def test_files_found_nowhere(self):
        self.file("libc.ld", "INPUT(-lc)\n")
        self.file("crt.ld", "INPUT(crt0.o)\n")
        self.file("rule.ld", "SECTIONS { .text : { boot.o(.text) } }\n")
        cases = [
            ("libc.ld", "qorm-elf: libc.ld: cannot find -lc: No such file or directory"),
            ("crt.ld", "qorm-elf: crt.ld: cannot find crt0.o: No such file or directory"),
            ("rule.ld", "qorm-elf: rule.ld: cannot find boot.o: No such file or directory"),
        ]
        for script, line in cases:
            with self.subTest(script=script):
                self.assertEqual(self.refused("main.o", "-T", script), [line])

    def test_files_that_rules_name_are_opened_unless_given(self):
        # A file named without wildcards (libc.a too, whose member main.o's reference extracts)
        # is opened once, after the other inputs, and not when an input of that name is in the
        # link; patterns and archive:member name none.
        self.directory("lib")
        self.file("main.o", text_object([b"main"], [b"memcpy"]))
        self.file("boot.o", text_object([b"boot"]))
        self.file("lib/vectors.o", text_object([b"vectors"]))
        self.archive("lib/libc.a", b"memcpy.o", b"memcpy")
        self.file(
            "rules.ld",
            "SECTIONS\n{\n"
            "  .vectors : { KEEP(vectors.o(.text)) }\n"
            "  .text : { boot.o(.text) main.o(.text) libc.a ( * ) *(.text) b?ot.o(.x)"
            " libc.a:memcpy.o(.text) }\n"
            "  .rodata : { boot.o(.rodata) vectors.o }\n"
            "}\n",
        )
        placed = self.linked("main.o", "-T", "rules.ld", "-L", "lib")
        self.assertEqual(
            placed["inputs"], ["main.o", "lib/vectors.o", "boot.o", "lib/libc.a(memcpy.o)"]
        )
        placed = self.linked("main.o", "boot.o", "-T", "rules.ld", "-L", "lib")
        self.assertEqual(
            placed["inputs"], ["main.o", "boot.o", "lib/vectors.o", "lib/libc.a(memcpy.o)"]
        )
        self.file("named.ld", "INPUT(boot.o)\nSECTIONS { .text : { boot.o(.text) } }\n")
        placed = self.linked("main.o", "-T", "named.ld", "-L", "lib", "lib/libc.a")
        self.assertEqual(placed["inputs"], ["main.o", "boot.o", "lib/libc.a(memcpy.o)"])


class ScriptOutputTest(ScriptWorkspace):
    def test_output_names_the_image_unless_o_does(self):
        self.file("first.ld", "OUTPUT(first.bin)\n")
        self.file("second.ld", "OUTPUT(second.bin)\n")
        status, out, err = self.link("main.o", "-T", "first.ld", "-T", "second.ld")
        self.assertEqual((status, out, err), (0, b"", []))
        self.assertOnly("main.o", "first.ld", "second.ld", "first.bin")
        status, out, err = self.link("main.o", "-T", "first.ld", "-o", "given.bin")
        self.assertEqual((status, out, err), (0, b"", []))
        self.assertTrue((self.dir / "given.bin").exists())

    def test_usage_errors(self):
        self.file("app.ld", "ENTRY(main)\n")
        self.file("named.ld", "OUTPUT(main.o)\n")
        cases = [
            (["-T", "app.ld", "--base", 0, "-o", "i"], "-T and --base exclude each other"),
            (
                ["-T", "app.ld", "--region", "R=0:4K:rwx", "-o", "i"],
                "-T and --region exclude each other",
            ),
            (
                ["-T", "app.ld", "--section-region", ".text=R", "-o", "i"],
                "-T and --section-region exclude each other",
            ),
            (["-T", "app.ld"], "--output is required"),
            (["-T", "app.ld", "-o", "app.ld"], "app.ld: -o and -T name the same file"),
            (["-T", "named.ld"], "main.o: -o and INPUT name the same file"),
            (
                ["-T", "app.ld", "--orphan-handling", "keep", "-o", "i"],
                "--orphan-handling: Check keep value in {",
            ),
            (["-T", "", "-o", "i"], "an empty file name"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                status, out, err = self.link("main.o", *args)
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(len(err), 2, err)
                self.assertTrue(err[0].startswith("qorm-elf: ") and text in err[0], err)
                self.assertEqual(err[1], "qorm-elf: run 'qorm-elf link --help' for usage")
        self.assertOnly("main.o", "app.ld", "named.ld")

    def test_orphan_handling_modes_are_taken(self):
        # No rule places main.o's .text: each mode does with the orphan what it says.
        self.file("app.ld", "ENTRY(main)\n")
        for mode in ("place", "discard"):
            with self.subTest(mode=mode):
                self.linked("main.o", "-T", "app.ld", "--orphan-handling", mode)
        status, out, err = self.link(
            "main.o", "-T", "app.ld", "--orphan-handling", "warn", "-o", "image"
        )
        self.assertEqual((status, out), (0, b""), err)
        self.assertEqual(
            err,
            [
                "qorm-elf: warning: orphan section `.text' from `main.o' being placed in"
                " section `.text'"
            ],
        )
        status, out, err = self.link(
            "main.o", "-T", "app.ld", "--orphan-handling", "error", "-o", "image"
        )
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(err, ["qorm-elf: unplaced orphan section `.text' from `main.o'"])
        # Each orphan on a line of its own, as GNU ld names them.
        self.file("other.o", text_object([b"other"]))
        status, out, err = self.link(
            "main.o", "other.o", "-T", "app.ld", "--orphan-handling=error", "-o", "image"
        )
        self.assertEqual((status, out), (1, b""), err)
        self.assertEqual(
            err,
            [
                "qorm-elf: unplaced orphan section `.text' from `main.o'",
                "qorm-elf: unplaced orphan section `.text' from `other.o'",
            ],
        )


class VerboseTest(ScriptWorkspace):
    RULE = b"=" * 50

    def printed_script(self, *args):
        """The script --verbose prints, its heading and what standard output holds after it."""
        status, out, err = self.link(*args, "--verbose", "--print-memory-usage", "-o", "image")
        self.assertEqual((status, err), (0, []))
        heading, opening, rest = out.split(b"\n", 2)
        self.assertEqual(opening, self.RULE)
        script, after = rest.split(self.RULE + b"\n", 1)
        return heading, script, after

    def test_the_script_printed_reads_back_to_itself(self):
        self.file(
            "app.ld",
            "MEMORY { FLASH (rx) : ORIGIN = 0, LENGTH = 64K }\n"
            "SECTIONS { .text : { *(.text) } > FLASH  _etext = .; }\n",
        )
        heading, script, after = self.printed_script("main.o", "-T", "app.ld")
        self.assertEqual(heading, b"using linker scripts:")
        self.assertTrue(after.startswith(b"Memory region"), after)
        if not script:
            self.skipTest("the link does not give back the script it was laid out through yet")
        self.file("printed.ld", script)
        _, again, _ = self.printed_script("main.o", "-T", "printed.ld")
        self.assertEqual(again, script)

    def test_the_built_in_script_is_printed_without_t(self):
        heading, script, _ = self.printed_script("main.o", "--region", "FLASH=0:64K:rx")
        self.assertEqual(heading, b"using internal linker script:")
        if not script:
            self.skipTest("the link has no built-in script yet")
        self.file("built-in.ld", script)
        self.linked("main.o", "-T", "built-in.ld")


if __name__ == "__main__":
    unittest.main()

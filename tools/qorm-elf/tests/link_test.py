"""Runs `qorm-elf link` on objects and archives written here and checks the image against values
computed from the objects and the map's addresses, the map itself, the diagnostics of a refused
link, response files and usage errors.

Environment: QORM_ELF (the tool)."""

import json
import shutil
import struct
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
from elf_writer import (  # noqa: E402
    ElfObject,
    Entry,
    Section,
    Symbol,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,
    SHF_MERGE,
    SHF_STRINGS,
    SHF_WRITE,
    SHN_COMMON,
    SHT_NOBITS,
    SHT_PROGBITS,
    STB_LOCAL,
    STB_WEAK,
    STT_FUNC,
    STT_OBJECT,
    STT_SECTION,
)
from tool_test import Workspace, run  # noqa: E402

WORD = 4  # the 32-bit word code: S + A
BASE = 0x8000
CODE = SHF_ALLOC | SHF_EXECINSTR
DATA = SHF_ALLOC | SHF_WRITE
OBJCOPY = shutil.which("objcopy")


def code(data, name=b".text", align=4):
    return Section(name, bytes(data), CODE, align=align)


def obj(sections, symbols, relocations=None):
    return write(ElfObject(sections, symbols, relocations or {}))


def word_at(image, offset):
    return struct.unpack_from("<I", image, offset)[0]


class LinkWorkspace(Workspace):
    def link(self, *args):
        """Runs `qorm-elf link ARGS` in the test's directory, so that names stay short."""
        return run("link", *args, cwd=self.dir)

    def linked(self, *args):
        """Links with a map and gives the image and the map."""
        status, out, err = self.link(*args, "--map", "map.json", "-o", "image")
        self.assertEqual((status, out, err), (0, b"", []))
        return (self.dir / "image").read_bytes(), json.loads((self.dir / "map.json").read_text())

    def refused_link(self, *args, status=1):
        """Links expecting a refusal: nothing is written, nothing printed on standard output."""
        before = sorted(p.name for p in self.dir.iterdir())
        got, out, err = self.link(*args, "--map", "map.json", "-o", "image")
        self.assertEqual((got, out), (status, b""), err)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), before)
        return err


def program(workspace):
    """main.o and util.o, and libz.a with three members: lib1.o, which main.o's reference to
    lib_fn extracts and which refers to lib_data, lib2.o, which that extracts, and spare.o, which
    nothing needs. Gives the objects by name, as written."""
    objects = {
        "main.o": (
            [
                code(bytes(12)),
                Section(b".data", bytes(4), DATA, align=4),
                Section(b".comment", bytes(4), 0),
            ],
            [
                Symbol(b".text", b".text", 0, STB_LOCAL, STT_SECTION),
                Symbol(b"main", b".text", 0, type=STT_FUNC),
                Symbol(b"helper"),
                Symbol(b"lib_fn"),
                Symbol(b"buf", SHN_COMMON, 8, type=STT_OBJECT, size=16),
                Symbol(b"hook", bind=STB_WEAK),
            ],
            {
                b".text": [
                    Entry(0, WORD, 3, 0),
                    Entry(4, WORD, 4, 2),
                    Entry(8, WORD, 6, 0),
                ],
                b".data": [Entry(0, WORD, 5, 4)],
                b".comment": [Entry(0, WORD, 2, 0)],
            },
        ),
        "util.o": (
            [code(b"\x11" * 6, align=2), Section(b".rodata", b"ro", SHF_ALLOC, align=1)],
            [
                Symbol(b"helper", b".text", 2, type=STT_FUNC),
                Symbol(b"buf", SHN_COMMON, 4, type=STT_OBJECT, size=32),
            ],
        ),
        "lib1.o": (
            [code(bytes(8), align=8)],
            [Symbol(b"lib_fn", b".text", 4, type=STT_FUNC), Symbol(b"lib_data")],
            {b".text": [Entry(0, WORD, 2, 1)]},
        ),
        "lib2.o": (
            [Section(b".rodata", b"\x22" * 5, SHF_ALLOC, align=4)],
            [Symbol(b"lib_data", b".rodata", 1, type=STT_OBJECT)],
        ),
        "spare.o": ([code(bytes(4))], [Symbol(b"spare", b".text", 0, type=STT_FUNC)]),
    }
    written = {name: obj(*parts) for name, parts in objects.items()}
    for name in ("main.o", "util.o"):
        workspace.file(name, written[name])
    workspace.file(
        "libz.a",
        archive_writer.write(
            [
                (b"lib1.o", written["lib1.o"], [b"lib_fn"]),
                (b"lib2.o", written["lib2.o"], [b"lib_data"]),
                (b"spare.o", written["spare.o"], [b"spare"]),
            ]
        ),
    )
    return objects


class LinkTest(LinkWorkspace):
    def test_objects_and_an_archive(self):
        objects = program(self)
        # The archive first: it is searched again whatever its place on the command line.
        image, placed = self.linked("libz.a", "main.o", "util.o", "--base", hex(BASE))

        self.assertEqual(placed["image_base"], BASE)
        # The binary ends with the last section that has bytes; .bss is not in the file.
        data = [s for s in placed["sections"] if s["type"] != SHT_NOBITS]
        self.assertEqual(BASE + len(image), max(s["address"] + s["size"] for s in data))
        self.assertEqual(placed["inputs"], ["main.o", "util.o", "libz.a(lib1.o)", "libz.a(lib2.o)"])
        self.assertEqual(
            placed["extracted"],
            [
                {"member": "libz.a(lib1.o)", "symbol": "lib_fn", "referenced_by": "main.o"},
                {
                    "member": "libz.a(lib2.o)",
                    "symbol": "lib_data",
                    "referenced_by": "libz.a(lib1.o)",
                },
            ],
        )
        self.assertEqual(placed["dropped"], [])
        self.assertEqual(placed["skipped"], ["main.o: .rela.comment"])

        # Read-only data, code, writable data, then zeros; inputs in link order, each aligned.
        sections = {s["name"]: s for s in placed["sections"]}
        self.assertEqual(list(sections), [".rodata", ".text", ".data", ".bss"])
        expected_inputs = {
            ".rodata": [("util.o", ".rodata", 2), ("libz.a(lib2.o)", ".rodata", 5)],
            ".text": [
                ("main.o", ".text", 12),
                ("util.o", ".text", 6),
                ("libz.a(lib1.o)", ".text", 8),
            ],
            ".data": [("main.o", ".data", 4)],
        }
        where = {}  # (input, section) -> address
        end = BASE
        for section in placed["sections"]:
            self.assertEqual(section["address"] % section["alignment"], 0)
            self.assertGreaterEqual(section["address"], end)
            end = section["address"] + section["size"]
            if section["name"] in expected_inputs:
                self.assertEqual(
                    [(i["input"], i["name"], i["size"]) for i in section["inputs"]],
                    expected_inputs[section["name"]],
                )
            previous = section["address"]
            for piece in section["inputs"]:
                self.assertGreaterEqual(piece["address"], previous)
                previous = piece["address"] + piece["size"]
                where[piece["input"], piece["name"]] = piece["address"]
        self.assertEqual(end, BASE + placed["size"])
        self.assertEqual(sections[".text"]["alignment"], 8)
        self.assertEqual(where["libz.a(lib1.o)", ".text"] % 8, 0)
        self.assertEqual(sections[".text"]["type"], SHT_PROGBITS)
        self.assertEqual(sections[".text"]["flags"], CODE)
        self.assertEqual(sections[".data"]["flags"], DATA)
        self.assertEqual(sections[".bss"]["type"], SHT_NOBITS)

        # Each global where its definition landed; the largest common symbol, at its largest
        # alignment; the weak reference nothing defines at 0.
        symbols = {s["name"]: s for s in placed["symbols"]}
        helper = where["util.o", ".text"] + 2
        lib_fn = where["libz.a(lib1.o)", ".text"] + 4
        lib_data = where["libz.a(lib2.o)", ".rodata"] + 1
        main = where["main.o", ".text"]
        self.assertEqual(
            {name: symbols[name] for name in ("main", "helper", "lib_fn", "lib_data", "hook")},
            {
                "main": {
                    "name": "main",
                    "binding": "global",
                    "address": main,
                    "input": "main.o",
                    "common": False,
                },
                "helper": {
                    "name": "helper",
                    "binding": "global",
                    "address": helper,
                    "input": "util.o",
                    "common": False,
                },
                "lib_fn": {
                    "name": "lib_fn",
                    "binding": "global",
                    "address": lib_fn,
                    "input": "libz.a(lib1.o)",
                    "common": False,
                },
                "lib_data": {
                    "name": "lib_data",
                    "binding": "global",
                    "address": lib_data,
                    "input": "libz.a(lib2.o)",
                    "common": False,
                },
                "hook": {
                    "name": "hook",
                    "binding": "weak",
                    "address": 0,
                    "input": None,
                    "common": False,
                },
            },
        )
        self.assertNotIn("spare", symbols)
        buf = symbols["buf"]
        self.assertTrue(buf["common"])
        self.assertEqual([i["size"] for i in sections[".bss"]["inputs"]], [32])
        self.assertEqual(sections[".bss"]["alignment"], 8)
        self.assertEqual(buf["address"], sections[".bss"]["inputs"][0]["address"])
        self.assertEqual(buf["address"] % 8, 0)

        # The image: every input section's bytes where it landed, the fields S + A.
        expected = bytearray(placed["size"])
        for (name, section), address in where.items():
            member = name.removeprefix("libz.a(").removesuffix(")")
            for s in objects[member][0] if member in objects else []:
                if s.name.decode() == section and s.type != SHT_NOBITS:
                    expected[address - BASE : address - BASE + len(s.data)] = s.data
        for at, value in [
            (main, helper),
            (main + 4, lib_fn + 2),
            (main + 8, 0),
            (where["main.o", ".data"], buf["address"] + 4),
            (where["libz.a(lib1.o)", ".text"], lib_data + 1),
        ]:
            expected[at - BASE : at - BASE + 4] = value.to_bytes(4, "little")
        self.assertEqual(image, bytes(expected[: len(image)]))
        self.assertEqual(expected[len(image) :], bytes(placed["size"] - len(image)))
        self.assertEqual(word_at(image, main - BASE), helper)  # the bytes, not only the copy

    def test_the_same_link_gives_the_same_bytes(self):
        program(self)
        first = self.linked("main.o", "util.o", "libz.a", "--base", hex(BASE))
        second = self.linked("main.o", "util.o", "libz.a", "--base", hex(BASE))
        self.assertEqual(first, second)

    def test_symbols_file_resolves_what_the_inputs_leave(self):
        self.file(
            "main.o",
            obj([code(bytes(4))], [Symbol(b"uart_base")], {b".text": [Entry(0, WORD, 1, 0x10)]}),
        )
        self.file("symbols.json", '{"uart_base": "0x40001000"}')
        image, placed = self.linked("main.o", "--base", 0, "--symbols", "symbols.json")
        self.assertEqual(word_at(image, 0), 0x40001010)
        self.assertEqual(
            placed["symbols"],
            [
                {
                    "name": "uart_base",
                    "binding": "global",
                    "address": 0x40001000,
                    "input": None,
                    "common": False,
                }
            ],
        )


class TimeTraceTest(LinkWorkspace):
    """--time-trace writes the run's phases as Chrome trace events, in order, one after another."""

    LINKED = ["resolve symbols", "lay out", "symbol values", "plan relocations"]
    LINKED += ["apply relocations", "format image"]

    def traced(self, *args):
        status, out, err = run(*args, "--time-trace", "trace.json", cwd=self.dir)
        self.assertEqual((status, err), (0, []))
        trace = json.loads((self.dir / "trace.json").read_text())
        events = trace["traceEvents"]
        self.assertEqual({e["ph"] for e in events}, {"X"})
        for event, after in zip(events, events[1:]):
            self.assertLessEqual(event["ts"] + event["dur"], after["ts"], (event, after))
        self.assertTrue(all(e["dur"] >= 0 and e["ts"] >= 0 for e in events))
        return [e["name"] for e in events]

    def test_phases_in_order(self):
        program(self)
        link = ["link", "main.o", "util.o", "libz.a", "--base", hex(BASE), "-o", "image"]
        cases = [
            (link, ["read inputs", *self.LINKED, "write image", "rename outputs"]),
            (
                [*link, "--gc-sections", "--entry", "main", "--map", "map.json"],
                ["read inputs", "resolve symbols", "gc sections", *self.LINKED[1:]]
                + ["format map", "write image", "write map.json", "rename outputs"],
            ),
            (
                ["load", "util.o", "--base", hex(BASE), "-o", "image"],
                ["read inputs", "load object", "write image", "rename outputs"],
            ),
            (
                ["load", "util.o", "--base", hex(BASE), "-O", "ihex", "-o", "image"],
                ["read inputs", *self.LINKED, "write image", "rename outputs"],
            ),
        ]
        for args, phases in cases:
            with self.subTest(args=args):
                self.assertEqual(self.traced(*args), phases)

    def test_no_trace_of_a_refused_link_nor_over_an_output(self):
        program(self)
        err = self.refused_link("main.o", "--base", hex(BASE), "--time-trace", "trace.json")
        self.assertIn(
            "qorm-elf: main.o: .rela.text entry 0: .text+0x0 against helper: undefined symbol", err
        )
        status, _, err = self.link("util.o", "--base", "0", "--time-trace", "image", "-o", "image")
        self.assertEqual(
            (status, err), (2, ["qorm-elf: image: --time-trace and -o name the same file", err[-1]])
        )


class SymbolsFileAgainstTheLinkTest(LinkWorkspace):
    """The link's own symbols (__data_start and the rest) are the layout's, whatever --symbols
    says: the file gives only what nothing in the link defines, and an input's definition wins
    over both."""

    def test_the_links_symbols_win_over_the_file(self):
        names = [b"__data_start", b"__data_end", b"__bss_start", b"uart_base"]
        entries = [Entry(4 * i, WORD, i + 1) for i in range(len(names))]
        self.file(
            "start.o",
            obj(
                [code(bytes(16)), Section(b".data", bytes(8), DATA, align=8)],
                [Symbol(name) for name in names],
                {b".text": entries},
            ),
        )
        self.file("uses_data_end.o", obj([code(bytes(4))], [Symbol(b"__data_end", b".text")]))
        self.file(
            "symbols.json",
            '{"__data_start": 3735928559, "__data_end": 1, "__bss_start": 2, "uart_base": 64}',
        )
        for inputs in (["start.o"], ["start.o", "uses_data_end.o"]):
            with self.subTest(inputs=inputs):
                image, placed = self.linked(*inputs, "--base", BASE, "--symbols", "symbols.json")
                sections = {s["name"]: s for s in placed["sections"]}
                data = sections[".data"]
                defined = {s["name"]: s for s in placed["symbols"]}
                after_data = data["address"] + data["size"]
                data_end = after_data
                if len(inputs) == 2:
                    data_end = sections[".text"]["inputs"][1]["address"]
                    self.assertEqual(defined["__data_end"]["input"], "uses_data_end.o")
                expected = [data["address"], data_end, after_data, 64]
                self.assertEqual([word_at(image, 4 * i) for i in range(4)], expected)
                self.assertIsNone(defined["__data_start"]["input"])
                self.assertEqual(defined["uart_base"]["address"], 64)


class ThreadsTest(LinkWorkspace):
    """The link on any number of threads writes the same files and says the same."""

    OUTPUTS = ("image", "map.json", "gnu.map")

    def outputs(self, command, *args):
        """Status, standard output and error, and the bytes of every output the run wrote."""
        for name in self.OUTPUTS:
            (self.dir / name).unlink(missing_ok=True)
        status, out, err = run(command, *args, cwd=self.dir)
        written = {n: (self.dir / n).read_bytes() for n in self.OUTPUTS if (self.dir / n).exists()}
        return status, out, err, written

    def test_any_thread_count_gives_the_same_outputs_and_messages(self):
        program(self)
        # Sixteen objects: each refers to an undefined name five times, and two of them name a
        # symbol past their table, which refuses the object whole.
        names = [f"m{i}.o" for i in range(16)]
        for i, name in enumerate(names):
            symbol = 9 if i in (5, 9) else 1
            entries = [Entry(4 * k, WORD, symbol) for k in range(5)]
            self.file(name, obj([code(bytes(20))], [Symbol(b"missing")], {b".text": entries}))
        out_of_range = [n for i, n in enumerate(names) if i not in (5, 9)]
        map_args = ("--map", "map.json", "-o", "image")
        cases = {
            "linked": ("link", "main.o", "util.o", "libz.a", "--base", hex(BASE), *map_args),
            "elf, collected": (
                "link",
                "main.o",
                "util.o",
                "libz.a",
                "--base",
                hex(BASE),
                "-O",
                "elf",
                "--gc-sections",
                "--entry",
                "main",
                *map_args,
            ),
            "problems past the limit": ("link", *out_of_range, "--base", 0, *map_args),
            "the first object refused": ("link", *names, "--base", 0, *map_args),
            "ld dialect": ("ld", "main.o", "util.o", "libz.a", "-Map", "gnu.map", "-o", "image"),
        }
        for name, args in cases.items():
            with self.subTest(name):
                one = self.outputs(*args, "--threads=1")
                if name.startswith("problems"):
                    self.assertEqual(one[2][-1], "qorm-elf: and 50 more problems")
                if name.startswith("the first"):
                    self.assertIn("m5.o", one[2][0])
                for threads in ("--threads=2", "--threads=8", "--threads=0", "--no-threads"):
                    self.assertEqual(self.outputs(*args, threads), one, threads)


class LinkRefusalTest(LinkWorkspace):
    def test_duplicate_symbols(self):
        first = obj([code(bytes(0x14))], [Symbol(b"main", b".text", 0x10, type=STT_FUNC)])
        second = obj(
            [code(bytes(8))],
            [Symbol(b"main", b".text", 4, type=STT_FUNC), Symbol(b"extra", b".text", 0)],
        )
        self.file("a.o", first)
        self.file("b.o", second)
        user = obj([code(bytes(4))], [Symbol(b"extra")], {b".text": [Entry(0, WORD, 1)]})
        self.file("user.o", user)
        self.file("libx.a", archive_writer.write([(b"b.o", second, [b"main", b"extra"])]))
        weak = obj([code(bytes(4))], [Symbol(b"main", b".text", 0, STB_WEAK, STT_FUNC)])
        self.file("weak.o", weak)
        cases = [
            (["a.o", "b.o"], "a.o (.text+0x10) and in b.o (.text+0x4)"),
            (["b.o", "a.o"], "b.o (.text+0x4) and in a.o (.text+0x10)"),
            (["a.o", "user.o", "libx.a"], "a.o (.text+0x10) and in libx.a(b.o) (.text+0x4)"),
        ]
        for inputs, where in cases:
            with self.subTest(inputs=inputs):
                err = self.refused_link(*inputs, "--base", 0)
                self.assertEqual(err, [f"qorm-elf: duplicate symbol main: defined in {where}"])
        # A weak definition gives way to the strong one, whatever the order.
        for inputs in (["weak.o", "a.o"], ["a.o", "weak.o"]):
            with self.subTest(inputs=inputs):
                _, placed = self.linked(*inputs, "--base", 0)
                self.assertEqual(
                    [(s["name"], s["binding"], s["input"]) for s in placed["symbols"]],
                    [("main", "global", "a.o")],
                )

    def test_undefined_symbols_name_each_reference(self):
        self.file(
            "main.o",
            obj(
                [code(bytes(8))],
                [Symbol(b"missing"), Symbol(b"uart_base")],
                {b".text": [Entry(0, WORD, 1), Entry(4, WORD, 2, 8)]},
            ),
        )
        self.file(
            "other.o", obj([code(bytes(4))], [Symbol(b"missing")], {b".text": [Entry(0, WORD, 1)]})
        )
        self.file("symbols.json", '{"uart_base": 4096}')
        err = self.refused_link("main.o", "other.o", "--base", 0, "--symbols", "symbols.json")
        undefined = ".rela.text entry 0: .text+0x0 against missing: undefined symbol"
        self.assertEqual(err, [f"qorm-elf: main.o: {undefined}", f"qorm-elf: other.o: {undefined}"])

    def test_problems_past_the_limit_are_counted(self):
        """Twenty problems at most, the first in link order, then how many more, across inputs."""
        refs = obj([code(bytes(4))], [Symbol(b"missing")], {b".text": [Entry(0, WORD, 1)] * 12})
        self.file("a.o", refs)
        self.file("b.o", refs)
        err = self.refused_link("a.o", "b.o", "--base", 0)
        undefined = ": .text+0x0 against missing: undefined symbol"
        self.assertEqual(
            err[:20],
            [f"qorm-elf: a.o: .rela.text entry {i}{undefined}" for i in range(12)]
            + [f"qorm-elf: b.o: .rela.text entry {i}{undefined}" for i in range(8)],
        )
        self.assertEqual(err[20:], ["qorm-elf: and 4 more problems"])

    def test_inputs_that_cannot_be_used(self):
        good = obj([code(bytes(4))], [])
        self.file("good.o", good)
        self.file("text.o", "not an object")
        self.file("bad.a", archive_writer.write([(b"junk.o", b"junk", [b"x"])]))
        self.file(
            "uses_x.o", obj([code(bytes(4))], [Symbol(b"x")], {b".text": [Entry(0, WORD, 1)]})
        )
        self.file("thin.a", b"!<thin>\n")
        self.file("unindexed.a", archive_writer.write([(b"good.o", good, [])], with_index=False))
        cases = [
            (["good.o", "missing.o"], "qorm-elf: missing.o: No such file or directory"),
            (["good.o", "text.o"], "qorm-elf: text.o: "),
            (["uses_x.o", "bad.a"], "qorm-elf: bad.a(junk.o): "),
            (["good.o", "thin.a"], "qorm-elf: thin.a: "),
        ]
        for inputs, start in cases:
            with self.subTest(inputs=inputs):
                err = self.refused_link(*inputs, "--base", 0)
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith(start), err)
        self.assertEqual(
            self.refused_link("good.o", "unindexed.a", "--base", 0),
            ["qorm-elf: unindexed.a: archive without a symbol index (run 'ar s' or ranlib)"],
        )

    def test_names_print_escaped(self):
        name = "a\tb\x1b.o"
        self.file(name, obj([code(bytes(4))], [Symbol(b"m\nx")], {b".text": [Entry(0, WORD, 1)]}))
        err = self.refused_link(name, "--base", 0)
        self.assertEqual(
            err,
            [
                "qorm-elf: a\\tb\\x1b.o: .rela.text entry 0: .text+0x0 against m\\nx: "
                "undefined symbol"
            ],
        )


class GcSectionsTest(LinkWorkspace):
    def setUp(self):
        super().setUp()
        self.file(
            "main.o",
            obj(
                [
                    code(bytes(4), b".text.main"),
                    code(b"\x33" * 4, b".text.used"),
                    code(b"\x44" * 4, b".text.unused"),
                    Section(b".vectors", b"\x55" * 4, SHF_ALLOC, align=4),
                ],
                [
                    Symbol(b"main", b".text.main", 0, type=STT_FUNC),
                    Symbol(b"used", b".text.used", 0, type=STT_FUNC),
                    Symbol(b"unused_fn", b".text.unused", 0, type=STT_FUNC),
                ],
                {b".text.main": [Entry(0, WORD, 2)]},
            ),
        )

    def kept(self, *options):
        image, placed = self.linked("main.o", "--base", 0, *options)
        dropped = [(d["input"], d["name"], d["reason"]) for d in placed["dropped"]]
        names = [i["name"] for s in placed["sections"] for i in s["inputs"]]
        return image, names, dropped

    def test_unreferenced_sections_are_dropped_and_listed(self):
        unused = ("main.o", ".text.unused", "unused")
        vectors = ("main.o", ".vectors", "unused")
        everything = [".vectors", ".text.main", ".text.used", ".text.unused"]
        cases = [
            ([], everything, []),
            (["--entry", "main"], everything, []),  # harmless alone
            (["--gc-sections", "--entry", "main"], [".text.main", ".text.used"], [unused, vectors]),
            (
                ["--gc-sections", "--entry", "main", "--keep", "unused_fn"],
                [".text.main", ".text.used", ".text.unused"],
                [vectors],
            ),
            (
                ["--gc-sections", "--entry", "main", "--keep-section", ".vectors"],
                [".vectors", ".text.main", ".text.used"],
                [unused],
            ),
        ]
        for options, names, dropped in cases:
            with self.subTest(options=options):
                image, got_names, got_dropped = self.kept(*options)
                self.assertEqual(got_names, names)
                self.assertEqual(sorted(got_dropped), sorted(dropped))
                self.assertEqual(b"\x44" * 4 in image, ".text.unused" in names)

    def test_debug_information_of_collected_functions_takes_tombstones(self):
        """debug.o as a compiler writes it with function sections and -g: .debug_info holds the
        addresses of main, of unused_fn's section (+2) and of unused_fn, .debug_ranges the range
        of that section. Collected, the references into the dropped section become 0, 1 in
        .debug_ranges, whatever the output; without --gc-sections they are its addresses."""
        if OBJCOPY is None:
            self.skipTest("GNU objcopy (Debian binutils) is not installed")
        self.file(
            "debug.o",
            obj(
                [
                    code(b"\x33" * 4, b".text.main"),
                    code(b"\x44" * 4, b".text.unused"),
                    Section(b".debug_info", bytes(12), 0),
                    Section(b".debug_ranges", bytes(8), 0),
                ],
                [
                    Symbol(b"", b".text.unused", 0, STB_LOCAL, STT_SECTION),
                    Symbol(b"main", b".text.main", 0, type=STT_FUNC),
                    Symbol(b"unused_fn", b".text.unused", 0, type=STT_FUNC),
                ],
                {
                    b".debug_info": [Entry(0, WORD, 2), Entry(4, WORD, 1, 2), Entry(8, WORD, 3)],
                    b".debug_ranges": [Entry(0, WORD, 1), Entry(4, WORD, 1, 4)],
                },
            ),
        )
        collect = ("--gc-sections", "--entry", "main")
        image, placed = self.linked("debug.o", "--base", 0x100, *collect, "-O", "binary")
        self.assertEqual(image, b"\x33" * 4)
        self.assertEqual(
            placed["dropped"], [{"input": "debug.o", "name": ".text.unused", "reason": "unused"}]
        )
        image, _ = self.linked("debug.o", "--base", 0x100, *collect, "-O", "elf", "--strip-debug")
        self.assertNotIn(b".debug_info", image)
        cases = [
            (collect, [0x100, 0, 0], [1, 1]),
            (("--entry", "main"), [0x100, 0x106, 0x104], [0x104, 0x108]),
        ]
        for options, info, ranges in cases:
            with self.subTest(options=options):
                self.linked("debug.o", "--base", 0x100, *options, "-O", "elf")
                for name, words in ((".debug_info", info), (".debug_ranges", ranges)):
                    dumped = self.dir / name[1:]
                    # Zelkon has no BFD target: objcopy reads the file as plain ELF.
                    subprocess.run(
                        [OBJCOPY, "-I", "elf32-little", "--dump-section", f"{name}={dumped}"]
                        + [str(self.dir / "image"), "/dev/null"],
                        check=True,
                    )
                    data = dumped.read_bytes()
                    self.assertEqual([word_at(data, at) for at in range(0, len(data), 4)], words)


class MergeTest(LinkWorkspace):
    """Duplicate strings kept once; the map gives the merged size and each input's own."""

    def test_strings_kept_once_unless_no_merge(self):
        strings = SHF_ALLOC | SHF_MERGE | SHF_STRINGS
        # Each .text word refers to a string through the section symbol: a.o's "world", which
        # b.o holds too, and b.o's "lo", which ends a.o's "hello".
        for name, data, addend in (("a.o", b"hello\0world\0", 6), ("b.o", b"lo\0world\0", 0)):
            self.file(
                name,
                obj(
                    [code(bytes(4)), Section(b".rodata.str1.1", data, strings, entsize=1)],
                    [Symbol(b"", b".rodata.str1.1", 0, bind=STB_LOCAL, type=STT_SECTION)],
                    {b".text": [Entry(0, WORD, 1, addend=addend)]},
                ),
            )
        cases = [((), 12, [b"world", b"lo"]), (("--no-merge",), 21, [b"world", b"lo"])]
        for options, size, read in cases:
            with self.subTest(options=options):
                image, placed = self.linked("a.o", "b.o", "--base", BASE, *options)
                sections = {s["name"]: s for s in placed["sections"]}
                self.assertEqual(sections[".rodata"]["size"], size)
                self.assertEqual([i["size"] for i in sections[".rodata"]["inputs"]], [12, 9])
                text = sections[".text"]["address"] - BASE
                words = [word_at(image, text + at) - BASE for at in (0, 4)]
                self.assertEqual([image[w:].split(b"\0")[0] for w in words], read)


class ResponseFileTest(LinkWorkspace):
    def setUp(self):
        super().setUp()
        self.names = ["a b.o", 'q"uote.o', "back\\slash.o", "it's.o", "plain.o"]
        for i, name in enumerate(self.names):
            self.file(name, obj([code(bytes(4))], [Symbol(f"f{i}".encode(), b".text", 0)]))

    def inputs_of(self, *args):
        _, placed = self.linked(*args)
        return placed["inputs"]

    def test_quotes_escapes_and_nesting(self):
        self.file("inner.rsp", "'it'\\''s.o'\n\tplain.o")
        self.file(
            "outer.rsp",
            '"a b.o" q\\"uote.o\r\n"back\\\\slash.o"  @inner.rsp\n--base\f0x1000\v',
        )
        self.assertEqual(self.inputs_of("@outer.rsp"), self.names)
        # In place: what is before and after a response file stays there.
        self.file("two.rsp", "plain.o 'a b.o'")
        self.assertEqual(
            self.inputs_of("it's.o", "@two.rsp", "back\\slash.o", "--base", 0),
            ["it's.o", "plain.o", "a b.o", "back\\slash.o"],
        )
        # Options too, and an empty file gives nothing.
        self.file("empty.rsp", "")
        self.file("out.rsp", "--map map.json -o image")
        status, _, err = self.link("plain.o", "@empty.rsp", "--base", 0, "@out.rsp")
        self.assertEqual((status, err), (0, []))
        self.assertTrue((self.dir / "image").exists())

    def test_unclosed_quotes_empty_arguments_and_a_final_backslash(self):
        self.file("unclosed.rsp", "--base 0 'plain.o")
        self.assertEqual(self.inputs_of("@unclosed.rsp"), ["plain.o"])
        self.file("empty.rsp", "plain.o '' --base 0")
        status, _, err = self.link("@empty.rsp", "-o", "image")
        self.assertEqual(status, 2, err)
        self.assertIn("INPUT: an empty file name", err[0])
        self.file("backslash.rsp", "--base 0 plain.o \\")
        err = self.refused_link("@backslash.rsp")
        self.assertEqual(err, ["qorm-elf: \\\\: No such file or directory"])

    def test_a_file_read_twice_in_a_row_is_no_loop(self):
        """Only a file that includes itself, directly or not, is a loop; once it is read, it
        may be read again."""
        self.file("nothing.o", obj([code(bytes(4))], []))
        self.file("one.rsp", "nothing.o")
        self.file("twice.rsp", "@one.rsp @one.rsp")
        for args in (["@one.rsp", "@one.rsp"], ["@twice.rsp", "@twice.rsp"]):
            with self.subTest(args=args):
                count = 2 if args[0] == "@one.rsp" else 4
                self.assertEqual(self.inputs_of(*args, "--base", 0), ["nothing.o"] * count)

    def test_refused_response_files(self):
        self.file("loop.rsp", "plain.o @loop2.rsp")
        self.file("loop2.rsp", "@loop.rsp")
        self.file("nul.rsp", "plain.o\0")
        self.file("missing.rsp", "plain.o @nowhere.rsp")
        cases = [
            (["@nowhere.rsp"], 1, "qorm-elf: nowhere.rsp: No such file or directory"),
            (["@missing.rsp"], 1, "qorm-elf: nowhere.rsp: No such file or directory"),
            (["@loop.rsp"], 1, "qorm-elf: loop.rsp: response file includes itself"),
            (["@nul.rsp"], 1, "qorm-elf: nul.rsp: NUL byte in a response file"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                err = self.refused_link(*args, "--base", 0, status=status)
                self.assertEqual(err, [line])

    def test_other_commands_take_at_names_as_files(self):
        self.file("@plain.o", (self.dir / "plain.o").read_bytes())
        status, _, err = run("load", "@plain.o", "--base", 0, "-o", "image", cwd=self.dir)
        self.assertEqual((status, err), (0, []))


class LinkUsageTest(LinkWorkspace):
    def test_usage_errors_exit_2(self):
        self.file("a.o", obj([code(bytes(4))], []))
        self.file("symbols.json", "{}")
        cases = [
            (["--base", 0, "-o", "image"], "INPUT is required"),
            (["a.o", "-o", "image"], "--base is required"),
            (["a.o", "--base", 0], "--output is required"),
            (["a.o", "--base", 0, "-o", "a.o"], "a.o: -o and INPUT name the same file"),
            (["a.o", "--base", 0, "-o", "./a.o"], "./a.o: -o and INPUT name the same file"),
            (
                [
                    "a.o",
                    "--base",
                    0,
                    "--symbols",
                    "symbols.json",
                    "--map",
                    "symbols.json",
                    "-o",
                    "i",
                ],
                "symbols.json: --map and --symbols name the same file",
            ),
            (["a.o", "--base", 0, "--map", "i", "-o", "i"], "i: --map and -o name the same file"),
            (["a.o", "--base", 0, "--keep", "main", "-o", "i"], "--keep requires --gc-sections"),
            (
                ["a.o", "--base", 0, "--keep-section", ".vectors", "-o", "i"],
                "--keep-section requires --gc-sections",
            ),
            (
                ["a.o", "--base", 0, "--entry", "nosuch", "-o", "i"],
                "entry symbol nosuch not defined",
            ),
            (["a.o", "", "--base", 0, "-o", "i"], "INPUT: an empty file name"),
            (["a.o", "@", "--base", 0, "-o", "i"], "@: a response file needs a name"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                status, out, err = self.link(*args)
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(len(err), 2, err)
                self.assertTrue(err[0].startswith("qorm-elf: ") and text in err[0], err)
                self.assertEqual(err[1], "qorm-elf: run 'qorm-elf link --help' for usage")
        self.assertOnly("a.o", "symbols.json")

    def test_keep_takes_one_name_each_time(self):
        self.file("a.o", obj([code(bytes(4))], [Symbol(b"f", b".text", 0)]))
        self.file("b.o", obj([code(bytes(4))], [Symbol(b"g", b".text", 0)]))
        _, placed = self.linked(
            "a.o", "--gc-sections", "--keep", "f", "b.o", "--keep", "g", "--base", 0
        )
        self.assertEqual(placed["inputs"], ["a.o", "b.o"])
        self.assertEqual(placed["dropped"], [])


if __name__ == "__main__":
    unittest.main()

"""Runs the built qorm-elf on files and checks what it writes, prints and exits with.

Environment: QORM_ELF (the tool), QORM_ELF_REFERENCE (reference_load, the library's own result),
QORM_ELF_SOURCE (the source tree, for the example and its documentation)."""

import atexit
import json
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import (  # noqa: E402
    ElfObject,
    Entry,
    Section,
    Symbol,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,  # noqa
    SHF_WRITE,
    SHT_NOBITS,
    SHN_ABS,
    STB_LOCAL,
    STB_WEAK,
    STT_FUNC,
    STT_OBJECT,
    STT_SECTION,
)

TOOL = os.environ["QORM_ELF"]
REFERENCE = os.environ["QORM_ELF_REFERENCE"]
SOURCE = Path(os.environ["QORM_ELF_SOURCE"])
NOBODY = 65534
BASE = 0x1000
UART = 0x40001000

# Symbol table indices of sample_object's symbols.
TEXT, START, COUNTER, UART_BASE, HOOK, LIMIT = 1, 2, 3, 4, 5, 6


def sample_object(elf64=False, rela=True, text_entries=None, name_of_start=b"start", machine=0):
    """.text, .data and .bss; a section symbol, a local, a global, an undefined, a weak
    undefined and an absolute symbol; both sections relocated. For REL the addends sit in
    the fields (codes 4 and 5 read them back as stored)."""
    if text_entries is None:
        text_entries = [
            Entry(0, 4, UART_BASE, 0x10),
            Entry(4, 4, COUNTER),
            Entry(8, 2, TEXT, 4),
            Entry(12, 4, HOOK),
            Entry(16, 4, LIMIT, 2),
        ]
    text = bytearray(20)
    data = bytearray(8)
    if not rela:
        for e in text_entries:
            if e.type == 4 and e.offset + 4 <= len(text):
                text[e.offset : e.offset + 4] = e.addend.to_bytes(4, "little")
        data[0:8] = (8).to_bytes(8, "little")
    return write(
        ElfObject(
            sections=[
                Section(b".text", bytes(text), SHF_ALLOC | SHF_EXECINSTR, align=4),
                Section(b".data", bytes(data), SHF_ALLOC | SHF_WRITE, align=8),
                Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, SHT_NOBITS, 8, 16),
            ],
            symbols=[
                Symbol(b".text", b".text", 0, STB_LOCAL, STT_SECTION),
                Symbol(name_of_start, b".text", 0, STB_LOCAL, STT_FUNC),
                Symbol(b"counter", b".data", 0, type=STT_OBJECT),
                Symbol(b"uart_base"),
                Symbol(b"hook", bind=STB_WEAK),
                Symbol(b"limit", SHN_ABS, 0x2000),
            ],
            relocations={b".text": text_entries, b".data": [Entry(0, 5, START, 8)]},
            elf64=elf64,
            rela=rela,
            machine=machine,
        )
    )


VARIANTS = [(elf64, rela) for elf64 in (False, True) for rela in (False, True)]


def variant_name(elf64, rela):
    return ("ELF64" if elf64 else "ELF32") + (" RELA" if rela else " REL")


def reachable_by_others(path):
    """Whether a user who owns none of its folders can get to `path`: each folder above it lets
    others search it."""
    return all(
        os.stat(folder).st_mode & stat.S_IXOTH
        for folder in Path(path).resolve().parents
        if folder.exists()
    )


_tool_for_others = []


def tool_for_others():
    """The tool, or a copy of it in a folder of its own that anyone can reach when the build tree
    lies where an unprivileged user cannot (a checkout under /root or in a mktemp -d folder).
    Skips the test when no such folder can be made."""
    if reachable_by_others(TOOL):
        return TOOL
    if not _tool_for_others:
        base = next(
            (
                folder
                for folder in (tempfile.gettempdir(), "/tmp", "/var/tmp")
                if os.path.isdir(folder) and reachable_by_others(Path(folder) / "x")
            ),
            None,
        )
        if base is None:
            raise unittest.SkipTest(f"no folder an unprivileged user can reach to copy {TOOL} to")
        folder = tempfile.mkdtemp(prefix="qorm-elf-tool-", dir=base)
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        _tool_for_others.append(shutil.copy2(TOOL, folder))
    return _tool_for_others[0]


def run(*args, cwd=None, unprivileged=False):
    """The tool's exit status, standard output and standard error lines; run as nobody when
    `unprivileged` and root, which skips the test when nobody cannot reach its files."""
    tool, extra = TOOL, {}
    if unprivileged and os.geteuid() == 0:
        tool, extra = tool_for_others(), {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        for arg in args:
            if isinstance(arg, Path) and not reachable_by_others(arg):
                raise unittest.SkipTest(f"an unprivileged user cannot reach {arg}")
    done = subprocess.run(
        [tool, *map(str, args)], capture_output=True, cwd=cwd, check=False, **extra
    )
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace").splitlines()


def run_limited(*args, address_space=256 << 20):
    """run() with the tool's address space limited to `address_space` bytes."""

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    done = subprocess.run(
        [TOOL, *map(str, args)], capture_output=True, check=False, preexec_fn=limit
    )
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace").splitlines()


def reference(obj_path, base, image_path, symbols=()):
    done = subprocess.run(
        [
            REFERENCE,
            str(obj_path),
            str(base),
            str(image_path),
            *(f"{name}={value}" for name, value in symbols),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    return done.returncode, done.stdout.splitlines()


def from_hex_name(field):
    return bytes.fromhex(field[1:])


class Workspace(unittest.TestCase):
    """Each test in a fresh directory that an unprivileged user may enter."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qorm-elf-test-")
        self.dir = Path(self._dir.name)
        self.dir.chmod(0o755)

    def tearDown(self):
        for path in self.dir.rglob("*"):
            if path.is_dir():
                path.chmod(0o755)
        self._dir.cleanup()

    def file(self, name, contents):
        path = self.dir / name
        path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
        return path

    def assertDiagnostics(self, lines, file, count=None):
        """Every line reads `qorm-elf: FILE: ...`."""
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.startswith(f"qorm-elf: {file}: "), line)
        if count is not None:
            self.assertEqual(len(lines), count, lines)

    def assertOnly(self, *names):
        """The directory holds exactly these files: no temporary left behind."""
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), sorted(names))


class LoadTest(Workspace):
    def test_image_and_map_are_the_librarys(self):
        symbols = self.file("symbols.json", f'{{"uart_base": "{UART:#x}", "unused": 7}}')
        for elf64, rela in VARIANTS:
            with self.subTest(variant_name(elf64, rela)):
                obj = self.file("in.o", sample_object(elf64, rela))
                status, out, err = run(
                    "load",
                    obj,
                    "--base",
                    hex(BASE),
                    "--symbols",
                    symbols,
                    "--map",
                    self.dir / "map.json",
                    "-o",
                    self.dir / "image",
                )
                self.assertEqual((status, out, err), (0, b"", []))
                ref_status, placed = reference(
                    obj, BASE, self.dir / "expected", [("uart_base", UART)]
                )
                self.assertEqual(ref_status, 0, placed)
                image = (self.dir / "image").read_bytes()
                self.assertEqual(image, (self.dir / "expected").read_bytes())
                self.assertEqual(image[0:4], (UART + 0x10).to_bytes(4, "little"))

                text = (self.dir / "map.json").read_text()
                self.assertEqual(
                    list(json.loads(text)), ["image_base", "size", "sections", "symbols"]
                )
                expected = {"image_base": BASE, "size": len(image), "sections": [], "symbols": []}
                for line in placed:
                    kind, *fields = line.split()
                    if kind in ("image_base", "size"):
                        self.assertEqual(expected[kind], int(fields[0]))
                    elif kind == "section":
                        expected["sections"].append(
                            {
                                "name": from_hex_name(fields[0]).decode(),
                                "address": int(fields[1]),
                                "size": int(fields[2]),
                            }
                        )
                    else:
                        expected["symbols"].append(
                            {
                                "name": from_hex_name(fields[0]).decode(),
                                "binding": fields[1],
                                "address": int(fields[2]),
                            }
                        )
                self.assertEqual(json.loads(text), expected)
                names = {s["name"]: s for s in expected["symbols"]}
                self.assertEqual(names["hook"], {"name": "hook", "binding": "weak", "address": 0})
                self.assertEqual(names["limit"]["address"], 0x2000)
                self.assertNotIn(".text", names)
                self.assertOnly("in.o", "symbols.json", "map.json", "image", "expected")

    def test_machine_is_compared_only_when_given(self):
        obj = self.file("in.o", sample_object(machine=0x1234))
        symbols = self.file("symbols.json", '{"uart_base": 1}')
        for machine, status in [(None, 0), ("0x1234", 0), ("4660", 0), ("0x1235", 1)]:
            with self.subTest(machine=machine):
                extra = [] if machine is None else ["--machine", machine]
                got, _, err = run("check", obj, "--base", 0, "--symbols", symbols, *extra)
                self.assertEqual(got, status, err)
                if status:
                    self.assertEqual(err, [f"qorm-elf: {obj}: object for another machine"])

    def test_base_at_the_top_of_32_bits(self):
        obj = self.file("in.o", sample_object(text_entries=[]))
        status, _, err = run("load", obj, "--base", "0xfffff000", "-o", self.dir / "image")
        self.assertEqual(status, 0, err)
        _, placed = reference(obj, 0xFFFFF000, self.dir / "expected")
        self.assertEqual((self.dir / "image").read_bytes(), (self.dir / "expected").read_bytes())
        self.assertIn("image_base 4294963200", placed)


class RefusalTest(Workspace):
    """Every error alternative through the tool, its exit status and its diagnostics."""

    def refused(self, *args, file, status=1, unprivileged=False):
        got, out, err = run(*args, unprivileged=unprivileged)
        self.assertEqual(got, status, err)
        self.assertEqual(out, b"")
        self.assertDiagnostics(err, file)
        return err

    def test_files_that_cannot_be_read(self):
        obj = self.file("in.o", sample_object())
        locked = self.file("locked.o", sample_object())
        locked.chmod(0)
        cases = [
            ("missing object", self.dir / "absent.o", "No such file or directory", False),
            ("directory", self.dir, "Is a directory", False),
            ("unreadable object", locked, "Permission denied", True),
        ]
        for name, path, text, unprivileged in cases:
            for command in (
                ["load", path, "--base", 0, "-o", self.dir / "image"],
                ["check", path, "--base", 0],
                ["relocations", path],
            ):
                with self.subTest(name, command=command[0]):
                    err = self.refused(*command, file=path, unprivileged=unprivileged)
                    self.assertEqual(err, [f"qorm-elf: {path}: {text}"])
        with self.subTest("missing symbols file"):
            err = self.refused(
                "check",
                obj,
                "--base",
                0,
                "--symbols",
                self.dir / "absent.json",
                file=self.dir / "absent.json",
            )
            self.assertEqual(
                err, [f"qorm-elf: {self.dir / 'absent.json'}: No such file or directory"]
            )

    def test_malformed_objects(self):
        whole = sample_object(text_entries=[])
        cases = [
            ("empty", b"", "not an ELF file"),
            ("not ELF", b"hello world\n" * 8, "not an ELF file"),
            ("unknown class", whole[:4] + b"\x03" + whole[5:], "not an ELF file"),
            ("big-endian", whole[:5] + b"\x02" + whole[6:], "big-endian object"),
            ("section table past the end", whole[:-20], "section header table outside the file"),
            (
                "section header entry size",
                whole[:46] + b"\x11" + whole[47:],
                "wrong section header entry size",
            ),
            ("cut short", whole[:40], None),
        ]  # libelf's own text
        for name, contents, text in cases:
            obj = self.file("bad.o", contents)
            for command in (
                ["load", obj, "--base", 0, "-o", self.dir / "image"],
                ["check", obj, "--base", 0],
                ["relocations", obj],
            ):
                with self.subTest(name, command=command[0]):
                    err = self.refused(*command, file=obj)
                    self.assertEqual(len(err), 1)
                    if text:
                        self.assertEqual(err, [f"qorm-elf: {obj}: {text}"])
                    _, expected = reference(obj, 0, self.dir / "unused")
                    self.assertEqual(expected, ["object " + err[0].split(": ", 2)[2]])
                    self.assertOnly("bad.o")

    def test_relocations_lists_any_type_of_object(self):
        whole = sample_object(text_entries=[])
        obj = self.file("exec.o", whole[:16] + b"\x02" + whole[17:])
        err = self.refused("check", obj, "--base", 0, file=obj)
        self.assertEqual(err, [f"qorm-elf: {obj}: not a relocatable object"])
        self.assertEqual(run("relocations", obj)[0], 0)

    def test_refused_relocations_are_the_loaders_problems(self):
        entries = [
            Entry(0, 10, COUNTER),
            Entry(4, 1, COUNTER),
            Entry(18, 4, COUNTER),
            Entry(8, 4, UART_BASE),
            Entry(12, 4, COUNTER),
        ]
        for elf64, rela in VARIANTS:
            with self.subTest(variant_name(elf64, rela)):
                obj = self.file("in.o", sample_object(elf64, rela, entries))
                err = self.refused("load", obj, "--base", BASE, "-o", self.dir / "image", file=obj)
                _, expected = reference(obj, BASE, self.dir / "unused")
                self.assertEqual(
                    err, [f"qorm-elf: {obj}: " + line.removeprefix("problem ") for line in expected]
                )
                self.assertEqual(len(err), 4)
                self.assertIn("unknown Zelkon relocation 10", err[0])
                self.assertIn("unrepresentable relocation type 1", err[1])
                self.assertIn("relocation outside section", err[2])
                self.assertIn("against uart_base: undefined symbol", err[3])
                self.assertOnly("in.o")

    def test_check_reports_up_to_max_errors(self):
        """The problems past the limit are counted on a last line."""
        entries = [Entry(4 * i, 10 + i % 4, COUNTER) for i in range(5)]
        obj = self.file("in.o", sample_object(text_entries=entries))
        for args, count, more in [
            ([], 5, []),
            (["--max-errors", "2"], 2, ["and 3 more problems (--max-errors)"]),
            (["--max-errors", "0x4"], 4, ["and 1 more problem (--max-errors)"]),
            (["--max-errors", "5"], 5, []),
        ]:
            with self.subTest(args=args):
                err = self.refused("check", obj, "--base", BASE, *args, file=obj)
                self.assertEqual(len(err), count + len(more))
                self.assertEqual(err[count:], [f"qorm-elf: {obj}: {line}" for line in more])
        many = self.file("many.o", sample_object(text_entries=[Entry(0, 10, 0)] * 25))
        for command, hint in [
            (["check"], "--max-errors"),
            (["load", "-o", self.dir / "i"], "check --max-errors"),
        ]:
            with self.subTest(command=command[0]):
                err = self.refused(*command, many, "--base", 0, file=many)
                self.assertEqual(len(err), 21)
                self.assertEqual(err[20], f"qorm-elf: {many}: and 5 more problems ({hint})")

    def test_symbol_past_the_table_names_its_entry(self):
        """An entry that names a symbol past the table refuses the object at that entry, in an
        applied relocation section and in a skipped one alike, on every path."""
        for target, flags in [(b".data", SHF_ALLOC | SHF_WRITE), (b".debug_info", 0)]:
            with self.subTest(target=target):
                sections = [
                    Section(b".text", bytes(8), SHF_ALLOC),
                    Section(target, bytes(8), flags),
                ]
                entries = {target: [Entry(0, 4, 1), Entry(4, 4, 9)]}
                obj = self.file(
                    "in.o", write(ElfObject(sections, [Symbol(b"a", b".text")], entries))
                )
                line = f"qorm-elf: {obj}: .rela{target.decode()} entry 1: symbol index out of range"
                for command in (["check"], ["load", "-o", self.dir / "i"], ["link", "-o", "i"]):
                    got = run(command[0], obj, "--base", 0, *command[1:], cwd=self.dir)
                    self.assertEqual(got, (1, b"", [line]))
                self.assertOnly("in.o")

    def test_check_succeeds_silently(self):
        obj = self.file("in.o", sample_object())
        symbols = self.file("symbols.json", '{"uart_base": 0}')
        self.assertEqual(run("check", obj, "--base", 0, "--symbols", symbols), (0, b"", []))
        self.assertOnly("in.o", "symbols.json")

    def test_check_needs_no_memory_for_the_image(self):
        """A 1 GiB SHT_NOBITS section under a 256 MiB address-space limit: `check` reads the
        object alone, `load` needs the image and fails."""
        small = self.file("small.o", sample_object())
        symbols = self.file("symbols.json", '{"uart_base": 0}')
        if run_limited("check", small, "--base", 0, "--symbols", symbols)[0] != 0:
            self.skipTest(
                "the tool does not run under a 256 MiB address-space limit here "
                "(a sanitizer's build reserves more)"
            )
        gib = 1 << 30
        for rela in (False, True):
            with self.subTest("RELA" if rela else "REL"):
                obj = self.file(
                    "big.o",
                    write(
                        ElfObject(
                            sections=[
                                Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, SHT_NOBITS, 8, gib)
                            ],
                            symbols=[Symbol(b"limit", SHN_ABS, 0x2000)],
                            relocations={b".bss": [Entry(gib - 8, 5, 1, 8), Entry(0, 4, 1)]},
                            elf64=True,
                            rela=rela,
                        )
                    ),
                )
                self.assertEqual(run_limited("check", obj, "--base", 0), (0, b"", []))
                self.assertNotEqual(
                    run_limited("load", obj, "--base", 0, "-o", self.dir / "image")[0], 0
                )


class UsageTest(Workspace):
    def test_usage_errors_exit_2_with_a_hint(self):
        obj = self.file("in.o", sample_object())
        out = self.dir / "image"
        cases = [
            ([], "A subcommand is required", "qorm-elf"),
            (
                ["frobnicate"],
                "'frobnicate' is not a subcommand: load, link, ld, check or relocations",
                "qorm-elf",
            ),
            (["load", obj, "--base", 0, "-o", ""], "--output: an empty file name", "qorm-elf load"),
            (
                ["load", obj, "--base", 0, "--map", "", "-o", out],
                "--map: an empty file name",
                "qorm-elf load",
            ),
            (["load", "", "--base", 0, "-o", out], "OBJECT: an empty file name", "qorm-elf load"),
            (
                ["check", obj, "--base", 0, "--symbols", ""],
                "--symbols: an empty file name",
                "qorm-elf check",
            ),
            (["relocations", ""], "OBJECT: an empty file name", "qorm-elf relocations"),
            (["check", obj, "--base", "0X10"], "'0X10' is not a decimal", "qorm-elf check"),
            (["load", obj, "-o", out], "--base is required", "qorm-elf load"),
            (["load", obj, "--base", 0], "--output is required", "qorm-elf load"),
            (["check", "--base", 0], "OBJECT is required", "qorm-elf check"),
            (["check", obj, "--base", "0x100000000"], "0x100000000 is above", "qorm-elf check"),
            (["check", obj, "--base", "-1"], "'-1' is not a decimal", "qorm-elf check"),
            (["check", obj, "--base", "0x"], "'0x' is not a decimal", "qorm-elf check"),
            (["check", obj, "--base", "1k"], "'1k' is not a decimal", "qorm-elf check"),
            (["check", obj, "--base", "99999999999999999999999"], "is above", "qorm-elf check"),
            (
                ["check", obj, "--base", 0, "--machine", "0x10000"],
                "0x10000 is above",
                "qorm-elf check",
            ),
            (
                ["check", obj, "--base", 0, "--max-errors", "0"],
                "--max-errors: 0 shows no problem; give at least 1",
                "qorm-elf check",
            ),
            (["load", obj, "--base", 0, "--bogus", "-o", out], "--bogus", "qorm-elf load"),
            (["relocations", obj, "--base", 0], "--base", "qorm-elf relocations"),
        ]
        for args, text, help_command in cases:
            with self.subTest(args=args):
                status, stdout, err = run(*args)
                self.assertEqual((status, stdout), (2, b""), err)
                self.assertEqual(len(err), 2, err)
                self.assertTrue(err[0].startswith("qorm-elf: ") and text in err[0], err)
                self.assertEqual(err[1], f"qorm-elf: run '{help_command} --help' for usage")
        self.assertOnly("in.o")

    def test_map_and_image_at_the_same_path(self):
        obj = self.file("in.o", sample_object(text_entries=[]))
        status, _, err = run(
            "load", obj, "--base", 0, "-o", self.dir / "out", "--map", f"{self.dir}/./out"
        )
        self.assertEqual(status, 2)
        self.assertEqual(
            err,
            [
                f"qorm-elf: {self.dir}/./out: --map and -o name the same file",
                "qorm-elf: run 'qorm-elf load --help' for usage",
            ],
        )
        self.assertOnly("in.o")

    def test_largest_numbers_are_accepted(self):
        obj = self.file("in.o", sample_object(text_entries=[], machine=0xFFFF))
        for base in ("0xffffffff", "4294967295"):
            self.assertEqual(run("check", obj, "--base", base), (0, b"", []))
        for machine in ("0xffff", "65535"):
            self.assertEqual(run("check", obj, "--base", 0, "--machine", machine), (0, b"", []))
        self.assertEqual(
            run("check", obj, "--base", 0, "--machine", "0xfffe"),
            (1, b"", [f"qorm-elf: {obj}: object for another machine"]),
        )

    def test_decimal_is_not_octal(self):
        obj = self.file("in.o", sample_object(text_entries=[]))
        self.assertEqual(
            run("load", obj, "--base", "010", "--map", self.dir / "m", "-o", self.dir / "i")[0], 0
        )
        self.assertEqual(json.loads((self.dir / "m").read_text())["image_base"], 10)

    def test_help_that_cannot_be_written_is_an_error(self):
        for args in (["--help"], ["load", "--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                done = subprocess.run(
                    [TOOL, *args], stdout=full, stderr=subprocess.PIPE, text=True, check=False
                )
                self.assertEqual(done.returncode, 1)
                self.assertEqual(
                    done.stderr, "qorm-elf: standard output: No space left on device\n"
                )

    def test_help_and_version(self):
        status, out, err = run("--help")
        self.assertEqual((status, err), (0, []))
        for command in (b"load", b"check", b"relocations"):
            self.assertIn(command, out)
        status, out, err = run("load", "--help")
        self.assertEqual((status, err), (0, []))
        for option in (b"--base", b"--symbols", b"--machine", b"--map", b"--output"):
            self.assertIn(option, out)
        # Every command's help is printable text: a choice of names shows no raw enum values.
        for command in ("load", "check", "relocations", "link", "ld"):
            with self.subTest(command=command):
                status, out, err = run(command, "--help")
                self.assertEqual((status, err), (0, []))
                self.assertRegex(out.decode(), r"\A[\t\n\x20-\x7e]*\Z")
        version = re.search(
            r"VERSION (\d+\.\d+\.\d+)", (SOURCE / "CMakeLists.txt").read_text()
        ).group(1)
        self.assertEqual(run("--version"), (0, f"qorm-elf {version}\n".encode(), []))


class SymbolsFileTest(Workspace):
    """The symbols file: what it accepts, as the loaded image shows, and where each refusal
    is found."""

    def load_with(self, text):
        obj = self.dir / "in.o"
        if not obj.exists():
            obj.write_bytes(sample_object(elf64=True, text_entries=[]))
        symbols = self.file("symbols.json", text)
        return (
            run(
                "load",
                obj,
                "--base",
                0,
                "--symbols",
                symbols,
                "--map",
                self.dir / "map",
                "-o",
                self.dir / "image",
            ),
            symbols,
        )

    def test_accepted_addresses(self):
        cases = [
            ('{"uart_base": 4096}', 4096),
            ('{"uart_base": "0x40001000"}', UART),
            ('{"uart_base": "0xABCdef"}', 0xABCDEF),
            ('{"uart_base": 0}', 0),
            ('{"uart_base": 18446744073709551615}', 2**64 - 1),
            ('{"uart_base": "0xffffffffffffffff"}', 2**64 - 1),
            ('{"uart_base": "0x00000000000000000001"}', 1),
            ('\ufeff {"other": 1,\n "uart_base": 5}\n', 5),
            ("{}", None),
        ]
        for text, address in cases:
            with self.subTest(text):
                (status, _, err), _ = self.load_with(text)
                self.assertEqual(status, 0, err)
                placed = {
                    s["name"]: s["address"]
                    for s in json.loads((self.dir / "map").read_text())["symbols"]
                }
                self.assertEqual(placed.get("uart_base"), address)

    def test_the_address_reaches_the_image(self):
        obj = self.file("in.o", sample_object(elf64=True, text_entries=[Entry(0, 4, UART_BASE)]))
        (status, _, err), _ = self.load_with('{"uart_base": "0x12345678"}')
        self.assertEqual(status, 0, err)
        self.assertEqual((self.dir / "image").read_bytes()[0:4], bytes.fromhex("78563412"))
        self.assertTrue(obj.exists())

    def test_refusals_name_line_and_column(self):
        cases = [
            ('{"a": -5}', "not negative", 1, 8),
            ('{\n  "a": -5\n}', "not negative", 2, 9),
            ('{"a": 1.5}', "whole number", 1, 9),
            ('{"a": 1e3}', "whole number", 1, 9),
            ('{"a": 18446744073709551616}', "above 2^64 - 1", 1, 26),
            ('{"a": "0x10000000000000000"}', "above 2^64 - 1", 1, 27),
            ('{"a": "4096"}', "0x and hexadecimal digits", 1, 12),
            ('{"a": "0x"}', "0x and hexadecimal digits", 1, 10),
            ('{"a": "0x12g"}', "0x and hexadecimal digits", 1, 13),
            ('{"a": " 0x1"}', "0x and hexadecimal digits", 1, 12),
            ('{"a": "0X1"}', "0x and hexadecimal digits", 1, 11),
            ('{"a": 1,\n "b": 2,\n "a": 3}', 'symbol "a" given twice', 3, 4),
            ('{"a": null}', "JSON integer or a 0x string", 1, 10),
            ('{"a": true}', "JSON integer or a 0x string", 1, 10),
            ('{"a": [1]}', "JSON integer or a 0x string", 1, 7),
            ('{"a": {"b": 1}}', "JSON integer or a 0x string", 1, 7),
            ("[]", "expected an object", 1, 1),
            ('"0x10"', "expected an object", 1, 6),
            ("4096", "expected an object", 1, 4),
            ("", "unexpected end of input", 1, 1),
            ('{"a": 1', "unexpected end of input", 1, 8),
            ('{"a": 1,}', "syntax error", 1, 9),
            ('{"a" 1}', "syntax error", 1, 6),
            ("{} {}", "syntax error", 1, 4),
            ('{"a": 1}\n\n  x', "syntax error", 3, 3),
            ("{\"a\": '1'}", "syntax error", 1, 7),
        ]
        for text, message, line, column in cases:
            with self.subTest(text):
                (status, out, err), symbols = self.load_with(text)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(len(err), 1, err)
                self.assertTrue(err[0].startswith(f"qorm-elf: {symbols}: "), err)
                self.assertIn(message, err[0])
                self.assertTrue(err[0].endswith(f" at line {line}, column {column}"), err)
                self.assertOnly("in.o", "symbols.json")

    def test_bytes_that_are_not_utf8(self):
        (status, _, err), symbols = self.load_with(b'{"a\xff": 1}')
        self.assertEqual(status, 1)
        self.assertTrue(err[0].startswith(f"qorm-elf: {symbols}: "), err)
        self.assertTrue(err[0].endswith(" at line 1, column 4"), err)

    def test_only_undefined_symbols_are_asked_about(self):
        # A file naming a defined symbol changes nothing; the defined address stands.
        (status, _, err), _ = self.load_with('{"counter": 1, "uart_base": 2}')
        self.assertEqual(status, 0, err)
        placed = {
            s["name"]: s["address"] for s in json.loads((self.dir / "map").read_text())["symbols"]
        }
        self.assertNotEqual(placed["counter"], 1)


class OutputTest(Workspace):
    """Outputs replace their targets whole, or not at all, and leave no temporary behind."""

    def setUp(self):
        super().setUp()
        self.good = self.file("good.o", sample_object(text_entries=[Entry(0, 4, COUNTER)]))
        self.bad = self.file("bad.o", sample_object(text_entries=[Entry(0, 10, COUNTER)]))

    def test_refused_load_keeps_existing_outputs(self):
        image = self.file("image", b"old image")
        map_file = self.file("map.json", b"old map")
        status, _, err = run("load", self.bad, "--base", 0, "--map", map_file, "-o", image)
        self.assertEqual(status, 1, err)
        self.assertEqual((image.read_bytes(), map_file.read_bytes()), (b"old image", b"old map"))
        self.assertOnly("good.o", "bad.o", "image", "map.json")

    def test_success_replaces_outputs_keeping_the_mode_or_giving_a_new_files(self):
        image = self.file("image", b"old image")
        image.chmod(0o604)
        run_status = subprocess.run(
            [
                "sh",
                "-c",
                'umask 027 && exec "$@"',
                "sh",
                TOOL,
                "load",
                self.good,
                "--base",
                "0",
                "--map",
                self.dir / "map.json",
                "-o",
                image,
            ],
            check=False,
        ).returncode
        self.assertEqual(run_status, 0)
        self.assertNotEqual(image.read_bytes(), b"old image")
        self.assertEqual(stat.S_IMODE(image.stat().st_mode), 0o604)
        self.assertEqual(stat.S_IMODE((self.dir / "map.json").stat().st_mode), 0o640)
        self.assertOnly("good.o", "bad.o", "image", "map.json")

    def test_unwritable_output_keeps_every_target(self):
        self.dir.chmod(0o777)  # the tests run the tool as an unprivileged user
        readonly = self.dir / "readonly"
        readonly.mkdir()
        self.file("readonly/map.json", b"old map")
        readonly.chmod(0o555)
        image = self.file("image", b"old image")
        (self.dir / "adir").mkdir()
        cases = [
            (
                "missing directory",
                self.dir / "absent" / "image",
                image,
                "No such file or directory",
            ),
            ("read-only directory", readonly / "image", image, "Permission denied"),
            ("map in a read-only directory", image, readonly / "map.json", "Permission denied"),
            (
                "map in a missing directory",
                image,
                self.dir / "absent" / "map.json",
                "No such file or directory",
            ),
            ("map is a directory", image, self.dir / "adir", "Is a directory"),
        ]
        for name, image_target, map_target, text in cases:
            with self.subTest(name):
                status, _, err = run(
                    "load",
                    self.good,
                    "--base",
                    0,
                    "--map",
                    map_target,
                    "-o",
                    image_target,
                    unprivileged=True,
                )
                self.assertEqual(status, 1, err)
                failed = image_target if image_target != image else map_target
                self.assertEqual(err, [f"qorm-elf: {failed}: {text}"])
                self.assertEqual(image.read_bytes(), b"old image")
                self.assertEqual((readonly / "map.json").read_bytes(), b"old map")
                self.assertEqual(os.listdir(readonly), ["map.json"])
                self.assertOnly("good.o", "bad.o", "image", "readonly", "adir")

    def test_failed_write_removes_the_temporary(self):
        big = self.file(
            "big.o",
            write(
                ElfObject(
                    sections=[Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, SHT_NOBITS, 8, 1 << 20)],
                    symbols=[],
                )
            ),
        )
        image = self.file("image", b"old image")
        # Writes beyond the file size limit fail with EFBIG once SIGXFSZ is ignored.
        done = subprocess.run(
            [
                "sh",
                "-c",
                'ulimit -f 64 && trap "" XFSZ && exec "$@"',
                "sh",
                TOOL,
                "load",
                str(big),
                "--base",
                "0",
                "-o",
                str(image),
            ],
            capture_output=True,
            text=True,
            check=False,
        )
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"qorm-elf: {image}: File too large\n")
        self.assertEqual(image.read_bytes(), b"old image")
        self.assertOnly("good.o", "bad.o", "big.o", "image")

    def test_device_is_written_in_place(self):
        self.assertEqual(run("load", self.good, "--base", 0, "-o", "/dev/null")[0], 0)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))


class NamesTest(Workspace):
    """Names that are not UTF-8 still give JSON that parses, with U+FFFD for the bad bytes."""

    def test_json_outputs_parse(self):
        for elf64, rela in VARIANTS:
            with self.subTest(variant_name(elf64, rela)):
                obj = self.file(
                    "in.o",
                    sample_object(
                        elf64,
                        rela,
                        [Entry(0, 4, START, 0), Entry(4, 4, LIMIT)],
                        name_of_start=b"bad\xff\xfename\xc3",
                    ),
                )
                status, listing, err = run("relocations", obj, "--json")
                self.assertEqual(status, 0, err)
                entries = json.loads(listing.decode("utf-8"))
                self.assertEqual(entries[0]["symbol"], "bad\ufffd\ufffdname\ufffd")
                status, _, err = run(
                    "load",
                    obj,
                    "--base",
                    0,
                    "--map",
                    self.dir / "map.json",
                    "-o",
                    self.dir / "image",
                )
                self.assertEqual(status, 0, err)
                placed = json.loads((self.dir / "map.json").read_bytes().decode("utf-8"))
                self.assertIn("bad\ufffd\ufffdname\ufffd", [s["name"] for s in placed["symbols"]])

    def test_names_print_escaped_on_one_line(self):
        name = b"evil\nqorm-elf: forged\x1b[31m\\\t"
        shown = "evil\\nqorm-elf: forged\\x1b[31m\\\\\\t"
        obj = self.file(
            "in.o",
            write(
                ElfObject(
                    sections=[Section(b".text", bytes(8), SHF_ALLOC | SHF_EXECINSTR)],
                    symbols=[Symbol(name)],
                    relocations={b".text": [Entry(0, 4, 1)]},
                )
            ),
        )
        status, _, err = run("check", obj, "--base", 0)
        self.assertEqual(status, 1)
        self.assertDiagnostics(err, obj, count=1)
        self.assertTrue(err[0].endswith(f"against {shown}: undefined symbol"), err)
        status, out, err = run("relocations", obj)
        self.assertEqual(status, 0, err)
        self.assertEqual(
            out.decode().splitlines()[2], f"      0     0x0     4  {shown}     0x0    0x0"
        )
        status, out, err = run("relocations", obj, "--json")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)[0]["symbol"], name.decode())


class RelocationsTest(Workspace):
    def test_mips64_entries_show_their_three_types(self):
        # r_info of ELF64 MIPS: a 32-bit symbol index, then r_ssym, r_type3, r_type2, r_type;
        # the writer puts Entry.type in the low 32 bits and Entry.symbol in the high ones.
        entry = Entry(0, 6, (4 << 24) | (7 << 16) | (36 << 8) | 3, 1)
        obj = self.file(
            "in.o",
            write(
                ElfObject(
                    sections=[Section(b".text", bytes(8))],
                    symbols=[
                        Symbol(b"a"),
                        Symbol(b"b"),
                        Symbol(b"c"),
                        Symbol(b"d"),
                        Symbol(b"e"),
                        Symbol(b"mips_symbol"),
                    ],
                    relocations={b".text": [entry]},
                    elf64=True,
                    machine=8,
                )
            ),
        )
        status, out, err = run("relocations", obj, "--json")
        self.assertEqual(status, 0, err)
        self.assertEqual(
            json.loads(out),
            [
                {
                    "section": ".rela.text",
                    "target": ".text",
                    "index": 0,
                    "offset": 0,
                    "type": 4,
                    "type2": 7,
                    "type3": 36,
                    "special_symbol": 3,
                    "symbol": "mips_symbol",
                    "addend": 1,
                    "reads": 0,
                }
            ],
        )
        status, out, err = run("relocations", obj)
        self.assertEqual(status, 0, err)
        self.assertEqual(
            out.decode().splitlines()[1:],
            [
                "  Index  Offset  Type  Type2  Type3  Ssym  Symbol       Addend  Reads",
                "      0     0x0     4      7     36     3  mips_symbol     0x1    0x0",
            ],
        )

    def test_refused_listing_writes_nothing(self):
        # .text's entries are sound; .data's names a symbol past the table, and is read last.
        obj = self.file(
            "in.o",
            write(
                ElfObject(
                    sections=[Section(b".text", bytes(8)), Section(b".data", bytes(8))],
                    symbols=[Symbol(b"a")],
                    relocations={b".text": [Entry(0, 4, 1)], b".data": [Entry(0, 4, 9)]},
                )
            ),
        )
        for extra in ([], ["--json"]):
            with self.subTest(extra=extra):
                status, out, err = run("relocations", obj, *extra)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(
                    err, [f"qorm-elf: {obj}: .rela.data entry 0: symbol index out of range"]
                )

    def test_json_is_written_as_a_json_writer_writes_it(self):
        names = [
            b"plain",
            b'quote"back\\slash',
            b"bad\xff\xc3utf8",
            "caf\u00e9".encode(),
            b"ctl\x01\x1f\x7f\n\t\b\f\r",
        ]
        obj = self.file(
            "in.o",
            write(
                ElfObject(
                    sections=[Section(b'.te"xt', bytes(32))],
                    symbols=[Symbol(name) for name in names],
                    relocations={b'.te"xt': [Entry(4 * i, 4, i + 1, i - 2) for i in range(5)]},
                    elf64=True,
                )
            ),
        )
        status, out, err = run("relocations", obj, "--json")
        self.assertEqual(status, 0, err)
        listing = json.loads(out.decode("utf-8"))
        self.assertEqual(len(listing), 5)
        self.assertEqual(out, (json.dumps(listing, indent=2, ensure_ascii=False) + "\n").encode())

    def test_json_listing(self):
        entries = [
            Entry(0, 4, UART_BASE, 0x10),
            Entry(8, 2, TEXT, -4),
            Entry(12, 10, HOOK),
            Entry(18, 4, 0, 3),
            Entry(16, 1, LIMIT, 0),
        ]
        for elf64, rela in VARIANTS:
            with self.subTest(variant_name(elf64, rela)):
                obj = self.file("in.o", sample_object(elf64, rela, entries, machine=62))
                status, out, err = run("relocations", obj, "--json")
                self.assertEqual(status, 0, err)
                listing = json.loads(out)
                self.assertEqual(
                    [list(e) for e in listing],
                    [["section", "target", "index", "offset", "type", "symbol", "addend", "reads"]]
                    * 6,
                )
                section = ".rela.text" if rela else ".rel.text"
                first = {
                    "section": section,
                    "target": ".text",
                    "index": 0,
                    "offset": 0,
                    "type": 4,
                    "symbol": "uart_base",
                    "addend": 0x10 if rela else None,
                    "reads": 0 if rela else 0x10,
                }
                self.assertEqual(listing[0], first)
                self.assertEqual(
                    [e["symbol"] for e in listing],
                    ["uart_base", ".text", "hook", "", "limit", "start"],
                )
                self.assertEqual(listing[1]["addend"], -4 if rela else None)
                self.assertIsNone(listing[2]["reads"])  # not a Zelkon code
                self.assertIsNone(listing[3]["reads"])  # the field leaves the section
                self.assertEqual(listing[4]["reads"], 0)
                self.assertEqual(
                    listing[5],
                    {
                        "section": section.replace("text", "data"),
                        "target": ".data",
                        "index": 0,
                        "offset": 0,
                        "type": 5,
                        "symbol": "start",
                        "addend": 8 if rela else None,
                        "reads": 0 if rela else 8,
                    },
                )

    def test_text_listing(self):
        obj = self.file(
            "in.o",
            sample_object(text_entries=[Entry(0, 4, UART_BASE, 0x10), Entry(12, 10, TEXT, -4)]),
        )
        status, out, err = run("relocations", obj)
        self.assertEqual(status, 0, err)
        self.assertEqual(
            out.decode(),
            """\
Relocation section '.rela.text' for '.text' contains 2 entries:
  Index  Offset  Type  Symbol     Addend  Reads
      0     0x0     4  uart_base    0x10    0x0
      1     0xc    10  .text        -0x4

Relocation section '.rela.data' for '.data' contains 1 entry:
  Index  Offset  Type  Symbol  Addend  Reads
      0     0x0     5  start      0x8    0x0
""",
        )

    def test_object_without_relocations(self):
        obj = self.file(
            "in.o", write(ElfObject(sections=[Section(b".text", b"\0" * 4)], symbols=[]))
        )
        self.assertEqual(
            run("relocations", obj), (0, b"There are no relocations in this file.\n", [])
        )
        self.assertEqual(run("relocations", obj, "--json"), (0, b"[]\n", []))

    def test_full_standard_output_is_an_io_error(self):
        obj = self.file("in.o", sample_object())
        with open("/dev/full", "wb") as full:
            done = subprocess.run(
                [TOOL, "relocations", str(obj)],
                stdout=full,
                stderr=subprocess.PIPE,
                text=True,
                check=False,
            )
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "qorm-elf: standard output: No space left on device\n")


def readelf_relocations(path):
    """(section, offset, type, symbol, addend) of each entry that `readelf -rW` shows for an
    ELF64 RELA object."""
    listing = subprocess.run(
        ["readelf", "-rW", path], capture_output=True, text=True, check=True
    ).stdout
    entries, section = [], None
    for line in listing.splitlines():
        heading = re.match(r"Relocation section '(.*)' at offset", line)
        if heading:
            section = heading.group(1)
            continue
        fields = line.split()
        if section is None or len(fields) < 4 or not re.fullmatch(r"[0-9a-f]{16}", fields[0]):
            continue
        info = int(fields[1], 16)
        if len(fields) == 4:  # symbol 0: the addend alone
            symbol, addend = "", int(fields[3], 16)
        else:
            symbol = " ".join(fields[4:-2])
            addend = int(fields[-1], 16) * (-1 if fields[-2] == "-" else 1)
        entries.append((section, int(fields[0], 16), info & 0xFFFFFFFF, symbol, addend))
    return entries


class SystemObjectsTest(Workspace):
    """`relocations --json` against `readelf -rW` on members of the system's static archives."""

    ARCHIVES = ["libz.a", "libelf.a", "libgtest_main.a", "libc_nonshared.a"]
    MEMBERS_PER_ARCHIVE = 25

    def test_agrees_with_readelf(self):
        if not (shutil.which("readelf") and shutil.which("ar")):
            self.skipTest("binutils is not installed")
        archives = [Path("/usr/lib/x86_64-linux-gnu") / name for name in self.ARCHIVES]
        archives = [a for a in archives if a.exists()]
        if not archives:
            self.skipTest("none of the static archives is installed")
        compared = 0
        for archive in archives:
            members = self.dir / archive.name
            members.mkdir()
            subprocess.run(["ar", "x", archive], cwd=members, check=True)
            for member in sorted(members.iterdir())[: self.MEMBERS_PER_ARCHIVE]:
                with self.subTest(f"{archive.name}({member.name})"):
                    status, out, err = run("relocations", member, "--json")
                    self.assertEqual(status, 0, err)
                    listing = [
                        (e["section"], e["offset"], e["type"], e["symbol"], e["addend"])
                        for e in json.loads(out)
                    ]
                    self.assertEqual(listing, readelf_relocations(member))
                    compared += len(listing)
        self.assertGreater(compared, 1000)


def documented_sessions():
    """The shell sessions the README and the pages of docs/ (```console blocks) and the manual
    page's source (literal blocks that start with a command, scdoc's backslash escapes undone)
    show."""
    pages = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
    readme = [
        block
        for page in pages
        for block in re.findall(r"```console\n(.*?)```", page.read_text(), re.DOTALL)
    ]
    page = (SOURCE / "tools" / "qorm-elf" / "qorm-elf.1.scd").read_text()
    page = [
        re.sub(r"\\(.)", r"\1", block)
        for block in re.findall(r"^```\n(\$ .*?)^```", page, re.DOTALL | re.M)
    ]
    return readme, page


class ExampleTest(Workspace):
    """The example that ships: the script writes the object as committed, and every command
    shown in the README, the pages of docs/ and the manual page prints what is shown there."""

    def setUp(self):
        super().setUp()
        shutil.copytree(SOURCE / "examples", self.dir, dirs_exist_ok=True)

    def test_script_writes_the_committed_object(self):
        (self.dir / "blink.o").unlink()
        subprocess.run([sys.executable, self.dir / "make_blink.py"], check=True)
        self.assertEqual(
            (self.dir / "blink.o").read_bytes(), (SOURCE / "examples" / "blink.o").read_bytes()
        )

    def test_firmware_script_writes_the_committed_inputs(self):
        shutil.rmtree(self.dir / "firmware")
        subprocess.run([sys.executable, self.dir / "make_firmware.py"], check=True)
        for name in ("vectors.o", "start.o", "main.o", "libboard.a"):
            with self.subTest(name):
                self.assertEqual(
                    (self.dir / "firmware" / name).read_bytes(),
                    (SOURCE / "examples" / "firmware" / name).read_bytes(),
                )

    def test_gnu_ld_table_offers_only_options_the_link_takes(self):
        readme = (SOURCE / "README.md").read_text()
        table = readme[readme.index("| GNU ld, objcopy | `qorm-elf link` |") :].split("\n\n")[0]
        offered = {
            option
            for row in table.splitlines()[2:]
            for span in re.findall(r"`([^`]*)`", row.split(" | ")[1])
            for option in re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", span)
        }
        self.assertIn("--region", offered)
        status, out, err = run("link", "--help")
        self.assertEqual(status, 0, err)
        listed = set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", out.decode()))
        self.assertEqual(offered - listed, set())

    def test_readme_cmake_rule_writes_the_hex_the_session_shows(self):
        readme = (SOURCE / "README.md").read_text()
        (rule,) = re.findall(r"```cmake\n(.*?)```", readme, re.DOTALL)
        (shown,) = re.findall(r"^\$ tr -d '\\r' < firmware\.hex\n((?::.*\n)+)", readme, re.M)
        project = "cmake_minimum_required(VERSION 3.25)\nproject(firmware NONE)\n"
        (self.dir / "CMakeLists.txt").write_text(project + rule)
        cmake, build = os.environ["QORM_ELF_CMAKE"], self.dir / "build"
        for command in (
            [cmake, "-S", self.dir, "-B", build, "-G", "Ninja", f"-DQORM_ELF={TOOL}"],
            [cmake, "--build", build],
        ):
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual((build / "firmware.hex").read_bytes().replace(b"\r", b"").decode(), shown)

    def test_documented_commands(self):
        readme, page = documented_sessions()
        self.assertTrue(readme)
        self.assertTrue(page)
        env = dict(os.environ, PATH=f"{Path(TOOL).parent}:{os.environ['PATH']}")
        for block in readme + page:
            for command, shown in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.M):
                with self.subTest(command):
                    done = subprocess.run(
                        ["sh", "-c", command],
                        cwd=self.dir,
                        env=env,
                        stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT,
                        text=True,
                        check=False,
                    )
                    self.assertEqual(done.stdout, shown)


if __name__ == "__main__":
    unittest.main()

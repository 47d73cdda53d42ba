"""qorm-elf among real files: where outputs lead (symbolic links, descriptors, devices, pipes),
one file named twice, signals during a write, inputs that never end, modes and owners kept,
holes for zeros, and failures of sync and rename made by a preloaded library.

Environment: as tool_test.py, and QORM_ELF_TEST_FAULTS (the preloaded library)."""

import hashlib
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import (  # noqa: E402
    ElfObject,
    Section,
    write,
    SHF_ALLOC,
    SHF_EXECINSTR,
    SHF_WRITE,
    SHT_NOBITS,
)
from tool_test import (  # noqa: E402
    NOBODY,
    TOOL,
    Workspace,
    reference,
    run,
    sample_object,  # noqa: E402
    Entry,
    COUNTER,
)

FAULTS = os.environ["QORM_ELF_TEST_FAULTS"]
# clang links a sanitizer's runtime into the program, GCC as a shared library: look for either.
_TOOL_BYTES = Path(TOOL).read_bytes()
SANITIZED = b"__asan_init" in _TOOL_BYTES or b"__tsan_init" in _TOOL_BYTES


def with_faults(**variables):
    """The environment that preloads the fault library with QORM_ELF_TEST_<NAME>=value."""
    env = dict(os.environ, LD_PRELOAD=FAULTS, ASAN_OPTIONS="verify_asan_link_order=0")
    env.update({f"QORM_ELF_TEST_{name}": str(value) for name, value in variables.items()})
    return env


def tool(*args, env=None, stdout=subprocess.PIPE, shell_prefix=None):
    """Exit status and standard error of the tool, run directly or after a shell prefix."""
    command = [TOOL, *map(str, args)]
    if shell_prefix:
        command = ["sh", "-c", shell_prefix + ' && exec "$@"', "sh", *command]
    done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, env=env, check=False)
    return done.returncode, done.stderr.decode("utf-8", "replace").splitlines()


def data_object(size):
    """One .data section of `size` bytes, none of them zero: every block must be written."""
    return write(
        ElfObject(
            sections=[Section(b".data", bytes([0xA5]) * size, SHF_ALLOC | SHF_WRITE, align=8)],
            symbols=[],
        )
    )


def nobits_object(size, data=b"\x01" * 16):
    """A little .data, then a .bss of `size` bytes: an image of mostly zeros."""
    return write(
        ElfObject(
            sections=[
                Section(b".data", data, SHF_ALLOC | SHF_WRITE, align=8),
                Section(b".bss", b"", SHF_ALLOC | SHF_WRITE, SHT_NOBITS, 4096, size),
            ],
            symbols=[],
        )
    )


def read_fifo(path, into):
    with open(path, "rb") as fifo:
        into.append(fifo.read())


def feed_fifo(path, chunks):
    try:
        with open(path, "wb") as fifo:
            for chunk in chunks:
                fifo.write(chunk)
    except BrokenPipeError:
        pass


class Files(Workspace):
    def setUp(self):
        super().setUp()
        self.obj = self.file("in.o", sample_object(text_entries=[Entry(0, 4, COUNTER)]))
        status, _ = reference(self.obj, 0, self.dir / ".expected")
        self.assertEqual(status, 0)
        self.expected = (self.dir / ".expected").read_bytes()
        (self.dir / ".expected").unlink()


class OutputPathTest(Files):
    """An output is followed to what it names."""

    def test_descriptor_paths_write_to_the_descriptor_held(self):
        (self.dir / "link").symlink_to("/proc/self/fd/1")
        (self.dir / "link to link").symlink_to(self.dir / "link")
        (self.dir / "fd3").symlink_to("/proc/self/fd/3")
        for target, redirect in [
            ("link", ">"),
            ("link to link", ">"),
            ("/proc/self/fd/1", ">"),
            (f"{self.dir}/fd3", "3>"),
        ]:
            with self.subTest(target):
                redirected = self.file("redirected", b"")
                held = redirected.stat().st_ino
                done = subprocess.run(
                    [
                        "sh",
                        "-c",
                        f'exec "$@" {redirect}redirected',
                        "sh",
                        TOOL,
                        "load",
                        str(self.obj),
                        "--base",
                        "0",
                        "-o",
                        target,
                    ],
                    stderr=subprocess.PIPE,
                    cwd=self.dir,
                    check=False,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                # The very file the descriptor holds, not a new one put in its place.
                self.assertEqual(redirected.stat().st_ino, held)
                self.assertEqual(redirected.read_bytes(), self.expected)
                self.assertTrue((self.dir / "link").is_symlink())
                redirected.unlink()
                self.assertOnly("in.o", "link", "link to link", "fd3")

    def test_link_to_a_regular_file_stays_a_link(self):
        (self.dir / "sub").mkdir()
        target = self.file("sub/image", b"old")
        target.chmod(0o750)
        (self.dir / "link").symlink_to("sub/image")
        (self.dir / "sub" / "chain").symlink_to("../link")
        (self.dir / "dangling").symlink_to("sub/new")
        for given, written in [
            ("link", target),
            ("sub/chain", target),
            ("dangling", self.dir / "sub" / "new"),
        ]:
            with self.subTest(given):
                status, _, err = run("load", self.obj, "--base", 0, "-o", self.dir / given)
                self.assertEqual(status, 0, err)
                self.assertTrue((self.dir / given).is_symlink())
                self.assertEqual(written.read_bytes(), self.expected)
        self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o750)
        self.assertEqual(
            sorted(p.name for p in (self.dir / "sub").iterdir()), ["chain", "image", "new"]
        )

    def test_pipe_is_written_in_place(self):
        obj = self.file("zeros.o", nobits_object(1 << 16))
        status, _ = reference(obj, 0, self.dir / "expected")
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=read_fifo, args=(fifo, got))
        reader.start()
        status, _, err = run("load", obj, "--base", 0, "-o", fifo)
        reader.join()
        self.assertEqual(status, 0, err)
        self.assertTrue(stat.S_ISFIFO(fifo.lstat().st_mode))
        self.assertEqual(got, [(self.dir / "expected").read_bytes()])

    def test_gaps_are_filled_wherever_the_image_goes(self):
        """A binary whose two sections lie 8 MiB apart: the gap is the fill in a new file, over
        an old one, on standard output and through a pipe, and a gap of zeros is a hole."""
        gap = 8 << 20
        sections = [
            Section(b".rodata", b"\x11" * 5, SHF_ALLOC),
            Section(b".text", b"\x22" * 4, SHF_ALLOC | SHF_EXECINSTR, align=gap),
        ]
        obj = self.file("gap.o", write(ElfObject(sections=sections, symbols=[])))
        holes = self.dir / "probe"
        with open(holes, "wb") as f:
            f.truncate(gap)
        keeps_holes = holes.stat().st_blocks * 512 < 1 << 20
        holes.unlink()
        for fill in (0, 0xA5):
            expected = b"\x11" * 5 + bytes([fill]) * (gap - 5) + b"\x22" * 4
            link = ["link", obj, "--base", 0, "--gap-fill", fill]
            with self.subTest(fill=fill):
                image = self.dir / "image"
                for existing in (False, True):
                    if existing:
                        image.write_bytes(b"old")
                    status, _, err = run(*link, "-o", image)
                    self.assertEqual((status, err), (0, []))
                    self.assertEqual(image.read_bytes(), expected)
                if fill == 0 and keeps_holes:
                    self.assertLess(image.stat().st_blocks * 512, 1 << 20)
                status, out, err = run(*link, "-o", "/dev/stdout")
                self.assertEqual((status, err), (0, []))
                self.assertEqual(out, expected)
                fifo = self.dir / "fifo"
                os.mkfifo(fifo)
                got = []
                reader = threading.Thread(target=read_fifo, args=(fifo, got))
                reader.start()
                status, _, err = run(*link, "-o", fifo)
                reader.join()
                self.assertEqual((status, err), (0, []))
                self.assertEqual(got, [expected])
                fifo.unlink()
                image.unlink()


class SameFileTest(Files):
    """One file named twice, however it is spelled, is a usage error and nothing is written."""

    def test_spellings_of_one_file(self):
        (self.dir / "d").mkdir()
        (self.dir / "link.o").symlink_to("in.o")
        symbols = self.file("symbols.json", "{}")
        spellings = ["./img.bin", f"{self.dir}/img.bin", "d/../img.bin", "d/./../img.bin"]
        cases = [(["-o", "img.bin", "--map", other], other, "--map and -o") for other in spellings]
        cases += [
            (["-o", "in.o"], "in.o", "-o and OBJECT"),
            (["-o", "./link.o"], "./link.o", "-o and OBJECT"),
            (
                ["-o", "img.bin", "--map", f"{self.dir}/in.o"],
                f"{self.dir}/in.o",
                "--map and OBJECT",
            ),
            (["-o", "d/../symbols.json"], "d/../symbols.json", "-o and --symbols"),
            (["-o", "img.bin", "--map", "symbols.json"], "symbols.json", "--map and --symbols"),
        ]
        for exists in (False, True):
            if exists:
                self.file("img.bin", b"old")
            for options, named, text in cases:
                with self.subTest(options=options, exists=exists):
                    status, out, err = run(
                        "load",
                        "in.o",
                        "--base",
                        0,
                        "--symbols",
                        "symbols.json",
                        *options,
                        cwd=self.dir,
                    )
                    self.assertEqual((status, out), (2, b""), err)
                    self.assertEqual(
                        err,
                        [
                            f"qorm-elf: {named}: {text} name the same file",
                            "qorm-elf: run 'qorm-elf load --help' for usage",
                        ],
                    )
                    self.assertEqual(self.obj.read_bytes()[:4], b"\x7fELF")
                    self.assertEqual(symbols.read_text(), "{}")
                    self.assertEqual(
                        (self.dir / "img.bin").exists() and (self.dir / "img.bin").read_bytes(),
                        exists and b"old",
                    )

    def test_different_files_are_written(self):
        (self.dir / "d").mkdir()
        status, _, err = run(
            "load", "in.o", "--base", 0, "-o", "d/img.bin", "--map", "img.bin", cwd=self.dir
        )
        self.assertEqual(status, 0, err)
        self.assertEqual((self.dir / "d" / "img.bin").read_bytes(), self.expected)


@unittest.skipIf(SANITIZED, "the fault library cannot be preloaded before the sanitizer")
class InterruptedTest(Workspace):
    """A signal during a large write removes the temporaries and exits with 128 + N; the old
    outputs stay. The preloaded library holds the tool in its first or second sync, when one or
    both temporaries are complete, until the signal comes."""

    def paused_load(self, paused, *args, pause=1, before=()):
        """The tool started with `args`, once it waits in its `pause`th sync; killed at the end
        of the test whatever happens."""
        paused.unlink(missing_ok=True)
        process = subprocess.Popen(
            [*before, TOOL, *map(str, args)],
            stderr=subprocess.PIPE,
            env=with_faults(PAUSE_FSYNC=pause, PAUSED=paused),
        )
        self.addCleanup(process.communicate)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        deadline = time.monotonic() + 60
        while not paused.exists():
            self.assertIsNone(process.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        paused.unlink()
        return process

    def test_signals_during_the_write(self):
        obj = self.file("big.o", data_object(32 << 20))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for pause in (1, 2):
                with self.subTest(signal=sig.name, sync=pause):
                    for leftover in self.dir.iterdir():
                        if leftover.name != "big.o":
                            leftover.unlink()
                    image = self.file("image", b"old image")
                    map_file = self.file("map.json", b"old map")
                    process = self.paused_load(
                        self.dir / "paused",
                        "load",
                        obj,
                        "--base",
                        0,
                        "--map",
                        map_file,
                        "-o",
                        image,
                        pause=pause,
                    )
                    temporaries = [p.name for p in self.dir.iterdir() if ".tmp-" in p.name]
                    self.assertEqual(len(temporaries), pause, temporaries)
                    process.send_signal(sig)
                    _, err = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, 128 + sig, err)
                    self.assertEqual(image.read_bytes(), b"old image")
                    self.assertEqual(map_file.read_bytes(), b"old map")
                    self.assertOnly("big.o", "image", "map.json")

    def test_an_ignored_hangup_stays_ignored(self):
        obj = self.file("in.o", sample_object(text_entries=[]))
        process = self.paused_load(
            self.dir / "paused",
            "load",
            obj,
            "--base",
            0,
            "-o",
            self.dir / "image",
            before=["sh", "-c", 'trap "" HUP && exec "$@"', "sh"],
        )
        process.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(process.poll())
        process.terminate()
        self.assertEqual(process.wait(timeout=60), 128 + signal.SIGTERM)
        self.assertOnly("in.o")


class InputLimitTest(Workspace):
    """Inputs that are not regular files are read up to a limit, and memory that runs out is
    named with the file being read."""

    def test_pipes_within_and_beyond_the_limits(self):
        obj = sample_object(text_entries=[])
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        regular = self.file("in.o", obj)
        symbols = self.file("symbols.json", '{"uart_base": 1}')
        too_long = [b"{" + b" " * ((64 << 20) - 1), b"}"]
        cases = [
            ("object", [obj], ["relocations", fifo], 0, None),
            (
                "symbols file",
                [b'{"uart_base": 1}'],
                ["check", regular, "--base", 0, "--symbols", fifo],
                0,
                None,
            ),
            (
                "symbols file of 64 MiB",
                [b"{" + b" " * ((64 << 20) - 2) + b"}"],
                ["check", regular, "--base", 0, "--symbols", fifo],
                0,
                None,
            ),
            (
                "symbols file past 64 MiB",
                too_long,
                ["check", regular, "--base", 0, "--symbols", fifo],
                1,
                f"qorm-elf: {fifo}: more than 64 MiB, the most read from a file that is not a "
                "regular file",
            ),
        ]
        for name, chunks, args, status, text in cases:
            with self.subTest(name):
                writer = threading.Thread(target=feed_fifo, args=(fifo, chunks))
                writer.start()
                got, out, err = run(*args)
                writer.join()
                self.assertEqual(got, status, err)
                if text:
                    self.assertEqual(len(err), 1, err)
                    self.assertIn(text, err[0])
                if name == "object":
                    self.assertEqual(out, run("relocations", regular)[1])
        del symbols

    @unittest.skipIf(SANITIZED, "the sanitizer reserves more address space than the limit")
    def test_out_of_memory_names_the_file(self):
        obj = self.file("in.o", sample_object(text_entries=[]))
        for args, named in [
            (["relocations", "/dev/zero"], "/dev/zero"),
            (["check", "/dev/zero", "--base", 0], "/dev/zero"),
            (["load", "/dev/zero", "--base", 0, "-o", self.dir / "image"], "/dev/zero"),
            (["check", obj, "--base", 0, "--symbols", "/dev/zero"], "/dev/zero"),
        ]:
            with self.subTest(args=args):
                # 48 MiB of address space: less than the symbols file's limit, too.
                status, err = tool(*args, shell_prefix="ulimit -v 49152")
                self.assertEqual((status, err), (1, [f"qorm-elf: {named}: out of memory"]))
        self.assertOnly("in.o")


class ReplacedTest(Files):
    """A replaced output keeps its mode, and its owner when root replaces it."""

    def test_mode_is_kept(self):
        for mode in (0o444, 0o750, 0o600, 0o2755):
            with self.subTest(mode=oct(mode)):
                image = self.file("image", b"old")
                image.chmod(mode)
                status, err = tool(
                    "load", self.obj, "--base", 0, "-o", image, shell_prefix="umask 077"
                )
                self.assertEqual(status, 0, err)
                self.assertEqual(image.read_bytes(), self.expected)
                self.assertEqual(stat.S_IMODE(image.stat().st_mode), mode)
                image.unlink()

    @unittest.skipUnless(os.geteuid() == 0, "only root can give a file to another user")
    def test_owner_is_kept(self):
        image = self.file("image", b"old")
        os.chown(image, NOBODY, NOBODY)
        self.assertEqual(run("load", self.obj, "--base", 0, "-o", image)[0], 0)
        self.assertEqual((image.stat().st_uid, image.stat().st_gid), (NOBODY, NOBODY))
        self.assertEqual(image.read_bytes(), self.expected)


class SparseTest(Workspace):
    """Runs of zero blocks in the image are holes in the file: it reads the same and takes no
    room for them."""

    def test_bss_takes_no_blocks(self):
        probe = self.dir / "probe"
        with open(probe, "wb") as f:
            f.truncate(8 << 20)
        if probe.stat().st_blocks * 512 >= 1 << 20:
            self.skipTest(f"the file system under {self.dir} keeps no holes")
        probe.unlink()
        size = 64 << 20
        obj = self.file("big.o", nobits_object(size, b"\x01" * 5000))
        image = self.dir / "image"
        status, _, err = run("load", obj, "--base", 0, "-o", image)
        self.assertEqual(status, 0, err)
        self.assertEqual(reference(obj, 0, self.dir / "dense")[0], 0)
        self.assertEqual(image.stat().st_size, (self.dir / "dense").stat().st_size)
        self.assertLess(image.stat().st_blocks * 512, 1 << 20)
        digest = [
            hashlib.sha256(path.read_bytes()).digest() for path in (image, self.dir / "dense")
        ]
        self.assertEqual(digest[0], digest[1])


@unittest.skipIf(SANITIZED, "the fault library cannot be preloaded before the sanitizer")
class FailedWriteTest(Files):
    """A fault at each step of the write: every target keeps its old file or takes its new one,
    and a file that is neither where it belongs is named."""

    OUTPUTS = ("image", "map.json")

    def load(self, **faults):
        return tool(
            "load",
            self.obj,
            "--base",
            0,
            "--map",
            self.dir / "map.json",
            "-o",
            self.dir / "image",
            env=with_faults(**faults),
        )

    def old(self, output):
        return b"old " + output.encode()

    def hidden(self, output, tag):
        """The contents of the hidden files `.OUTPUT.TAG-*` beside `output`."""
        return [path.read_bytes() for path in self.dir.glob(f".{output}.{tag}-*")]

    def clear(self):
        for path in self.dir.iterdir():
            if path.name != "in.o":
                path.unlink()

    def test_failed_step_leaves_every_old_file(self):
        for existing in (self.OUTPUTS, ("map.json",), ("image",), ()):
            # Each replaced file is renamed aside, then each new one in.
            renames = [o for o in self.OUTPUTS if o in existing] + list(self.OUTPUTS)
            cases = [("sync", {"FAIL_FSYNC": n}, o) for n, o in enumerate(self.OUTPUTS, 1)]
            cases += [("rename", {"FAIL_RENAME": n}, o) for n, o in enumerate(renames, 1)]
            for step, faults, failed in cases:
                with self.subTest(step, faults=faults, existing=existing):
                    for output in existing:
                        self.file(output, self.old(output))
                    status, err = self.load(**faults)
                    self.assertEqual(status, 1)
                    self.assertEqual(err, [f"qorm-elf: {self.dir / failed}: Input/output error"])
                    for output in existing:
                        self.assertEqual((self.dir / output).read_bytes(), self.old(output))
                    self.assertOnly("in.o", *existing)
                    self.clear()

    def test_old_file_that_cannot_be_put_back_is_named(self):
        # The image's rename in fails, and so does every rename back.
        for output in self.OUTPUTS:
            self.file(output, self.old(output))
        status, err = self.load(FAIL_RENAME_FROM=3)
        self.assertEqual(status, 1)
        self.assertEqual(err[0], f"qorm-elf: {self.dir / 'image'}: Input/output error")
        self.assertEqual(len(err), 3)
        for output, line in zip(self.OUTPUTS, err[1:]):
            (kept,) = self.dir.glob(f".{output}.old-*")
            self.assertEqual(
                line,
                f"qorm-elf: {self.dir / 'image'}: the previous {self.dir / output} could not be"
                f" put back (Input/output error): it is kept as {kept}",
            )
            self.assertEqual(kept.read_bytes(), self.old(output))
            self.assertFalse((self.dir / output).exists())

    def test_old_file_that_cannot_be_removed_is_warned_of(self):
        self.file("image", self.old("image"))
        status, err = tool(
            "load", self.obj, "--base", 0, "-o", self.dir / "image", env=with_faults(FAIL_UNLINK=1)
        )
        self.assertEqual(status, 0)
        (left,) = self.dir.glob(".image.old-*")
        self.assertEqual(
            err,
            [
                f"qorm-elf: warning: {self.dir / 'image'}: the previous file is left as {left}:"
                " Input/output error"
            ],
        )
        self.assertEqual(left.read_bytes(), self.old("image"))
        self.assertEqual((self.dir / "image").read_bytes(), self.expected)

    def test_crash_at_each_step(self):
        """Killed at each step of replacing one file: what is left, and under which names."""
        image = self.dir / "image"
        cases = [
            # (fault, at the target, the new bytes hidden, the old bytes hidden)
            ({"CRASH_RENAME": 1}, "old", 1, 0),  # before the old file is moved aside
            ({"CRASH_RENAME": 2}, None, 1, 1),  # moved aside, the new one not yet in
            ({"CRASH_UNLINK": 1}, "new", 0, 1),  # in, the old one not yet removed
        ]
        for faults, target, new_hidden, old_hidden in cases:
            with self.subTest(faults=faults):
                self.file("image", self.old("image"))
                status, _ = tool(
                    "load", self.obj, "--base", 0, "-o", image, env=with_faults(**faults)
                )
                self.assertEqual(status, -signal.SIGKILL)
                want = {"old": self.old("image"), "new": self.expected}
                if target is None:
                    self.assertFalse(image.exists())
                else:
                    self.assertEqual(image.read_bytes(), want[target])
                self.assertEqual(self.hidden("image", "tmp"), [self.expected] * new_hidden)
                self.assertEqual(self.hidden("image", "old"), [self.old("image")] * old_hidden)
                self.clear()


if __name__ == "__main__":
    unittest.main()

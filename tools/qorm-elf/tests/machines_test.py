"""Objects for other architectures than Zelkon through `load`, `check` and `link`: the names of
the machines the tool knows, against GNU readelf's, and the diagnostics of a mixed link.

Environment: QORM_ELF (the tool), QORM_ELF_SOURCE (the source tree, for the table of machines)."""

import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import ElfObject, Entry, Section, Symbol, write, SHF_ALLOC, SHF_EXECINSTR  # noqa
from tool_test import SOURCE, Workspace, run  # noqa: E402

CODE = SHF_ALLOC | SHF_EXECINSTR


def known_machines():
    """(number, name) of every line of the loader's table of other architectures."""
    table = (SOURCE / "lib/qorm-elf-object/src/machines.def").read_text()
    return [
        (int(number), name)
        for number, name in re.findall(r'^QORM_ELF_MACHINE\((\d+), "([^"]*)"\)$', table, re.M)
    ]


def object_for(machine, elf64=False, entries=()):
    """A .text of 8 bytes, a global `start` in it and an entry of each type in `entries`."""
    return write(
        ElfObject(
            sections=[Section(b".text", bytes(8), CODE, align=4)],
            symbols=[Symbol(b"start", b".text")],
            relocations={b".text": [Entry(0, code, 1) for code in entries]},
            elf64=elf64,
            machine=machine,
        )
    )


def readelf_machine(path):
    shown = subprocess.run(["readelf", "-h", path], capture_output=True, text=True, check=True)
    return re.search(r"^\s*Machine:\s*(.*?)\s*$", shown.stdout, re.M).group(1)


class ForeignMachineTest(Workspace):
    def test_names_are_readelfs(self):
        if not shutil.which("readelf"):
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        machines = known_machines()
        self.assertIn((62, "Advanced Micro Devices X86-64"), machines)
        for number, name in machines:
            with self.subTest(machine=number):
                path = self.file(f"m{number}.o", object_for(number))
                self.assertEqual(readelf_machine(path), name)
                self.assertEqual(
                    run("check", path, "--base", 0),
                    (1, b"", [f"qorm-elf: {path}: object for machine {number} ({name})"]),
                )

    def test_every_path_refuses_a_known_other_machine_unless_asked_for(self):
        """An x86-64 object with an entry of type 10: refused for its machine, not entry by
        entry; with --machine 62 its entries are read as Zelkon's, as asked."""
        x86_64 = self.file("x86_64.o", object_for(62, elf64=True, entries=[10]))
        refused = "qorm-elf: x86_64.o: object for machine 62 (Advanced Micro Devices X86-64)"
        entry = "qorm-elf: x86_64.o: .rela.text entry 0: .text+0x0 against start: "
        for command in (["load", "x86_64.o", "-o", "image"], ["check", "x86_64.o"]):
            with self.subTest(command=command[0]):
                for machine, status, err in [
                    ([], 1, [refused]),
                    (["--machine", "62"], 1, [entry + "unknown Zelkon relocation 10"]),
                ]:
                    got = run(*command, "--base", 0, *machine, cwd=self.dir)
                    self.assertEqual(got, (status, b"", err))
        self.assertEqual(
            run("link", x86_64, "--base", 0, "-o", self.dir / "image"),
            (
                1,
                b"",
                [f"qorm-elf: {x86_64}: object for machine 62 (Advanced Micro Devices X86-64)"],
            ),
        )
        self.assertOnly("x86_64.o")

    def test_a_mismatch_names_both_sides(self):
        (self.dir / "obj").mkdir()
        self.file("obj/vectors.o", object_for(0))
        self.file("x86_32.o", object_for(3))
        self.file("wide.o", object_for(0, elf64=True))
        self.file("other.o", object_for(0x5A4B))
        for inputs, machine, line in [
            (
                ["obj/vectors.o", "x86_32.o"],
                [],
                "x86_32.o: machine 3 (Intel 80386), " "obj/vectors.o: machine 0",
            ),
            (["obj/vectors.o", "other.o"], [], "other.o: machine 23115, obj/vectors.o: machine 0"),
            (["obj/vectors.o", "wide.o"], [], "wide.o: ELF64, obj/vectors.o: ELF32"),
            (
                ["x86_32.o", "obj/vectors.o"],
                ["--machine", "3"],
                "obj/vectors.o: machine 0, asked for machine 3 (Intel 80386)",
            ),
            (
                ["obj/vectors.o"],
                ["--machine", "62"],
                "obj/vectors.o: machine 0, asked for machine 62 (Advanced Micro Devices X86-64)",
            ),
        ]:
            with self.subTest(inputs=inputs, machine=machine):
                got = run("link", *inputs, "--base", 0, *machine, "-o", "image", cwd=self.dir)
                self.assertEqual(got, (1, b"", [f"qorm-elf: {line}"]))
        self.assertEqual(
            run("link", "x86_32.o", "--base", 0, "--machine", "3", "-o", "image", cwd=self.dir)[0],
            0,
        )


if __name__ == "__main__":
    unittest.main()

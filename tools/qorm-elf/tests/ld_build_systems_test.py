"""Builds a Zelkon program of several objects and an archive through ld.qorm as build systems
call a linker: a Makefile with `LD=`, and a CMake project whose link rule runs CMAKE_LINKER. Each
image must be the one `qorm-elf link` writes for the same inputs.

Environment: QORM_ELF (the tool; ld.qorm is beside it), QORM_ELF_CMAKE."""

import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import archive_writer  # noqa: E402
from ld_dialect_test import LD_QORM, code_object  # noqa: E402
from tool_test import Workspace, run  # noqa: E402

CMAKE = os.environ.get("QORM_ELF_CMAKE") or shutil.which("cmake")
MAKE = shutil.which("make")
NINJA = shutil.which("ninja")

MAKEFILE = """\
LD = ld
LDFLAGS = --gc-sections -z max-page-size=4096 --no-warn-rwx-segments
OBJECTS = start.o main.o

app.elf: $(OBJECTS) libboard.a
\t$(LD) $(LDFLAGS) -o $@ $(OBJECTS) -L. --start-group -lboard --end-group
"""

CMAKE_LISTS = """\
cmake_minimum_required(VERSION 3.25)
project(firmware LANGUAGES C)
# The objects come ready made; the link is the only rule, run by CMAKE_LINKER.
set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(objects ${CMAKE_SOURCE_DIR}/start.o ${CMAKE_SOURCE_DIR}/main.o)
set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED FALSE)
add_executable(app.elf ${objects})
set_target_properties(app.elf PROPERTIES LINKER_LANGUAGE C)
target_link_options(app.elf PRIVATE --gc-sections)
target_link_libraries(app.elf PRIVATE ${CMAKE_SOURCE_DIR}/libboard.a)
"""


class BuildSystemWorkspace(Workspace):
    def setUp(self):
        super().setUp()
        self.file("start.o", code_object({b".text.start": [b"_start"]}, [b"main"]))
        self.file(
            "main.o",
            code_object({b".text.main": [b"main"], b".text.unused": [b"unused"]}, [b"board_init"]),
        )
        board = code_object({b".text.board": [b"board_init"]})
        spare = code_object({b".text.spare": [b"spare"]})
        self.file(
            "libboard.a",
            archive_writer.write([(b"board.o", board, [b"board_init"]), (b"spare.o", spare, [])]),
        )
        status, out, err = run(
            "link",
            "start.o",
            "main.o",
            "libboard.a",
            "--gc-sections",
            "--base",
            0,
            "-O",
            "elf",
            "-o",
            "expected.elf",
            cwd=self.dir,
        )
        self.assertEqual((status, out, err), (0, b"", []))
        self.expected = (self.dir / "expected.elf").read_bytes()

    def build(self, *command, cwd=None):
        done = subprocess.run(
            [*map(str, command)], cwd=cwd or self.dir, capture_output=True, text=True, check=False
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class MakefileTest(BuildSystemWorkspace):
    @unittest.skipUnless(MAKE, "make is not installed")
    def test_make_links_through_ld_qorm(self):
        self.file("Makefile", MAKEFILE)
        self.build(MAKE, f"LD={LD_QORM}")
        self.assertEqual((self.dir / "app.elf").read_bytes(), self.expected)


class CMakeProjectTest(BuildSystemWorkspace):
    @unittest.skipUnless(CMAKE and NINJA, "cmake and ninja are not installed")
    def test_cmake_links_through_cmake_linker(self):
        self.file("CMakeLists.txt", CMAKE_LISTS)
        build = self.dir / "build"
        self.build(CMAKE, "-S", self.dir, "-B", build, "-G", "Ninja", f"-DCMAKE_LINKER={LD_QORM}")
        self.build(CMAKE, "--build", build)
        self.assertEqual((build / "app.elf").read_bytes(), self.expected)


if __name__ == "__main__":
    unittest.main()

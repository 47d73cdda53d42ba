"""`qorm-elf load -O` keeps the duplicate strings of an SHF_MERGE section once, each section in
its own output section as the object lays them out, and `--no-merge` copies them whole; `load`
without -O stays the loader's copy of the object.

Environment: as tool_test.py's."""

import json
import struct
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import elf_writer as ew  # noqa: E402
from tool_test import Workspace, run  # noqa: E402

WORD = 4  # the 32-bit word code: S + A
BASE = 0x8000
STRINGS = b"hello\0world\0world\0lo\0"


class LoadMergeTest(Workspace):
    def setUp(self):
        super().setUp()
        # .text's words point through the section symbol at the second "world" and at "lo".
        self.file(
            "m.o",
            ew.write(
                ew.ElfObject(
                    [
                        ew.Section(b".text", bytes(8), ew.SHF_ALLOC | ew.SHF_EXECINSTR, align=4),
                        ew.Section(
                            b".rodata.str1.1",
                            STRINGS,
                            ew.SHF_ALLOC | ew.SHF_MERGE | ew.SHF_STRINGS,
                            entsize=1,
                        ),
                    ],
                    [ew.Symbol(b"", b".rodata.str1.1", 0, bind=ew.STB_LOCAL, type=ew.STT_SECTION)],
                    {b".text": [ew.Entry(0, WORD, 1, addend=12), ew.Entry(4, WORD, 1, addend=18)]},
                )
            ),
        )

    def loaded(self, *args):
        status, out, err = run(
            "load",
            "m.o",
            "--base",
            hex(BASE),
            *args,
            "--map",
            "map.json",
            "-o",
            "image",
            cwd=self.dir
        )
        self.assertEqual((status, out, err), (0, b"", []))
        image = (self.dir / "image").read_bytes()
        sections = {
            s["name"]: s for s in json.loads((self.dir / "map.json").read_text())["sections"]
        }
        return image, sections

    def test_strings_kept_once_with_an_output_format(self):
        # "hello\0world\0": the second "world" is the first, "lo" ends "hello".
        cases = [
            (("-O", "binary"), 12),
            (("-O", "binary", "--no-merge"), len(STRINGS)),
            ((), len(STRINGS)),
        ]
        for args, size in cases:
            with self.subTest(args=args):
                image, sections = self.loaded(*args)
                rodata = sections[".rodata.str1.1"]
                self.assertEqual(rodata["size"], size)
                if args:  # a link's map shows the bytes each input section brought
                    self.assertEqual([i["size"] for i in rodata["inputs"]], [len(STRINGS)])
                text = sections[".text"]["address"] - BASE
                words = [struct.unpack_from("<I", image, text + at)[0] - BASE for at in (0, 4)]
                self.assertEqual([image[w:].split(b"\0")[0] for w in words], [b"world", b"lo"])


if __name__ == "__main__":
    unittest.main()

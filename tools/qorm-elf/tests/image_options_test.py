"""Runs `qorm-elf link` and `load -O` with memory regions and every image format: the files
against GNU objcopy's conversion of the tool's own ELF output, the map's regions and load
addresses, the memory usage table, an overflowing region and the usage errors of the image
options.

Environment: QORM_ELF (the tool)."""

import json
import shutil
import subprocess
import sys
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
    SHF_EXECINSTR,
    SHF_WRITE,
    SHT_NOBITS,
    STT_FUNC,
    STT_OBJECT,
)
from link_test import LinkWorkspace, word_at  # noqa: E402
from readelf_listing import READELF, readelf  # noqa: E402
from tool_test import run  # noqa: E402

WORD = 4  # the 32-bit word code: S + A
CODE = SHF_ALLOC | SHF_EXECINSTR
DATA = SHF_ALLOC | SHF_WRITE
FLASH, RAM = 0x0800_0000, 0x2000_0000
REGIONS = ("--region", f"FLASH={FLASH:#x}:1K:rx", "--region", f"RAM={RAM:#x}:256:rwx")
DATA_BYTES = bytes(range(0xA0, 0xAC))
OBJCOPY = shutil.which("objcopy")


def firmware():
    """An object with 8 bytes of read-only data, 64 of code whose first word holds
    __data_load_start and second the address of `counter`, 12 of initialised data and 16 of
    .bss: in FLASH and RAM, .rodata at 0x08000000, .text at 0x08000008, .data at 0x20000000
    loaded at 0x08000048, .bss at 0x2000000c."""
    return write(
        ElfObject(
            [
                Section(b".text", b"\x5a" * 64, CODE, align=4),
                Section(b".rodata", b"rodata!\0", SHF_ALLOC, align=4),
                Section(b".data", DATA_BYTES, DATA, align=4),
                Section(b".bss", b"", DATA, SHT_NOBITS, align=4, size=16),
            ],
            [
                Symbol(b"main", b".text", 0, type=STT_FUNC, size=64),
                Symbol(b"counter", b".data", 4, type=STT_OBJECT, size=4),
                Symbol(b"__data_load_start"),
            ],
            {b".text": [Entry(0, WORD, 3, 0), Entry(4, WORD, 2, 0)]},
        )
    )


# Where firmware() goes in REGIONS: each section's region, VMA and LMA.
FIRMWARE_PLACES = {
    ".rodata": ("FLASH", FLASH, FLASH),
    ".text": ("FLASH", FLASH + 8, FLASH + 8),
    ".data": ("RAM", RAM, FLASH + 0x48),
    # No bytes loaded, but the load offset of .data, as GNU ld gives it.
    ".bss": ("RAM", RAM + 12, FLASH + 0x48 + 12),
}


def hex_records(text):
    """The data bytes of an Intel HEX file by address, checking each record's checksum."""
    memory, upper = {}, 0
    for line in text.split(b"\r\n")[:-1]:
        record = bytes.fromhex(line[1:].decode())
        assert sum(record) % 256 == 0, line
        count, offset, kind, data = record[0], int.from_bytes(record[1:3]), record[3], record[4:-1]
        assert len(data) == count, line
        if kind == 0:
            for i, byte in enumerate(data):
                memory[upper + offset + i] = byte
        elif kind == 2:
            upper = int.from_bytes(data) << 4
        elif kind == 4:
            upper = int.from_bytes(data) << 16
    return memory


class ImageWorkspace(LinkWorkspace):
    def setUp(self):
        super().setUp()
        self.file("fw.o", firmware())

    def objcopy(self, *args, output):
        """GNU objcopy ARGS image.elf into objcopy/OUTPUT (the name the S0 record holds)."""
        if OBJCOPY is None:
            self.skipTest("GNU objcopy (Debian binutils) is not installed")
        (self.dir / "objcopy").mkdir(exist_ok=True)
        # Zelkon has no BFD target of its own: objcopy reads the file as plain little-endian ELF.
        target = "elf32-little"
        subprocess.run(
            [OBJCOPY, "-I", target, *args, "../image.elf", output],
            cwd=self.dir / "objcopy",
            check=True,
        )
        return (self.dir / "objcopy" / output).read_bytes()


class ImageFormatsTest(ImageWorkspace):
    def test_two_regions_in_every_format_agree_with_objcopy(self):
        images = {}
        for form, name in (("binary", "image.bin"), ("ihex", "image.hex"), ("srec", "image.srec")):
            status, out, err = self.link(
                "fw.o", *REGIONS, "--entry", "main", "-O", form, "--map", "map.json", "-o", name
            )
            self.assertEqual((status, out, err), (0, b"", []))
            images[form] = (self.dir / name).read_bytes()
        _, placed = self.linked("fw.o", *REGIONS, "--entry", "main", "-O", "elf")
        (self.dir / "image").rename(self.dir / "image.elf")
        self.assertEqual(placed["outputs"], [{"format": "elf", "file": "image"}])

        sections = {s["name"]: s for s in placed["sections"]}
        where = {n: (s["region"], s["address"], s["load_address"]) for n, s in sections.items()}
        self.assertEqual(where, FIRMWARE_PLACES)
        self.assertEqual(
            [
                (r["name"], r["origin"], r["length"], r["attributes"], r["used"])
                for r in placed["regions"]
            ],
            [("FLASH", FLASH, 1024, "rx", 0x54), ("RAM", RAM, 256, "rwx", 28)],
        )
        # The binary runs from flash to the end of .data's load image; .bss is not in it.
        binary = images["binary"]
        self.assertEqual(len(binary), 0x54)
        self.assertEqual(binary[:8], b"rodata!\0")
        self.assertEqual(binary[0x48:], DATA_BYTES)
        self.assertEqual(word_at(binary, 8), FLASH + 0x48)  # __data_load_start
        self.assertEqual(word_at(binary, 12), RAM + 4)  # counter, at its VMA
        self.assertEqual(hex_records(images["ihex"]), {FLASH + i: b for i, b in enumerate(binary)})

        self.assertEqual(self.objcopy("-O", "binary", output="image.bin"), binary)
        self.assertEqual(self.objcopy("-O", "ihex", output="image.hex"), images["ihex"])
        self.assertEqual(self.objcopy("-O", "srec", output="image.srec"), images["srec"])

    def test_readelf_of_the_elf_output_agrees_with_the_map(self):
        if READELF is None:
            self.skipTest("GNU readelf (Debian binutils) is not installed")
        _, placed = self.linked("fw.o", *REGIONS, "--entry", "main", "-O", "elf")
        listing = readelf(self.dir / "image")
        shown = {name: (int(f[1], 16), int(f[2], 16)) for name, f in listing["sections"].items()}
        segments = [
            (int(virtual, 16), int(physical, 16), int(memory, 16))
            for virtual, physical, _, memory, _, _ in listing["segments"]
        ]
        for section in placed["sections"]:
            with self.subTest(section["name"]):
                self.assertEqual(shown[section["name"]], (section["address"], section["size"]))
                # Its load address is where its segment's physical address puts it.
                virtual, physical, _ = next(
                    s for s in segments if s[0] <= section["address"] < s[0] + s[2]
                )
                self.assertEqual(physical + section["address"] - virtual, section["load_address"])
        values = {name: value for name, (value, _, _) in listing["symbols"].items()}
        self.assertEqual(values, {s["name"]: s["address"] for s in placed["symbols"]})
        main = next(s["address"] for s in placed["symbols"] if s["name"] == "main")
        self.assertEqual(listing["entry"], main)

    def test_gap_fill_and_pad_to_agree_with_objcopy(self):
        # Without regions: .rodata's 8 bytes, a gap to .text aligned at 16, the padding after.
        self.file(
            "gap.o",
            write(
                ElfObject(
                    [
                        Section(b".rodata", b"\x11" * 5, SHF_ALLOC),
                        Section(b".text", b"\x22" * 4, CODE, align=16),
                    ],
                    [],
                )
            ),
        )
        args = ("--gap-fill", "0xff", "--pad-to", "0x8020")
        image, placed = self.linked("gap.o", "--base", "0x8000", *args)
        self.assertEqual(image, b"\x11" * 5 + b"\xff" * 11 + b"\x22" * 4 + b"\xff" * 12)
        self.assertEqual(placed["outputs"], [{"format": "binary", "file": "image"}])
        # No _start and no --entry: the ELF output's entry defaults to .text, with GNU ld's words.
        status, out, err = self.link("gap.o", "--base", "0x8000", "-O", "elf", "-o", "image.elf")
        self.assertEqual((status, out), (0, b""))
        self.assertEqual(
            err, ["qorm-elf: warning: cannot find entry symbol _start; defaulting to 0x8010"]
        )
        self.assertEqual(self.objcopy("-O", "binary", *args, output="image.bin"), image)

    def test_load_writes_formats_of_its_object_alone(self):
        # load_object leaves __data_load_start to the symbols file; the link defines it as
        # .data's load address, 0x8048 in the object's own layout (.text, .rodata, .data).
        self.file("symbols.json", '{"__data_load_start": "0x8048"}')
        status, out, err = run(
            "load",
            "fw.o",
            "--base",
            "0x8000",
            "--symbols",
            "symbols.json",
            "-o",
            "flat",
            cwd=self.dir,
        )
        self.assertEqual((status, out, err), (0, b"", []))
        flat = (self.dir / "flat").read_bytes()
        status, out, err = run(
            "load",
            "fw.o",
            "--base",
            "0x8000",
            "--symbols",
            "symbols.json",
            "-O",
            "ihex",
            "--map",
            "map.json",
            "-o",
            "fw.hex",
            cwd=self.dir,
        )
        self.assertEqual((status, out, err), (0, b"", []))
        placed = json.loads((self.dir / "map.json").read_text())
        self.assertEqual(placed["outputs"], [{"format": "ihex", "file": "fw.hex"}])
        # The object's own layout: its sections in header order, as the flat image has them.
        self.assertEqual(
            [s["name"] for s in placed["sections"]], [".text", ".rodata", ".data", ".bss"]
        )
        self.assertEqual(placed["sections"][2]["load_address"], 0x8048)
        with_bytes = [s for s in placed["sections"] if s["type"] != SHT_NOBITS]
        end = max(s["address"] + s["size"] for s in with_bytes) - 0x8000
        self.assertEqual(
            hex_records((self.dir / "fw.hex").read_bytes()),
            {0x8000 + i: b for i, b in enumerate(flat[:end])},
        )


class MemoryUsageTest(ImageWorkspace):
    def test_table_as_gnu_ld_prints_it(self):
        # GNU ld 2.40 prints this table for sections of these sizes in these MEMORY regions.
        status, out, err = self.link(
            "fw.o",
            *REGIONS,
            "--region",
            "SPARE=0x30000000:0:rw",
            "--print-memory-usage",
            "-O",
            "ihex",
            "-o",
            "image.hex",
        )
        self.assertEqual((status, err), (0, []))
        self.assertEqual(
            out.decode(),
            "Memory region         Used Size  Region Size  %age Used\n"
            "           FLASH:          84 B         1 KB      8.20%\n"
            "             RAM:          28 B        256 B     10.94%\n"
            "           SPARE:          0 GB         0 GB\n",
        )

    def test_overflow_refuses_before_anything_is_written(self):
        # .data's load image takes flash past its end while its RAM copy fits.
        err = self.refused_link(
            "fw.o",
            "--region",
            f"FLASH={FLASH:#x}:0x50:rx",
            "--region",
            f"RAM={RAM:#x}:256:rwx",
            "--print-memory-usage",
        )
        self.assertEqual(err[0], "qorm-elf: region FLASH overflowed by 4 bytes")
        self.assertEqual(
            err[1:],
            [
                "qorm-elf:   fw.o(.text) 64 bytes",
                "qorm-elf:   fw.o(.data) 12 bytes",
                "qorm-elf:   fw.o(.rodata) 8 bytes",
            ],
        )


STARTUP = (
    "__data_load_start",
    "__data_start",
    "__data_end",
    "__bss_start",
    "__bss_end",
    "__FLASH_start",
    "__FLASH_end",
    "__RAM_start",
    "__RAM_end",
)


def startup_firmware():
    """Code whose words hold each of STARTUP in turn, 8 bytes of .data, 16 of .bss and 8 of
    .sbss aligned at 8: .bss and .sbss are both SHT_NOBITS, so __bss_end follows .sbss."""
    return write(
        ElfObject(
            [
                Section(b".text", bytes(4 * len(STARTUP)), CODE, align=4),
                Section(b".data", b"\x11" * 8, DATA, align=4),
                Section(b".bss", b"", DATA, SHT_NOBITS, align=4, size=16),
                Section(b".sbss", b"", DATA, SHT_NOBITS, align=8, size=8),
            ],
            [Symbol(name.encode()) for name in STARTUP],
            {b".text": [Entry(4 * i, WORD, i + 1, 0) for i in range(len(STARTUP))]},
        )
    )


def far_firmware():
    """Vectors as read-only data, four bytes that --section-region places in RAM, and code."""
    return write(
        ElfObject(
            [
                Section(b".vectors", b"\x01\x02\x03\x04", SHF_ALLOC, align=4),
                Section(b".text", b"\x5a" * 8, CODE, align=4),
            ],
            [],
        )
    )


class RegionLayoutTest(ImageWorkspace):
    def placed(self, *args):
        """The image, the map's image base and each section's region, VMA and LMA."""
        image, placed = self.linked(*args)
        where = {
            s["name"]: (s["region"], s["address"], s["load_address"]) for s in placed["sections"]
        }
        return image, placed["image_base"], where

    def test_startup_symbols_read_back_from_the_image(self):
        self.file("start.o", startup_firmware())
        image, _, where = self.placed("start.o", *REGIONS)
        data_at, data_load = where[".data"][1], where[".data"][2]
        self.assertEqual(where[".text"], ("FLASH", FLASH, FLASH))
        self.assertEqual(data_load, FLASH + 4 * len(STARTUP))
        expected = {
            "__data_load_start": data_load,
            "__data_start": RAM,
            "__data_end": RAM + 8,
            "__bss_start": where[".bss"][1],
            "__bss_end": where[".sbss"][1] + 8,
            "__FLASH_start": FLASH,
            "__FLASH_end": FLASH + 1024,
            "__RAM_start": RAM,
            "__RAM_end": RAM + 256,
        }
        self.assertEqual((data_at, where[".bss"][1], where[".sbss"][1]), (RAM, RAM + 8, RAM + 24))
        got = {name: word_at(image, 4 * i) for i, name in enumerate(STARTUP)}
        self.assertEqual(got, expected)

    def test_regions_that_touch_or_end_at_the_top_link(self):
        for flash, ram in (
            (0x0800_0000, 0x0800_0400),  # RAM starts where FLASH ends
            (0x0800_0100, 0x0800_0000),  # and the other way round
            (0xFFFF_FC00, 0xFFFF_FB00),  # FLASH's last byte is 0xffffffff
            (0x0800_0000, 0xFFFF_FF00),  # and RAM's
        ):
            with self.subTest(flash=hex(flash), ram=hex(ram)):
                flash_length = "1K" if ram != 0x0800_0000 else "0x300"
                _, base, where = self.placed(
                    "fw.o",
                    "--region",
                    f"FLASH={flash:#x}:{flash_length}:rx",
                    "--region",
                    f"RAM={ram:#x}:256:rwx",
                )
                self.assertEqual((base, where[".rodata"]), (flash, ("FLASH", flash, flash)))
                self.assertEqual(where[".data"], ("RAM", ram, flash + 0x48))
                self.assertEqual(where[".bss"], ("RAM", ram + 12, flash + 0x48 + 12))

    def test_sizes_take_gnu_ld_suffixes_and_attributes_either_case(self):
        self.file("start.o", startup_firmware())
        for length, attributes, size in (
            ("64k", "rx", 64 << 10),
            ("64K", "RX", 64 << 10),
            ("2m", "xR", 2 << 20),
            ("0x2M", "Rx", 2 << 20),
            ("1024", "rX", 1024),
        ):
            with self.subTest(length=length, attributes=attributes):
                _, placed = self.linked(
                    "start.o",
                    "--region",
                    f"FLASH={FLASH:#x}:{length}:{attributes}",
                    "--region",
                    f"RAM={RAM:#x}:1K:RWX",
                )
                regions = [(r["name"], r["length"], r["attributes"]) for r in placed["regions"]]
                self.assertEqual(regions, [("FLASH", size, "rx"), ("RAM", 1024, "rwx")])

    def test_read_only_data_goes_to_the_code_region_whatever_the_order(self):
        # RAM, listed first, is rw: neither code nor read-only data may land there.
        _, base, where = self.placed(
            "fw.o", "--region", f"RAM={RAM:#x}:256:rw", "--region", f"FLASH={FLASH:#x}:1K:rx"
        )
        self.assertEqual(base, FLASH)
        self.assertEqual(where, FIRMWARE_PLACES)


class BinarySizeTest(ImageWorkspace):
    def setUp(self):
        super().setUp()
        self.file("far.o", far_firmware())

    def far_link(self, ram, *args, form=()):
        return (
            "far.o",
            "--region",
            f"FLASH={FLASH:#x}:1K:rx",
            "--region",
            f"RAM={ram:#x}:256:rwx",
            "--section-region",
            ".vectors=RAM",
            *form,
            *args,
        )

    def test_far_apart_regions_refuse_a_binary_over_the_limit(self):
        err = self.refused_link(*self.far_link(RAM), status=2)
        self.assertEqual(
            err[0],
            "qorm-elf: image: binary of 402653188 bytes from section .text (0x8000000) to section"
            " .vectors (0x20000000, its last byte at 0x20000003) is larger than"
            " --max-binary-size 64M: write Intel HEX, S-records or ELF instead",
        )
        # The same link in HEX holds only the twelve bytes.
        _, placed = self.linked(*self.far_link(RAM, form=("-O", "ihex")))
        self.assertEqual(placed["outputs"], [{"format": "ihex", "file": "image"}])

    def test_limit_at_its_edge(self):
        # .text at FLASH, .vectors at FLASH + 0x1000: the binary is 0x1004 bytes.
        ram = FLASH + 0x1000
        for limit, size in (("4100", 0x1004), ("0x1004", 0x1004), ("5K", 0x1004), ("4099", None)):
            with self.subTest(limit=limit):
                args = self.far_link(ram, "--max-binary-size", limit)
                if size is None:
                    err = self.refused_link(*args, status=2)
                    self.assertIn("binary of 4100 bytes", err[0])
                    self.assertIn(f"--max-binary-size {limit}:", err[0])
                else:
                    image, _ = self.linked(*args)
                    self.assertEqual(len(image), size)
                    self.assertEqual(image[-4:], b"\x01\x02\x03\x04")

    def test_load_holds_its_binary_to_the_limit(self):
        # load_object's layout: .vectors at the base, .text after it, 12 bytes in all.
        for limit, status in (("12", 0), ("11", 2)):
            with self.subTest(limit=limit):
                (self.dir / "image").unlink(missing_ok=True)
                args = ("-O", "binary", "--max-binary-size", limit, "-o", "image")
                got, out, err = run("load", "far.o", "--base", "0", *args, cwd=self.dir)
                self.assertEqual((got, out), (status, b""), err)
                self.assertEqual((self.dir / "image").exists(), status == 0)


class ImageUsageTest(ImageWorkspace):
    def test_usage_errors_exit_2_with_one_message(self):
        flash = f"FLASH={FLASH:#x}:1K:rx"
        cases = [
            (["--region", "F=0xffffff00:0x200:rx"], "--region: region F ends past 0xffffffff"),
            (["--region", "F=0x100000000:0:rx"], "region F ends past 0xffffffff"),
            (["--region", "F=0xffffffffffffff00:0x200:rx"], "region F ends past 0xffffffff"),
            (["--region", "F=0:0xffffffffffffffffK:rx"], "region F ends past 0xffffffff"),
            (["--region", "F=0:0x100000000000000000:rx"], "region F ends past 0xffffffff"),
            (["--region", "F=0:1K:rxq"], "region F: unknown attribute 'q' (r, w or x, in either"),
            (["--region", "F=0:1K"], "'F=0:1K' is not NAME=ORIGIN:LENGTH:ATTRS"),
            (["--region", "=0:1K:rx"], "'=0:1K:rx' is not NAME=ORIGIN:LENGTH:ATTRS"),
            (["--region", "F=zz:1K:rx"], "region F: ORIGIN 'zz' is not a decimal"),
            (
                ["--region", "F=0:1G:rx"],
                "region F: LENGTH '1G' is not a decimal or 0x hexadecimal number with an optional"
                " suffix k, K (KiB), m or M (MiB)",
            ),
            (["--region", "F=0:K:rx"], "region F: LENGTH 'K' is not a decimal"),
            (["--region", "F=0:0xK:rx"], "region F: LENGTH '0xK' is not a decimal"),
            (["--region", "F=0:1KK:rx"], "region F: LENGTH '1KK' is not a decimal"),
            (["--region", "F=0:4097M:rx"], "region F ends past 0xffffffff"),
            (["--region", "F=0xfff00001:1m:rx"], "region F ends past 0xffffffff"),
            (["--base", "0", "--max-binary-size", "1G"], "'1G' is not a decimal or 0x"),
            (["--base", "0", "--max-binary-size", "0x10000000000000000"], "above the largest"),
            (["--base", "0", "-O", "elf", "--max-binary-size", "1M"], "apply to -O binary only"),
            (
                ["--region", flash, "--region", "F2=0x8000200:1K:rw"],
                "regions FLASH (0x8000000 to 0x80003ff) and F2 (0x8000200 to 0x80005ff) overlap",
            ),
            (
                ["--region", flash, "--region", "F2=0x80003ff:1:rw"],
                "regions FLASH (0x8000000 to 0x80003ff) and F2 (0x80003ff to 0x80003ff) overlap",
            ),
            ([*REGIONS, "--section-region", ".text"], "'.text' is not SECTION=REGION"),
            ([*REGIONS, "--section-region", ".text=ROM"], "ROM"),
            ([*REGIONS, "--base", "0x8000"], "--base and --region exclude each other"),
            (["--base", "0", "--gap-fill", "256"], "256 is above the largest value, 0xff"),
            (["--base", "0", "--pad-to", "0x10"], "pad"),
            (["--base", "0", "-O", "ihex", "--gap-fill", "0xff"], "apply to -O binary only"),
            (["--base", "0", "-O", "srec", "--pad-to", "0x100"], "apply to -O binary only"),
            (["--base", "0", "--strip-debug"], "--strip-debug applies to -O elf only"),
            (["--base", "0", "-O", "hex"], "hex not in {binary,ihex,srec,elf}"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                status, out, err = self.link("fw.o", *args, "-o", "image")
                self.assertEqual((status, out), (2, b""), err)
                self.assertEqual(len(err), 2, err)
                self.assertTrue(err[0].startswith("qorm-elf: ") and text in err[0], err)
                self.assertEqual(err[1], "qorm-elf: run 'qorm-elf link --help' for usage")
        self.assertOnly("fw.o")

    def test_load_takes_image_options_only_with_a_format(self):
        for args in (
            REGIONS,
            ["--base", "0", "--gap-fill", "0xff"],
            ["--base", "0", "--print-memory-usage"],
        ):
            with self.subTest(args=args):
                status, out, err = run("load", "fw.o", *args, "-o", "image", cwd=self.dir)
                self.assertEqual((status, out), (2, b""), err)
                self.assertIn("require -O", err[0])
        self.assertOnly("fw.o")


if __name__ == "__main__":
    unittest.main()

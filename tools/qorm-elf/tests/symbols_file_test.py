"""Runs the built qorm-elf on symbols files that hold NUL bytes, numbers of any length and long
tokens, and checks each refusal's whole message: where reading stopped, and no more than a short
excerpt of the file.

Environment: QORM_ELF (the tool)."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from elf_writer import ElfObject, Section, Symbol, write, SHF_ALLOC  # noqa: E402

TOOL = os.environ["QORM_ELF"]

NUL = "unexpected NUL byte"
TOO_LARGE = "address above 2^64 - 1"
NEGATIVE = "an address is not negative"
NOT_WHOLE = "an address is a whole number"
NOT_AN_OBJECT = "expected an object of symbol names and addresses"
UNTERMINATED = "syntax error while parsing value - invalid string: missing closing quote"
LITERAL = "syntax error while parsing value - invalid literal"


def digits(count, first="1"):
    return first + "0" * (count - 1)


class SymbolsFileMessagesTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="qorm-elf-test-")
        self.dir = Path(self._dir.name)
        self.obj = self.dir / "in.o"
        self.obj.write_bytes(
            write(
                ElfObject(
                    sections=[Section(b".text", bytes(8), SHF_ALLOC, align=4)],
                    symbols=[Symbol(b"uart_base")],
                    relocations={},
                    elf64=True,
                )
            )
        )

    def tearDown(self):
        self._dir.cleanup()

    def check_with(self, contents):
        symbols = self.dir / "symbols.json"
        symbols.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
        done = subprocess.run(
            [TOOL, "check", self.obj, "--base", "0", "--symbols", symbols],
            capture_output=True,
            check=False,
        )
        return done.returncode, done.stdout, done.stderr, symbols

    def assertRefusals(self, cases):
        """Each case: the file, then the message, line and column of its one diagnostic."""
        for contents, message, line, column in cases:
            with self.subTest(contents[:60]):
                status, out, err, symbols = self.check_with(contents)
                expected = f"qorm-elf: {symbols}: {message} at line {line}, column {column}\n"
                self.assertEqual((status, out, err.decode("utf-8", "replace")), (1, b"", expected))

    def test_a_nul_byte_is_refused_where_it_stands(self):
        self.assertRefusals(
            [
                (b'{"tick": 4096, "uart_base": 1}\0{"garbage', NUL, 1, 31),
                (b"\0", NUL, 1, 1),
                (b'\0{"uart_base": 1}', NUL, 1, 1),
                (b'{"uart_base": 1}\n\0', NUL, 2, 1),
                (b'{"uart_base": 1}\n\n \0\n', NUL, 3, 2),
                (b'{\n "a": 1,\n \0 "b": 2}', NUL, 3, 2),
                (b'{"a\0": 1}', NUL, 1, 4),
                (b'{"a": "0x1\0"}', NUL, 1, 11),
                (b'{"a": 12\0}', NUL, 1, 9),
                (b'{"a": 12\0', NUL, 1, 9),
                (b'{"a": tr\0e}', NUL, 1, 9),
                (b'{"a": 1,\0"b": 2}', NUL, 1, 9),
                # A problem before the NUL byte is the one reported.
                (b'{"a": -1}\0', NEGATIVE, 1, 8),
                (b'{"a": 1, "a": 2}\0', 'symbol "a" given twice', 1, 12),
            ]
        )

    def test_any_number_too_large_gets_one_message(self):
        self.assertRefusals(
            [
                ('{"a": ' + digits(21) + "}", TOO_LARGE, 1, 27),
                ('{"a": ' + digits(400) + "}", TOO_LARGE, 1, 406),
                ('{"a": 1,\n "b": ' + digits(400, "9") + "\n}", TOO_LARGE, 2, 406),
                ('{"a": ' + digits(2_000_000) + "}", TOO_LARGE, 1, 2_000_006),
                (digits(400), NOT_AN_OBJECT, 1, 400),
                # Negative numbers and fractions keep their messages at any length.
                ('{"a": -' + digits(21) + "}", NEGATIVE, 1, 28),
                ('{"a": -' + digits(400) + "}", NEGATIVE, 1, 407),
                ('{"a": 1.' + digits(400) + "}", NOT_WHOLE, 1, 408),
                ('{"a": 1e20}', NOT_WHOLE, 1, 10),
                ('{"a": 1e400}', NOT_WHOLE, 1, 11),
                ('{"a": -1.5e400}', NOT_WHOLE, 1, 14),
            ]
        )

    def test_messages_quote_at_most_32_bytes(self):
        long_name = "k" * 100
        split_name = "k" * 31 + "\u00e9" + "k" * 10  # the 32-byte cut falls inside the é
        self.assertRefusals(
            [
                (
                    '{"a": "' + "x" * 100_000,
                    UNTERMINATED + "; last read: '..." + "x" * 32 + "'",
                    1,
                    100_008,
                ),
                (
                    '{"a": "' + "x" * 30 + "\u00e9" + "y" * 31,
                    UNTERMINATED + "; last read: '..." + "y" * 31 + "'",
                    1,
                    71,
                ),
                (
                    '{"a": ' + "1" * 1000 + ".x}",
                    "syntax error while parsing value - invalid number;"
                    " expected digit after '.'; last read: '..." + "1" * 30 + ".x'",
                    1,
                    1008,
                ),
                (
                    '{"' + long_name + '" nul}',
                    "syntax error while parsing object separator - invalid"
                    " literal; last read: '..." + "k" * 26 + "\" nul}'; expected ':'",
                    1,
                    108,
                ),
                # Control bytes are shown as <U+000A>; the excerpt starts after a whole one.
                (
                    '{"kkkkkkkkk":\n\n\n\n\nx}',
                    LITERAL + "; last read: '..." + "<U+000A>" * 3 + "x'",
                    6,
                    1,
                ),
                (
                    '{"' + long_name + '": 1, "' + long_name + '": 2}',
                    'symbol "' + "k" * 32 + '..." given twice',
                    1,
                    210,
                ),
                (
                    '{"' + split_name + '": 1, "' + split_name + '": 2}',
                    'symbol "' + "k" * 31 + '..." given twice',
                    1,
                    96,
                ),
                # Short ones stand whole.
                ('{"a": "' + "x" * 31, UNTERMINATED + "; last read: '\"" + "x" * 31 + "'", 1, 39),
                (
                    '{"' + "k" * 32 + '": 1, "' + "k" * 32 + '": 2}',
                    'symbol "' + "k" * 32 + '" given twice',
                    1,
                    74,
                ),
            ]
        )


if __name__ == "__main__":
    unittest.main()

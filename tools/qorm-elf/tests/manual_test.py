"""Holds the manual page qorm-elf(1) to the tool: every option that a `--help` lists is described
in the page, in the part about its command, and the page renders without warnings, stray emphasis
marks or lost text.

Environment: QORM_ELF (the tool), QORM_ELF_MANUAL (the built page; empty when it is not built),
QORM_ELF_CMAKE and QORM_ELF_INSTALLED_BUILD (the build tree, empty when it installs nothing)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

TOOL = os.environ["QORM_ELF"]
MANUAL = os.environ.get("QORM_ELF_MANUAL", "")


def help_text(*command):
    done = subprocess.run([TOOL, *command, "--help"], capture_output=True, text=True, check=True)
    return done.stdout


def help_sections(text):
    """CLI11's help as {HEADING: [lines]}, e.g. "OPTIONS", "POSITIONALS", "SUBCOMMANDS"."""
    sections, current = {}, None
    for line in text.splitlines():
        heading = re.fullmatch(r"([A-Z][A-Za-z ]*):", line)
        if heading:
            current = sections.setdefault(heading.group(1).upper(), [])
        elif current is not None and line.strip():
            current.append(line)
    return sections


def entry_names(lines):
    """The names an entry of the help starts with: `-o,--output IMAGE ...` gives -o and
    --output; a positional, `OBJECT TEXT ...`, its name; a flag with a value when given bare,
    `--build-id{sha1}`, its name without it. Continuation lines start deeper."""
    indent = min(len(line) - len(line.lstrip()) for line in lines)
    names = []
    for line in lines:
        if len(line) - len(line.lstrip()) == indent:
            names += [name.split("{")[0] for name in line.split()[0].split(",")]
    return names


def accepted_options():
    """{command: [option or positional name]}, "" for the tool itself, asked of the tool."""
    top = help_sections(help_text())
    options = {"": entry_names(top["OPTIONS"])}
    for command in entry_names(top["SUBCOMMANDS"]):
        sections = help_sections(help_text(command))
        options[command] = [
            name
            for heading in ("POSITIONALS", "OPTIONS")
            if heading in sections
            for name in entry_names(sections[heading])
        ]
    return options


def render(page, *options):
    done = subprocess.run(
        ["groff", "-ww", "-man", "-Tutf8", *options, page],
        capture_output=True,
        text=True,
        check=False,
    )
    return done.returncode, done.stdout, done.stderr


def page_parts(text):
    """The rendered page as {SECTION: text}, with each `qorm-elf COMMAND` subsection apart."""
    parts, current = {}, ""
    for line in text.splitlines():
        section = re.fullmatch(r"([A-Z][A-Z ]+)", line)
        command = re.fullmatch(r" {3}qorm-elf (\w+)", line)
        if section or command:
            current = section.group(1) if section else command.group(1)
        parts[current] = parts.get(current, "") + line + "\n"
    return parts


class ManualTest(unittest.TestCase):
    def setUp(self):
        if not MANUAL:
            self.skipTest("the manual page is not built: scdoc was not found when configuring")
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")

    def test_every_option_is_described_under_its_command(self):
        # Plain text, wide enough that no option is broken across lines.
        status, text, errors = render(MANUAL, "-P-cbou", "-rLL=200n")
        self.assertEqual(status, 0, errors)
        parts = page_parts(text)
        options = accepted_options()
        self.assertIn("--version", options[""])
        self.assertIn("--base", options["load"])
        for command, names in options.items():
            for name in names:
                # --help, which every command takes, is described once with the tool's own.
                where = "OPTIONS" if not command or name in options[""] else command
                with self.subTest(command=command, option=name):
                    self.assertIn(where, parts)
                    self.assertRegex(parts[where], rf"(?<![\w-]){re.escape(name)}(?![\w-])")

    def test_no_emphasis_marks_left_in_the_text(self):
        # scdoc prints an `_` that it does not take for emphasis, as in `+0x_OFFSET_`: no
        # placeholder may come out between underscores. Names such as __NAME_start keep theirs.
        status, text, errors = render(MANUAL, "-P-cbou", "-rLL=200n")
        self.assertEqual(status, 0, errors)
        marks = re.compile(r"(?<!_)_[A-Z][A-Z0-9]*_(?!\w)")
        self.assertEqual([line.strip() for line in text.splitlines() if marks.search(line)], [])

    def test_no_text_line_starts_with_a_period(self):
        # scdoc drops the period that starts a line of text: `.text+0xa` comes out `text+0xa`.
        # The page's source is configured beside the built page.
        source = Path(MANUAL + ".scd").read_text()
        text = re.sub(r"^```\n.*?^```\n", "", source, flags=re.DOTALL | re.M)
        self.assertEqual([line for line in text.splitlines() if line.lstrip().startswith(".")], [])

    def test_renders_without_warnings(self):
        status, text, errors = render(MANUAL, "-z")
        self.assertEqual((status, errors), (0, ""))
        if not shutil.which("man"):
            self.skipTest("man (man-db) is not installed")
        done = subprocess.run(
            ["man", "--warnings", "-l", MANUAL],
            capture_output=True,
            text=True,
            check=False,
            env=dict(os.environ, MANPAGER="cat"),
        )
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("qorm-elf load", done.stdout)

    def test_installed_in_section_1(self):
        build = os.environ.get("QORM_ELF_INSTALLED_BUILD", "")
        if not build:
            self.skipTest("the build installs nothing (QORM_ELF_INSTALL is off)")
        with tempfile.TemporaryDirectory(prefix="qorm-elf-install-") as prefix:
            subprocess.run(
                [os.environ["QORM_ELF_CMAKE"], "--install", build, "--prefix", prefix],
                capture_output=True,
                check=True,
            )
            page = Path(prefix) / "share" / "man" / "man1" / "qorm-elf.1"
            self.assertEqual(page.read_bytes(), Path(MANUAL).read_bytes())


if __name__ == "__main__":
    unittest.main()

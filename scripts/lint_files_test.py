#!/usr/bin/env python3
"""The lint's choice of translation units (lint_files.py), on made-up units, changes and
dependencies."""

import unittest

from lint_files import SAMPLE_SHARE, changed_units, selection

UNITS = [f"lib/src/unit{i:02}.cpp" for i in range(3 * SAMPLE_SHARE + 2)]
HEADER = "lib/src/shared.hpp"
# Every unit built; the first two read the shared header.
INCLUDES = {unit: {unit} | ({HEADER} if i < 2 else set()) for i, unit in enumerate(UNITS)}


class LintSelectionTest(unittest.TestCase):
    def test_changed_units_and_their_includers(self):
        unbuilt = {unit: reads for unit, reads in INCLUDES.items() if unit != UNITS[9]}
        cases = [
            ("nothing changed", [], INCLUDES, []),
            ("a unit", [UNITS[5]], INCLUDES, [UNITS[5]]),
            ("a header two units read", [HEADER], INCLUDES, UNITS[:2]),
            ("a header no unit reads", ["lib/src/other.hpp"], INCLUDES, []),
            ("a header, and a unit not built", [HEADER], unbuilt, UNITS[:2] + [UNITS[9]]),
            ("a document", ["docs/testing.md"], unbuilt, []),
        ]
        for name, changed, includes, expected in cases:
            with self.subTest(name):
                self.assertEqual(changed_units(UNITS, set(changed), includes), expected)

    def test_settings_select_every_unit(self):
        for path in (".clang-tidy", "scripts/lint.sh", "CMakePresets.json", "cmake/x.cmake"):
            with self.subTest(path):
                self.assertEqual(selection(UNITS, {path}, INCLUDES, 3)[0], UNITS)

    def test_slices_cover_every_unit_once(self):
        seen = []
        for rotation in range(SAMPLE_SHARE):
            units, _ = selection(UNITS, set(), INCLUDES, rotation)
            self.assertTrue(units)
            seen += units
        self.assertEqual(sorted(seen), UNITS)

    def test_a_changed_unit_is_listed_once(self):
        units, _ = selection(UNITS, {UNITS[0], HEADER}, INCLUDES, 0)
        self.assertEqual(len(units), len(set(units)))
        self.assertTrue(set(UNITS[:2]) <= set(units))


if __name__ == "__main__":
    unittest.main()

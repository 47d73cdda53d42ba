"""Prints one line per test class that unittest discovers in this directory's test modules
(`*_test.py` and `test_*.py`): the CTest name, a tab, and the `module.Class` to run. A module
that does not import is printed as its module name alone, so that its test fails and shows why."""

import sys
import unittest
from pathlib import Path

PATTERNS = ["*_test.py", "test_*.py"]


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main():
    here = str(Path(__file__).parent)
    found = {}  # module.Class (or a module that failed to import) -> class name
    for pattern in PATTERNS:
        for test in cases(unittest.TestLoader().discover(here, pattern, top_level_dir=here)):
            if isinstance(test, unittest.loader._FailedTest):
                found[test._testMethodName] = test._testMethodName
            else:
                found[f"{type(test).__module__}.{type(test).__qualname__}"] = type(test).__name__
    names = {}
    for target, name in found.items():
        names.setdefault(name.removesuffix("Test") or name, []).append(target)
    for name, targets in sorted(names.items()):
        for target in targets:
            # A class name that two modules share is told apart by its module.
            shown = name if len(targets) == 1 else f"{target.split('.')[0]}.{name}"
            print(f"qorm-elf.{shown}\t{target}")


if __name__ == "__main__":
    sys.exit(main())

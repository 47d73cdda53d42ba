#!/usr/bin/env python3
"""Prints the translation units scripts/lint.sh gives to clang-tidy, one a line, and on standard
error why: python3 scripts/lint_files.py BUILD_DIR.

The base is a commit whose every unit passed clang-tidy: the one scripts/lint-clean-commit names
when HEAD descends from it, else the nearest tag before HEAD that marks one, a release (v*) or a
checkpoint (lint-clean-*). A unit is checked when it, or a file it includes
(from the build's ninja dependencies), differs from the base, and one unit in SAMPLE_SHARE of the
rest is, a slice that moves with each commit, so that in SAMPLE_SHARE commits every unit is
checked again whatever changed around it. Every unit is checked without a base (a shallow clone,
no tag), when QORM_ELF_LINT_ALL is set, or when what decides the findings differs from the base:
clang-tidy's settings, the lint itself, the compile flags."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SAMPLE_SHARE = 8
# A commit at which clang-tidy found nothing in any unit, kept in the repository.
CLEAN_COMMIT = ROOT / "scripts" / "lint-clean-commit"
# What a translation unit may include from the repository.
HEADER_SUFFIXES = (".hpp", ".h", ".def")
# Paths (a file, or a directory with its trailing slash) whose change may change any finding.
EVERYTHING_DEPENDS_ON = (
    ".clang-tidy",
    "scripts/lint.sh",
    "scripts/lint_files.py",
    "CMakePresets.json",
    "CMakeLists.txt",
    "cmake/",
)


def git(*arguments):
    done = subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True)
    return done.stdout.splitlines() if done.returncode == 0 else None


def translation_units():
    # The fuzzers are built only by the fuzz preset, and the consumers only by the tests that
    # install the package, so the default build has no compile command for them.
    units = git("ls-files", "lib/*.cpp", "tools/*.cpp") or []
    return sorted(u for u in units if "/fuzz/" not in u and "/consumer/" not in u)


def included_files(build):
    """Each source file's dependencies, by repository path, from `ninja -t deps`: the first
    dependency of each object is its source."""
    done = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True)
    if done.returncode != 0:
        return {}
    root = ROOT
    includes, current = {}, None
    for line in done.stdout.splitlines():
        if not line.startswith(" "):
            current = None
            continue
        path = Path(line.strip())
        path = (path if path.is_absolute() else build / path).resolve()
        if not path.is_relative_to(root):
            continue
        relative = path.relative_to(root).as_posix()
        if current is None:
            current = includes.setdefault(relative, set())
        current.add(relative)
    return includes


def depends_on_everything(path):
    return any(path.startswith(p) if p.endswith("/") else path == p for p in EVERYTHING_DEPENDS_ON)


def changed_units(units, changed, includes):
    """The units that differ from the base or include a file that does. `includes` maps each
    built unit to the files it reads, itself among them."""
    changed_header = any(path.endswith(HEADER_SUFFIXES) for path in changed)
    return [
        unit
        for unit in units
        if (includes[unit] & changed if unit in includes else unit in changed or changed_header)
    ]


def selection(units, changed, includes, rotation):
    """The units clang-tidy checks against a base from which the files `changed` differ:
    every unit when a file that decides every finding changed, else the changed units and the
    rotation's slice of the rest; and what they are."""
    if any(depends_on_everything(path) for path in changed):
        return units, "every unit (the lint's settings or the flags differ)"
    differing = changed_units(units, changed, includes)
    rest = [unit for unit in units if unit not in differing]
    sampled = [unit for index, unit in enumerate(units) if index % SAMPLE_SHARE == rotation]
    sampled = [unit for unit in sampled if unit not in differing]
    why = (
        f"{len(differing)} units that differ or include a file that does, and {len(sampled)} "
        f"of the other {len(rest)} (slice {rotation} of {SAMPLE_SHARE})"
    )
    return differing + sampled, why


def select(units, build):
    """The units to check, and a line that says why."""
    if os.environ.get("QORM_ELF_LINT_ALL"):
        return units, "every unit (QORM_ELF_LINT_ALL)"
    base = clean_base()
    changed = git("diff", "--name-only", base, "--") if base else None
    if changed is None:
        return units, "every unit (no clean commit before HEAD to compare with)"
    rotation = int(git("rev-list", "--count", "HEAD")[0]) % SAMPLE_SHARE
    units, why = selection(units, set(changed), included_files(build), rotation)
    return units, f"{why}, against {base}"


def clean_base():
    """The commit that CLEAN_COMMIT names, when HEAD descends from it (a clone may carry no
    tags), else the nearest release or lint-clean tag, else None."""
    named = (
        [
            line.strip()
            for line in CLEAN_COMMIT.read_text().splitlines()
            if line.strip() and not line.startswith("#")
        ]
        if CLEAN_COMMIT.exists()
        else []
    )
    if named and git("merge-base", "--is-ancestor", named[0], "HEAD") is not None:
        return named[0]
    tags = git("describe", "--tags", "--abbrev=0", "--match=v[0-9]*", "--match=lint-clean-*")
    return tags[0] if tags else None


def main():
    build = Path(sys.argv[1]).resolve()
    units, why = select(translation_units(), build)
    print(f"clang-tidy: {why}", file=sys.stderr)
    for unit in units:
        print(unit)


if __name__ == "__main__":
    main()

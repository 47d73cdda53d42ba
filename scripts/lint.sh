#!/usr/bin/env bash
# Fails on any formatting difference in the C, C++ and Python sources, on any flake8 finding in
# the Python, and on any clang-tidy finding in the libraries, the tool, their tests and the
# benchmarks: in the translation units that differ from the last clean tag and a slice of the
# rest, or in all of them with QORM_ELF_LINT_ALL=1 (scripts/lint_files.py says which). Uses clang-format 19 and clang-tidy 19 (Debian packages clang-format-19 and
# clang-tidy-19), black and flake8 (Debian packages black and flake8); their settings are in
# .clang-format, .clang-tidy, pyproject.toml and .flake8.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t c_family < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
clang-format-19 --dry-run --Werror "${c_family[@]}"
echo "format: ${#c_family[@]} C and C++ files clean"

mapfile -t python < <(git ls-files '*.py')
black --quiet --check "${python[@]}"
flake8 "${python[@]}"
echo "black, flake8: ${#python[@]} Python files clean"

build=build/default
[[ -f $build/compile_commands.json ]] || cmake --preset default >/dev/null
selected=$(python3 scripts/lint_files.py "$build")
mapfile -t translation_units <<<"$selected"
# One clang-tidy a file, as many at once as there are processors. Every finding is an error
# (WarningsAsErrors), so its clang-tidy exits non-zero, and so does xargs, which fails the run.
# For each file clang-tidy counts the warnings it suppresses (those in headers outside
# HeaderFilterRegex) in a line "N warnings generated.". Only those lines are dropped: a finding
# prints as FILE:LINE:COL with its check's name, and a count that comes with errors reads
# "N warnings and M errors generated.".
printf '%s\0' "${translation_units[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy-19 -p "$build" --quiet 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
echo "clang-tidy: ${#translation_units[@]} files clean"

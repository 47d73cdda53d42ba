#!/usr/bin/env bash
# Fails on any formatting difference in the C++ sources and on any clang-tidy finding in the
# library. Uses clang-format 19 and clang-tidy 19 (Debian packages clang-format-19 and
# clang-tidy-19).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format-19 --dry-run --Werror "${sources[@]}"
echo "format: ${#sources[@]} files clean"

build=build/default
[[ -f $build/compile_commands.json ]] || cmake --preset default >/dev/null
mapfile -t library < <(git ls-files 'lib/qorm-elf/src/*.cpp' 'lib/qorm-elf-object/src/*.cpp' \
  'tools/qorm-elf/*.cpp')
# For each file clang-tidy counts the warnings it suppresses (those in headers outside
# HeaderFilterRegex) in a line "N warnings generated.". Only those lines are dropped: a finding
# prints as FILE:LINE:COL with its check's name and fails the run, and a count that comes with
# errors reads "N warnings and M errors generated.".
clang-tidy-19 -p "$build" --quiet "${library[@]}" 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
echo "clang-tidy: ${#library[@]} files clean"

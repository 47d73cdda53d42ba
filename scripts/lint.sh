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
mapfile -t library < <(git ls-files 'crates/qorm-elf/src/*.cpp')
clang-tidy-19 -p "$build" --quiet "${library[@]}"
echo "clang-tidy: ${#library[@]} files clean"

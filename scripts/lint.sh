#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# House habits, checked by the test command: every C++ file follows
# .clang-format (no diff), and clang-tidy's checks in .clang-tidy find nothing
# in src/. Takes a configured build folder (it needs compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

mapfile -t files < <(git ls-files '*.cpp' '*.h')
echo "== clang-format: ${#files[@]} files" >&2
clang-format --dry-run -Werror "${files[@]}"

mapfile -t sources < <(git ls-files 'src/*.cpp')
echo "== clang-tidy: ${#sources[@]} files in src/" >&2
# run-clang-tidy exits non-zero when any file has a finding (WarningsAsErrors).
if ! run-clang-tidy -p "$build" -j "$(nproc)" -quiet "${sources[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1; then
  grep -E "(error|warning):" "$build/clang-tidy.log" | grep -v "warnings generated" >&2 || cat "$build/clang-tidy.log" >&2
  exit 1
fi
echo "== lint clean" >&2

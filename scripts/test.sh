#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what the project needs, then builds and runs the
# whole suite twice: a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, each in its own build folder, both on a
# private PulseAudio server; the normal build's backend and end-to-end tests
# run once more on a private PipeWire server; then the
# unit tests (taps, session, queues, command loop, mixdown, audio files) once
# more under ThreadSanitizer. The tests against the sound server stay out of
# that build: libpulse's own threads are not instrumented. After the normal
# build, scripts/lint.sh checks formatting and runs clang-tidy. Last, the
# Debian package is built and checked (scripts/check-package.sh, its own folder).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  echo "== build $dir" >&2
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir (sound server: PulseAudio)" >&2
  TOLVEX_TEST_SERVER=pulseaudio ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Formatting and clang-tidy, on the sources the normal build compiled.
bash scripts/lint.sh build
# The tests against the sound server once more on PipeWire (pipewire +
# WirePlumber + pipewire-pulse, scripts/pipewire-private.sh).
# A test that fails here runs up to twice more, and the retries show in the
# output. One case is known to need it now and then on a loaded machine:
# DeviceChangeTest's two switches in a row, where the switch back to the first
# microphone was once not announced within 30 s (not reproduced in 12 runs
# with the machine merely busy); the cause is not found yet. A test that
# fails three times still fails the run.
echo "== test build (sound server: PipeWire)" >&2
TOLVEX_TEST_SERVER=pipewire ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -L 'backend|e2e' \
  --repeat until-pass:3
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=address,undefined

echo "== build build-tsan" >&2
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests
echo "== test build-tsan" >&2
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L unit

bash scripts/check-package.sh build-package

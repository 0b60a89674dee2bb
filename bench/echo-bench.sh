#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Echo cancellation benchmark (figures, not pass/fail):
# - the speakers scene (scripts/echo-scene.sh): echo reduction in every
#   far-end-only stretch (the first included), cancelled vs uncancelled
#   microphone alignment, near-end-only level, double-talk near-end energy
#   and correlation with the clean near end, micDuty with and without;
# - the same scene with a user who never speaks: micDuty;
# - cost: merge with and without cancellation of about an hour made of the
#   scene repeated.
#
#   bench/echo-bench.sh [repeats]     default 140 (about an hour)
#
# Environment: BUILD (build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

repeats=${1:-140}
build=${BUILD:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -G Ninja -DTOLVEX_BUILD_BENCH=ON >/dev/null
ninja -C "$build" echo_bench >/dev/null
bench=$build/bench/echo_bench

echo "== speakers scene"
bash scripts/echo-scene.sh "$work/scene" >/dev/null
"$bench" scene "$work/scene" "$work/scene-out" 2>&1
echo "== a user who never speaks"
bash scripts/echo-scene.sh "$work/silent" --silent-user >/dev/null
"$bench" scene "$work/silent" "$work/silent-out" 2>&1 | grep -E "micDuty|overall"
echo "== cost: the scene repeated $repeats times"
sox "$work/scene/mic.wav" "$work/hour-mic.wav" repeat "$repeats"
sox "$work/scene/far.wav" "$work/hour-far.wav" repeat "$repeats"
echo "$(soxi -D "$work/hour-mic.wav") s of meeting"
"$bench" hour "$work/hour-mic.wav" "$work/hour-far.wav" "$work/hour-out" 2>&1

#!/usr/bin/env bash
# The main job: builds tolvex-capture and talks to it the way the parent
# application does. For now it plays a short scripted conversation that shows
# the protocol (ready, a protocol error, a salvage error, quit); it grows into
# a real recording once the capture backend is wired in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tolvex-capture -j "$(nproc)"

meeting_dir=$(mktemp -d)
trap 'rm -rf "$meeting_dir"' EXIT

commands=(
  '{"cmd":"STOP"}'
  "{\"cmd\":\"salvage\",\"dir\":\"$meeting_dir\",\"meetingId\":\"demo\"}"
  '{"cmd":"quit"}'
)

echo "== conversation with $build/tolvex-capture (> sent, < received)"
for line in "${commands[@]}"; do echo "> $line"; done
set +e
printf '%s\n' "${commands[@]}" | "$build/tolvex-capture" | sed 's/^/< /'
status=${PIPESTATUS[1]}
set -e
echo "== exit status $status"
exit "$status"

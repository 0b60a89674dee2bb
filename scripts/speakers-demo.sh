#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The laptop-speakers scene recorded by tolvex-capture with and without echo
# cancellation, on a private sound server, with the figures.
# (scripts/record-meeting.sh --speakers runs this.)
#
#   scripts/speakers-demo.sh [OUTPUT_DIR]      (TOLVEX_CAPTURE=path: use that binary, no build)
#
# The scene (scripts/echo-scene.sh) plays as one stereo stream into a
# two-channel output "room": its left channel is the far end (the output the
# system-audio tap records), its right what the microphone hears (a source
# "roommic" made of that channel alone): the far end 60 ms late, 12 dB down,
# with a room reverb, plus the near-end voice. The recording is started with
# "echoCancel":true and stopped; its channel files, kept through hard links,
# are salvaged without the option for the uncancelled merge. Then each
# stretch of the scene is measured in the microphone channel of both WAVs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

out=${1:-}
if [ -z "$out" ]; then out=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-speakers.XXXXXX"); else mkdir -p "$out"; out=$(cd "$out" && pwd); fi

bash scripts/install-deps.sh demo
# TOLVEX_CAPTURE: a tolvex-capture already built (skips the build).
capture_bin=${TOLVEX_CAPTURE:-}
if [ -z "$capture_bin" ]; then
  echo "== building tolvex-capture (Release, build-release/)"
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release --target tolvex-capture -j "$(nproc)" | tail -n 1
  capture_bin=$repo/build-release/tolvex-capture
fi

private_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-pulse.XXXXXX")
capture_pid=
cleanup() {
  set +e
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null
  bash "$repo/scripts/pulse-private.sh" stop "$private_dir" >/dev/null 2>&1
}
trap cleanup EXIT
echo "== private sound server with a two-channel output \"room\" and a microphone hearing its right channel"
bash scripts/pulse-private.sh start "$private_dir" --owner-pid $$ >/dev/null
eval "$(bash scripts/pulse-private.sh env "$private_dir")"
pactl load-module module-null-sink sink_name=room channels=2 rate=48000 >/dev/null
pactl load-module module-remap-source source_name=roommic master=room.monitor \
  master_channel_map=front-right channel_map=mono >/dev/null
pactl set-default-sink room
pactl set-default-source roommic

echo "== making the scene (espeak-ng, sox) in $out/scene"
bash scripts/echo-scene.sh "$out/scene" >/dev/null
sox -M "$out/scene/far.wav" "$out/scene/mic.wav" "$out/scene/room.wav"

coproc CAPTURE { exec "$capture_bin" 2> >(grep --line-buffered "Echo cancellation" | sed -u 's/^/  log   /' >&2); }
capture_pid=$CAPTURE_PID
exec {to_capture}>&"${CAPTURE[1]}"
exec {from_capture}<&"${CAPTURE[0]}"
wait_for() {  # prints the first event line of kind $1; level events skipped
  local line
  while IFS= read -r -t 180 -u "$from_capture" line; do
    [[ $line == "{\"event\":\"$1\""* ]] && { echo "$line"; return 0; }
    [[ $line == '{"event":"error"'* ]] && echo "< $line" >&2
  done
  return 1
}
send() { echo "> $1"; printf '%s\n' "$1" >&"$to_capture"; }

wait_for ready >/dev/null || { echo "speakers-demo: tolvex-capture did not get ready" >&2; exit 1; }
send "{\"cmd\":\"start\",\"dir\":\"$out\",\"meetingId\":\"speakers\",\"echoCancel\":true}"
wait_for started >/dev/null || { echo "speakers-demo: the recording did not start" >&2; exit 1; }
echo "== playing the scene ($(soxi -D "$out/scene/room.wav") s)"
paplay --device=room "$out/scene/room.wav"
mkdir -p "$out/plain"
for tail in mic system; do ln -f "$out/speakers-$tail.caf" "$out/plain/speakers-$tail.caf"; done
send '{"cmd":"stop"}'
stopped=$(wait_for stopped) || { echo "speakers-demo: no stopped event" >&2; exit 1; }
echo "< $stopped"
send "{\"cmd\":\"salvage\",\"dir\":\"$out/plain\",\"meetingId\":\"speakers\"}"
wait_for salvaged >/dev/null || { echo "speakers-demo: the uncancelled merge failed" >&2; exit 1; }
send '{"cmd":"quit"}'
exec {to_capture}>&-
wait "$capture_pid" || true
capture_pid=

with=$out/speakers.wav
without=$out/plain/speakers.wav
# The scene's far end starts 0.5 s in: where it starts in the recording.
sox "$without" "$out/onset.wav" remix 2 silence 1 0.005 0.5%
offset=$(awk -v t="$(soxi -D "$without")" -v r="$(soxi -D "$out/onset.wav")" 'BEGIN{printf "%.3f", t - r - 0.5}')
rm -f "$out/onset.wav"
rms() { sox "$1" -n remix 1 trim "$2" "$3" stats 2>&1 | awk '/^RMS lev dB/ {print $4}'; }
echo "== microphone channel, without -> with cancellation (RMS dBFS; scene starts at ${offset} s)"
while read -r kind a b; do
  from=$(awk -v a="$a" -v o="$offset" 'BEGIN{printf "%.3f", a + o + 0.1}')
  len=$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", b - a - 0.15}')
  x=$(rms "$without" "$from" "$len")
  y=$(rms "$with" "$from" "$len")
  case $kind in
    far) what="far end only  " ;;
    near) what="near end only " ;;
    *) what="double talk   " ;;
  esac
  awk -v w="$what" -v a="$a" -v b="$b" -v x="$x" -v y="$y" \
    'BEGIN{printf "   %s %6.2f-%6.2f s: %7.1f -> %7.1f  (%+.1f dB)\n", w, a, b, x, y, y - x}'
done <"$out/scene/stretches.txt"
echo "== WAVs: $with (cancelled), $without (not)"

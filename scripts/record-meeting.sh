#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: records a short meeting with tolvex-capture, driven the way
# the parent application drives it, and shows what came out.
#
#   scripts/record-meeting.sh [--server pulseaudio|pipewire] [OUTPUT_DIR] [SECONDS]
#
# Installs what it needs, builds a Release tolvex-capture (build-release/),
# then:
# - with a sound server reachable (a desktop): records the real microphone
#   and the system audio for SECONDS (default 8);
# - without one (pactl info fails, e.g. a fresh server machine): starts a
#   private server with virtual speakers and a virtual microphone
#   (PulseAudio, scripts/pulse-private.sh; or with --server pipewire, PipeWire
#   with WirePlumber and pipewire-pulse, scripts/pipewire-private.sh) and
#   plays a two-voice conversation into it,
#   one voice into the microphone and the other into the speakers, taking
#   turns, while it records; the private server is stopped at the end.
# Event lines are shown as they come (level events abbreviated), log lines
# prefixed with "log", and finally the merged WAV's duration, rate, channels
# and per-channel levels. OUTPUT_DIR defaults to a new folder under /tmp and
# is kept. Needs no terminal and no standard input.
set -euo pipefail
# --speakers: the laptop-speakers scene, recorded with and without echo
# cancellation, with the figures (scripts/speakers-demo.sh [OUTPUT_DIR]).
if [ "${1:-}" = --speakers ]; then
  shift
  exec bash "$(dirname "$0")/speakers-demo.sh" "$@"
fi
cd "$(dirname "$0")/.."
repo=$PWD

server=scripts/pulse-private.sh
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --server)
      case ${2:-} in
        pulseaudio) server=scripts/pulse-private.sh ;;
        pipewire) server=scripts/pipewire-private.sh ;;
        *) echo "record-meeting: --server takes pulseaudio or pipewire" >&2; exit 2 ;;
      esac
      shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
out=${positional[0]:-}
seconds=${positional[1]:-8}
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || { echo "record-meeting: SECONDS must be a positive whole number" >&2; exit 2; }

bash scripts/install-deps.sh demo

build=build-release
echo "== building tolvex-capture (Release, $build/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tolvex-capture -j "$(nproc)" | tail -n 1
capture_bin=$repo/$build/tolvex-capture

if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-meeting.XXXXXX")
else
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
fi
meeting=meeting-$(date +%Y%m%d-%H%M%S)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-meeting-work.XXXXXX")
private_dir=
cleanup() {
  set +e
  [ -n "$private_dir" ] && bash "$repo/$server" stop "$private_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  echo "== sound server: $(pactl info | sed -n 's/^Server Name: //p') — recording the real microphone and system audio"
  simulated=false
else
  echo "== no sound server reachable: starting a private one with virtual speakers and microphone"
  private_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-private.XXXXXX")
  bash "$server" start "$private_dir" --owner-pid $$ >/dev/null
  eval "$(bash "$server" env "$private_dir")"
  echo "== private server: $(pactl info | sed -n 's/^Server Name: //p')"
  simulated=true
fi

# Two voices taking turns: "mic" is the person at this computer, "speakers"
# the remote participant heard through the computer's output.
if $simulated; then
  turns=(
    "mic|Good morning. Can you hear me well?"
    "speakers|Yes, loud and clear. Shall we start with the budget?"
    "mic|Sure. We are two percent under plan this quarter."
    "speakers|Great news. Let's keep it that way."
  )
  for i in "${!turns[@]}"; do
    device=${turns[$i]%%|*}
    text=${turns[$i]#*|}
    if [ "$device" = mic ]; then voice=en-us+m3; else voice=en-gb+f3; fi
    espeak-ng -v "$voice" -s 165 -w "$work/turn$i.wav" "$text"
  done
fi

play_conversation() {
  local i device
  for i in "${!turns[@]}"; do
    device=${turns[$i]%%|*}
    # The private server's microphone hears whatever plays into "micsrc".
    [ "$device" = mic ] && device=micsrc
    paplay --device="$device" "$work/turn$i.wav" 2>/dev/null || true
  done
}

# tolvex-capture driven through the Python client (clients/python): commands
# are built by the client, events shown as they come, log lines prefixed.
# The conversation starts once the recording has.
{
  echo "set -u"
  declare -p turns work 2>/dev/null || true
  declare -f play_conversation
  echo play_conversation
} >"$work/conversation.sh"
conversation=
$simulated && conversation=$work/conversation.sh

echo "== recording $seconds s into $out ($meeting) — '>' sent, '<' received"
status=0
python3 - "$repo/clients/python" "$capture_bin" "$out" "$meeting" "$seconds" "$work/stopped.json" "$conversation" <<'PY' || status=$?
import json, os, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from tolvex_client import Capture, TolvexError, TolvexExited

capture_bin, out, meeting, seconds, stopped_file, conversation = sys.argv[2:8]
shown = 0
levels = 0

def on_line(line):
    global shown, levels
    if line.startswith('{"event":"level"'):
        levels += 1
        if shown < 3:
            print("<", line, flush=True)
            shown += 1
            if shown == 3:
                print("  (further level events counted, not shown)", flush=True)
    else:
        print("<", line, flush=True)

def fail(message):
    print("record-meeting:", message, file=sys.stderr)
    sys.exit(1)

try:
    capture = Capture(capture_bin, ready_timeout=10, on_line=on_line,
                      on_send=lambda line: print(">", line, flush=True),
                      on_log=lambda line: print("  log  ", line, file=sys.stderr, flush=True))
except (TimeoutError, TolvexExited):
    fail("tolvex-capture did not get ready")
player = None
status = None
try:
    try:
        capture.start(out, meeting, timeout=20)
    except (TimeoutError, TolvexExited, TolvexError):
        fail("the recording did not start")
    if conversation:
        player = subprocess.Popen(["bash", conversation], start_new_session=True)
    # The recording runs for the chosen time; events are shown meanwhile.
    time.sleep(int(seconds))
    try:
        stopped = capture.stop(timeout=60)
    except (TimeoutError, TolvexExited, TolvexError):
        fail("no stopped event")
    with open(stopped_file, "w", encoding="utf-8") as f:
        json.dump(stopped, f)
finally:
    status = capture.close(timeout=10)
    if player:
        try:
            os.killpg(player.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        player.wait()
print(f"== {levels} level events; tolvex-capture exited with status {status}", flush=True)
sys.exit(status)
PY

[ -f "$work/stopped.json" ] || exit "$status"
wav=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("wav",""))' "$work/stopped.json")
[ -n "$wav" ] && [ -f "$wav" ] || { echo "record-meeting: no merged WAV" >&2; exit 1; }
echo "== $wav"
echo "   duration $(soxi -D "$wav") s, $(soxi -r "$wav") Hz, $(soxi -c "$wav") channels, $(soxi -b "$wav")-bit"
# Left is the microphone, right the system audio.
for ch in 1 2; do
  name=$([ "$ch" = 1 ] && echo "mic   " || echo "system")
  stats=$(sox "$wav" -n remix "$ch" stats 2>&1)
  rms=$(awk '/^RMS lev dB/ {print $4}' <<<"$stats")
  peak=$(awk '/^Pk lev dB/ {print $4}' <<<"$stats")
  echo "   channel $ch ($name): RMS $rms dBFS, peak $peak dBFS"
done
exit "$status"

#!/usr/bin/env bash
# The main job: records a short meeting with tolvex-capture, driven the way
# the parent application drives it, and shows what came out.
#
#   scripts/record-meeting.sh [OUTPUT_DIR] [SECONDS]
#
# Installs what it needs, builds a Release tolvex-capture (build-release/),
# then:
# - with a sound server reachable (a desktop): records the real microphone
#   and the system audio for SECONDS (default 8);
# - without one (pactl info fails, e.g. a fresh server machine): starts a
#   private PulseAudio server with virtual speakers and a virtual microphone
#   (scripts/pulse-private.sh) and plays a two-voice conversation into it,
#   one voice into the microphone and the other into the speakers, taking
#   turns, while it records; the private server is stopped at the end.
# Event lines are shown as they come (level events abbreviated), log lines
# prefixed with "log", and finally the merged WAV's duration, rate, channels
# and per-channel levels. OUTPUT_DIR defaults to a new folder under /tmp and
# is kept. Needs no terminal and no standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

out=${1:-}
seconds=${2:-8}
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || { echo "record-meeting: SECONDS must be a positive whole number" >&2; exit 2; }

bash scripts/install-deps.sh

build=build-release
echo "== building tolvex-capture (Release, $build/)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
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
conversation_pid=
capture_pid=
cleanup() {
  set +e
  [ -n "$conversation_pid" ] && kill "$conversation_pid" 2>/dev/null
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null
  [ -n "$private_dir" ] && bash "$repo/scripts/pulse-private.sh" stop "$private_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if pactl info >/dev/null 2>&1; then
  echo "== sound server: $(pactl info | sed -n 's/^Server Name: //p') — recording the real microphone and system audio"
  simulated=false
else
  echo "== no sound server reachable: starting a private one with virtual speakers and microphone"
  private_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-pulse.XXXXXX")
  bash scripts/pulse-private.sh start "$private_dir" --owner-pid $$ >/dev/null
  eval "$(bash scripts/pulse-private.sh env "$private_dir")"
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

now() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }  # milliseconds

# tolvex-capture with its events on a pipe we read and its log lines shown as they come.
coproc CAPTURE { exec "$capture_bin" 2> >(sed -u 's/^/  log   /' >&2); }
capture_pid=$CAPTURE_PID
exec {to_capture}>&"${CAPTURE[1]}"
exec {from_capture}<&"${CAPTURE[0]}"

levels_shown=0
levels=0
# Reads event lines until one of kind $1 arrives or the deadline ($2 ms from
# now) passes; 0 when it arrived.
last_event=
wait_event() {
  local kind=$1 until=$(($(now) + $2)) line left
  while :; do
    left=$((until - $(now)))
    [ "$left" -gt 0 ] || return 1
    if ! IFS= read -r -t "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))" -u "$from_capture" line; then
      # Timed out, or the program closed its output.
      return 1
    fi
    if [[ $line == '{"event":"level"'* ]]; then
      levels=$((levels + 1))
      if [ "$levels_shown" -lt 3 ]; then
        echo "< $line"
        levels_shown=$((levels_shown + 1))
        [ "$levels_shown" -eq 3 ] && echo "  (further level events counted, not shown)"
      fi
    else
      echo "< $line"
    fi
    last_event=$line
    [[ $line == "{\"event\":\"$kind\""* ]] && return 0
  done
}

send() { echo "> $1"; printf '%s\n' "$1" >&"$to_capture"; }

echo "== recording $seconds s into $out ($meeting) — '>' sent, '<' received"
wait_event ready 10000 || { echo "record-meeting: tolvex-capture did not get ready" >&2; exit 1; }
send "{\"cmd\":\"start\",\"dir\":\"$out\",\"meetingId\":\"$meeting\"}"
wait_event started 20000 || { echo "record-meeting: the recording did not start" >&2; exit 1; }
if $simulated; then
  play_conversation &
  conversation_pid=$!
fi
# The recording runs for the chosen time; events are shown meanwhile.
wait_event never $((seconds * 1000)) || true
send '{"cmd":"stop"}'
wait_event stopped 60000 || { echo "record-meeting: no stopped event" >&2; exit 1; }
stopped=$last_event
send '{"cmd":"quit"}'
exec {to_capture}>&-
wait_event never 10000 || true
wait "$capture_pid" && status=0 || status=$?
capture_pid=
echo "== $levels level events; tolvex-capture exited with status $status"
if [ -n "$conversation_pid" ]; then
  kill "$conversation_pid" 2>/dev/null || true
  wait "$conversation_pid" 2>/dev/null || true
  conversation_pid=
fi

wav=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("wav",""))' "$stopped")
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

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Crash soak: proves that a recording killed at a random moment is salvaged
# with nothing lost but the last moments before the kill.
#
#   crash-soak.sh [RUNS] [BUILD_DIR]     (defaults: 10 runs, folder "build")
#
# On a private sound server (scripts/pulse-private.sh), RUNS times: start
# tolvex-capture, "start" a meeting while a tone plays into the microphone and
# another into the speakers, kill the program with SIGKILL 0.5 to 5 s after
# "started", read the channel files it left (frames and seconds), salvage the
# meeting with a new process and read the merged WAV. Per run it prints the
# audio each channel file held, the time from "started" to the kill and the
# length of the salvaged WAV, then PASS or FAIL:
#   - the recording reaches to within 100 ms of the kill in both channels
#     (elapsed - recorded <= 0.1 s), and
#   - the salvaged WAV holds all of it (WAV length >= the longer channel,
#     within one 16 kHz frame).
# Exit status 0 when every run passed. Needs python3 (reads the CAF and WAV
# headers) and the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
build=${2:-build}
capture="$build/tolvex-capture"
[ -x "$capture" ] || { echo "crash-soak: $capture not found; build it first (cmake --build $build --target tolvex-capture)" >&2; exit 2; }

work=$(mktemp -d)
server_dir="$work/pulse"
cleanup() {
  [ -n "${mic_play:-}" ] && kill "$mic_play" 2>/dev/null || true
  [ -n "${sys_play:-}" ] && kill "$sys_play" 2>/dev/null || true
  bash scripts/pulse-private.sh stop "$server_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/pulse-private.sh start "$server_dir" --owner-pid $$ >/dev/null
eval "$(bash scripts/pulse-private.sh env "$server_dir")"

# Endless tones: 440 Hz into the microphone, 1250 Hz into the speakers.
tone() { # rate channels hz
  python3 -c '
import math, struct, sys
rate, channels, hz = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
frames = rate  # one second, repeated forever by the caller
one = b"".join(struct.pack("<f", 0.3 * math.sin(2 * math.pi * hz * i / rate)) * channels for i in range(frames))
out = sys.stdout.buffer
try:
    while True:
        out.write(one)
except BrokenPipeError:
    pass
' "$@"
}
tone 48000 1 440 | pacat --playback --device=micsrc --format=float32le --rate=48000 --channels=1 --raw &
mic_play=$!
tone 48000 2 1250 | pacat --playback --device=speakers --format=float32le --rate=48000 --channels=2 --raw &
sys_play=$!

# Frames, rate and seconds of a channel file as a reader that accepts a
# killed writer's file sees it: the data chunk runs to the end of the file,
# whole frames only.
caf_info() {
  python3 - "$1" <<'EOF'
import os, struct, sys
path = sys.argv[1]
if not os.path.exists(path):
    print("0 0 0.000"); sys.exit()
data = open(path, "rb").read()
pos, rate, bpf = 8, 0.0, 0
while pos + 12 <= len(data):
    kind, size = data[pos:pos+4], struct.unpack(">q", data[pos+4:pos+12])[0]
    body = pos + 12
    if kind == b"desc":
        rate = struct.unpack(">d", data[body:body+8])[0]
        bpf = struct.unpack(">I", data[body+16:body+20])[0]
    if kind == b"data":
        avail = len(data) - body - 4
        if size != -1:
            avail = min(avail, size - 4)
        frames = max(avail, 0) // bpf
        print(f"{frames} {rate:.0f} {frames / rate:.3f}"); sys.exit()
    pos = body + size
print("0 0 0.000")
EOF
}

wav_seconds() {
  python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(f"{w.getnframes() / w.getframerate():.3f}")' "$1"
}

now() { date +%s.%N; }

passed=0
failed=0
printf '%-4s %8s %8s %10s %10s %9s %9s %9s  %s\n' run kill_s elapsed mic_frames sys_frames mic_s sys_s wav_s result
for run in $(seq 1 "$runs"); do
  dir="$work/meeting-$run"
  mkdir -p "$dir"
  delay=$(python3 -c 'import random; print(f"{random.uniform(0.5, 5.0):.3f}")')

  coproc CAPTURE { exec "$capture" 2>"$dir/stderr.log"; }
  pid=$CAPTURE_PID
  out=${CAPTURE[0]}
  in=${CAPTURE[1]}
  read -r -t 20 line <&"$out" || { echo "run $run: no ready" >&2; exit 1; }
  echo "{\"cmd\":\"start\",\"dir\":\"$dir\",\"meetingId\":\"m\"}" >&"$in"
  started=""
  while read -r -t 30 line <&"$out"; do
    case $line in
      *'"event":"started"'*) started=$(now); break ;;
      *'"event":"error"'*) echo "run $run: $line" >&2 ;;
    esac
  done
  [ -n "$started" ] || { echo "run $run: no started; stderr: $(cat "$dir/stderr.log")" >&2; exit 1; }

  # Keep reading events while waiting, so the program never blocks on a full pipe.
  timeout "$delay" cat <&"$out" >/dev/null || true
  kill -KILL "$pid"
  killed=$(now)
  wait "$pid" 2>/dev/null || true
  elapsed=$(python3 -c "print(f'{$killed - $started:.3f}')")

  read -r mic_frames mic_rate mic_s < <(caf_info "$dir/m-mic.caf")
  read -r sys_frames sys_rate sys_s < <(caf_info "$dir/m-system.caf")

  reply=$(printf '{"cmd":"salvage","dir":"%s","meetingId":"m"}\n{"cmd":"quit"}\n' "$dir" | "$capture" 2>>"$dir/stderr.log" | grep -v '"ready"' || true)
  wav_s=0
  if [[ $reply == *'"event":"salvaged"'* ]]; then wav_s=$(wav_seconds "$dir/m.wav"); fi

  verdict=$(python3 - "$elapsed" "$mic_s" "$sys_s" "$wav_s" <<'EOF'
import sys
elapsed, mic, system, wav = map(float, sys.argv[1:])
reasons = []
if elapsed - mic > 0.1: reasons.append(f"mic lost {elapsed - mic:.3f} s")
if elapsed - system > 0.1: reasons.append(f"system lost {elapsed - system:.3f} s")
if wav + 1 / 16000 < max(mic, system): reasons.append(f"wav short by {max(mic, system) - wav:.3f} s")
print("PASS" if not reasons else "FAIL (" + "; ".join(reasons) + ")")
EOF
)
  [[ $reply == *'"event":"salvaged"'* ]] || verdict="FAIL (salvage: $reply)"
  printf '%-4s %8s %8s %10s %10s %9s %9s %9s  %s\n' "$run" "$delay" "$elapsed" "$mic_frames" "$sys_frames" "$mic_s" "$sys_s" "$wav_s" "$verdict"
  if [[ $verdict == PASS ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "crash soak: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

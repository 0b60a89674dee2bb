#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a recording costs tolvex-capture, how steady its level events are, and
# how well the two channels of the merged WAV line up.
#
#   bench/capture-bench.sh [SECONDS]
#
# On a private sound server: PulseAudio (scripts/pulse-private.sh), or PipeWire
# (scripts/pipewire-private.sh) with TOLVEX_TEST_SERVER=pipewire; tones play into the
# virtual microphone and speakers while tolvex-capture records SECONDS
# (default 60, at least 10); in the last four seconds the tones stop and three
# clicks play into both devices at once, through one combined output, so they
# reach the microphone and the system audio at the same instant. Reports:
# - CPU time (user + system) and peak RSS of tolvex-capture, for the recording
#   and for the whole run including the merge at stop;
# - side by side: two `parecord` processes record the same microphone and the
#   speakers' monitor (float32 CAF, the same rates and channels) over the same
#   seconds on the same server; their CPU against tolvex-capture's over that
#   window, the ratio (tolvex-capture / parecord), and tolvex-capture's
#   highest thread count while recording; a second pair asks for 40 ms
#   fragments (--latency-msec=40), the freshness live levels need;
# - level events: count, mean interval and its jitter (standard deviation,
#   min, max, 99th percentile), timed where this script reads them, and how
#   late its own 50 ms sleeps woke (a busy machine delays both);
# - channel alignment: for each click, the offset of the system channel
#   against the microphone channel in the merged WAV, from the peak of their
#   cross-correlation (positive: system audio comes later). The combined
#   output starts its two sides apart, so this is no exact reference: for
#   alignment figures against one, see bench/timeline-bench.sh.
# Needs a build: TOLVEX_CAPTURE (default build/tolvex-capture).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
seconds=${1:-60}
bench_count capture-bench SECONDS "$seconds" 10
bin=$(bench_program capture-bench TOLVEX_CAPTURE build/tolvex-capture)
server=$(bench_server capture-bench)

dir=$(mktemp -d /tmp/tolvex-bench.XXXXXX)
work=$(mktemp -d /tmp/tolvex-bench-work.XXXXXX)
cleanup() {
  bash "$server" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$server" start "$dir" --owner-pid $$ >/dev/null
eval "$(bash "$server" env "$dir")"
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p') ($server)"
# One output feeding both devices: whatever plays here reaches them together.
pactl load-module module-combine-sink sink_name=both slaves=micsrc,speakers rate=48000 channels=2 >/dev/null

tones=$((seconds - 5))
sox -n -r 48000 -c 1 "$work/mic.wav" synth "$tones" sine 440 vol 0.3
sox -n -r 48000 -c 2 "$work/system.wav" synth "$tones" sine 1250 vol 0.2
# A 4 ms 2 kHz burst in a Hann window, then silence: one click a second.
sox -n -r 48000 -c 2 "$work/click.wav" synth 0.004 sine 2000 vol 0.9 fade h 0.002 0.004 0.002 pad 0 0.996

python3 - "$bin" "$work" "$seconds" <<'EOF'
import json, math, os, statistics, subprocess, sys, threading, time, wave

binary, work, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
hz = os.sysconf("SC_CLK_TCK")

def usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / hz
    with open(f"/proc/{pid}/status") as f:
        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    return cpu, hwm / 1024

# --- side by side with parecord --------------------------------------------
# The anchor for what a recording should cost: two parecord processes taking
# the same two devices in the same format, started when the recording starts.
def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz

def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))

def start_parecords(latency_ms=None):
    extra = [f"--latency-msec={latency_ms}"] if latency_ms else []
    tag = f"-{latency_ms}ms" if latency_ms else ""
    return [subprocess.Popen(["parecord", "--file-format=caf", "--format=float32le", f"--rate=48000",
                              f"--channels={channels}", f"--device={device}", *extra,
                              f"{work}/parecord-{name}{tag}.caf"])
            for name, device, channels in (("mic", "mic", 1), ("system", "speakers.monitor", 2))]

def side_by_side(capture_cpu, parecord_cpu, fresh_cpu, window, most_threads):
    print(f"side by side over the same {window:.1f} s:")
    print(f"  tolvex-capture {capture_cpu:.2f} s ({100 * capture_cpu / window:.2f}% of one core), "
          f"{most_threads} threads at most")
    print(f"  two parecord   {parecord_cpu:.2f} s ({100 * parecord_cpu / window:.2f}% of one core)")
    ratio = capture_cpu / parecord_cpu if parecord_cpu > 0 else float("inf")
    print(f"  ratio tolvex-capture / parecord: {ratio:.2f}")
    # parecord's default fragments are the server's: 25 ms on PulseAudio, 2 s
    # on pipewire-pulse, where the server buffers what parecord has not read.
    # Live levels need audio at least every tick, so the same pair asking for
    # 40 ms shows what that freshness costs a plain recorder.
    print(f"  two parecord --latency-msec={FRESH_MS} {fresh_cpu:.2f} s ({100 * fresh_cpu / window:.2f}% of one core)")
    ratio = capture_cpu / fresh_cpu if fresh_cpu > 0 else float("inf")
    print(f"  ratio tolvex-capture / parecord --latency-msec={FRESH_MS}: {ratio:.2f}")
# ---------------------------------------------------------------------------

capture = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, bufsize=1)
lines, cond = [], threading.Condition()
def reader():
    for line in capture.stdout:
        with cond:
            lines.append((time.monotonic(), json.loads(line)))
            cond.notify_all()
    with cond:
        lines.append((time.monotonic(), None))
        cond.notify_all()
threading.Thread(target=reader, daemon=True).start()
log = []
threading.Thread(target=lambda: log.extend(capture.stderr), daemon=True).start()

seen = 0
def wait_for(kind, deadline):
    global seen
    until = time.monotonic() + deadline
    with cond:
        while True:
            while seen < len(lines):
                t, event = lines[seen]
                seen += 1
                if event is None:
                    sys.exit("capture-bench: tolvex-capture ended early:\n" + "".join(log))
                if event["event"] == "error":
                    print("  error event:", json.dumps(event))
                if event["event"] == kind:
                    return t, event
            left = until - time.monotonic()
            if left <= 0:
                sys.exit(f"capture-bench: no {kind} event in {deadline} s:\n" + "".join(log))
            cond.wait(left)

def send(command):
    capture.stdin.write(json.dumps(command) + "\n")
    capture.stdin.flush()

wait_for("ready", 20)
send({"cmd": "start", "dir": work, "meetingId": "bench"})
started_at, _ = wait_for("started", 30)
capture_cpu_at_start = cpu_of(capture.pid)
FRESH_MS = 40
parecords = start_parecords()
fresh_parecords = start_parecords(FRESH_MS)
most_threads = threads_of(capture.pid)
players = [subprocess.Popen(["paplay", "--device=micsrc", f"{work}/mic.wav"]),
           subprocess.Popen(["paplay", "--device=speakers", f"{work}/system.wav"])]
clicks_at = started_at + seconds - 4
clicker = None
# How late a 50 ms sleep of this script wakes up: tells a busy machine apart
# from a late program when level events bunch up.
own_lateness = 0.0
def watch_own_timer():
    global own_lateness
    while time.monotonic() < started_at + seconds:
        before = time.monotonic()
        time.sleep(0.05)
        own_lateness = max(own_lateness, time.monotonic() - before - 0.05)
threading.Thread(target=watch_own_timer, daemon=True).start()
while time.monotonic() < started_at + seconds:
    if clicker is None and time.monotonic() >= clicks_at:
        clicker = subprocess.Popen(["sh", "-c", f"for i in 1 2 3; do paplay --device=both {work}/click.wav; done"])
    most_threads = max(most_threads, threads_of(capture.pid))
    with cond:
        cond.wait(0.2)
cpu_recording, rss_recording = usage(capture.pid)
parecord_cpu = sum(cpu_of(p.pid) for p in parecords)
fresh_cpu = sum(cpu_of(p.pid) for p in fresh_parecords)
window = time.monotonic() - started_at
stop_at = time.monotonic()
send({"cmd": "stop"})
stopped_at, stopped = wait_for("stopped", 120)
cpu_total, rss_total = usage(capture.pid)
send({"cmd": "quit"})
capture.wait(30)
for p in players + [clicker] + parecords + fresh_parecords:
    if p and p.poll() is None:
        p.kill()

levels = [t for t, e in lines if e and e["event"] == "level" and t <= stop_at]
intervals = [(b - a) * 1000 for a, b in zip(levels, levels[1:])]
intervals_sorted = sorted(intervals)
print(f"recording: {seconds} s on the private sound server ({binary})")
print(f"  CPU time while recording: {cpu_recording:.2f} s ({100 * cpu_recording / seconds:.1f}% of one core)")
print(f"  CPU time including the merge: {cpu_total:.2f} s; stop to stopped event: {stopped_at - stop_at:.2f} s")
print(f"  peak RSS: {rss_recording:.1f} MiB while recording, {rss_total:.1f} MiB after the merge")
side_by_side(cpu_recording - capture_cpu_at_start, parecord_cpu, fresh_cpu, window, most_threads)
print(f"level events: {len(levels)} ({len(levels) / (stop_at - levels[0]):.2f} per second)")
print(f"  interval mean {statistics.mean(intervals):.2f} ms, jitter (std dev) {statistics.pstdev(intervals):.2f} ms, "
      f"min {intervals_sorted[0]:.2f} ms, max {intervals_sorted[-1]:.2f} ms, "
      f"p99 {intervals_sorted[int(0.99 * (len(intervals_sorted) - 1))]:.2f} ms")
print(f"  (this script's own 50 ms sleeps woke up to {own_lateness * 1000:.1f} ms late; load average "
      f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")

with wave.open(stopped["wav"]) as w:
    rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
    raw = w.readframes(frames)
samples = memoryview(raw).cast("h")
left = [samples[i] / 32768 for i in range(0, len(samples), channels)]
right = [samples[i] / 32768 for i in range(1, len(samples), channels)]
print(f"merged WAV: {frames / rate:.2f} s, {rate} Hz, {channels} channels")

# Each click: the loudest mic sample after the tones ended marks it; the
# system channel is then searched within +-100 ms for the best match.
tail_from = int((seconds - 4.5) * rate)
window = int(0.02 * rate)
reach = int(0.1 * rate)
offsets = []
position = tail_from
for _ in range(3):
    segment = left[position:position + rate]
    if not segment:
        break
    peak_at = position + max(range(len(segment)), key=lambda i: abs(segment[i]))
    if abs(left[peak_at]) < 0.05:
        break
    start = max(peak_at - window, reach)
    ref = left[start:start + 2 * window]
    best, best_lag = -1.0, 0
    for lag in range(-reach, reach + 1):
        other = right[start + lag:start + lag + 2 * window]
        if len(other) < len(ref):
            continue
        c = sum(a * b for a, b in zip(ref, other))
        if c > best:
            best, best_lag = c, lag
    norm = math.sqrt(sum(a * a for a in ref) * sum(b * b for b in right[start + best_lag:start + best_lag + 2 * window]))
    offsets.append((best_lag * 1000 / rate, best / norm if norm else 0))
    position = peak_at + rate // 2
if offsets:
    for i, (ms, corr) in enumerate(offsets, 1):
        print(f"  click {i}: system channel {ms:+.2f} ms against the mic channel (correlation {corr:.2f})")
    print(f"channel alignment: mean offset {statistics.mean(o for o, _ in offsets):+.2f} ms over {len(offsets)} clicks "
          f"(resolution {1000 / rate:.4f} ms)")
else:
    print("channel alignment: no click found in the microphone channel")
EOF

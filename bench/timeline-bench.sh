#!/usr/bin/env bash
# How well the two channels of the merged WAV line up, against an exact
# reference, and whether the WAV is as long as the recording ran.
#
#   bench/timeline-bench.sh [RUNS]
#
# On a private sound server: PulseAudio (scripts/pulse-private.sh), or PipeWire
# (scripts/pipewire-private.sh) with TOLVEX_TEST_SERVER=pipewire. One null sink
# "ref" is both the recorded output and, through a remap source of its monitor,
# the microphone: a click played into it reaches both channels at the same
# server instant, so the true offset between them is 0. The sink renders in
# small steps without rewinds (norewinds=1, a keep-alive stream with a 5 ms
# buffer), so the timing figures it reports are exact to about a millisecond.
# Each run records about 35 s and plays three clicks at each of five points:
#   start            a second in
#   middle           eight seconds in
#   device change    after the default microphone moved to a second remap of
#                    the same monitor (the capture recovers onto it)
#   suspension       after the output was suspended for 10 s (pactl
#                    suspend-sink ref 1, then 0): its monitor and the microphone
#                    made from it deliver nothing meanwhile
#   end              just before the stop
# Reports per run the offset of each click (system channel against the
# microphone channel, from the peak of their cross-correlation; positive:
# system audio later) and the WAV's duration against the wall time the
# recording ran (from the start command to the stop command; the capture's
# first frame comes after the start command, by at most the start-to-started
# time also shown); then, over all runs, median and largest |offset| per point.
# Needs a build: TOLVEX_CAPTURE (default build/tolvex-capture).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
runs=${1:-1}
bench_count timeline-bench RUNS "$runs" 1
bin=$(bench_program timeline-bench TOLVEX_CAPTURE build/tolvex-capture)
server=$(bench_server timeline-bench)
# Null sinks take norewinds=1 on PulseAudio only.
norewinds=""
[ "$server" = scripts/pulse-private.sh ] && norewinds=" norewinds=1"

dir=$(mktemp -d /tmp/tolvex-timeline.XXXXXX)
work=$(mktemp -d /tmp/tolvex-timeline-work.XXXXXX)
keepalive=
cleanup() {
  [ -n "$keepalive" ] && kill "$keepalive" 2>/dev/null || true
  bash "$server" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$server" start "$dir" --owner-pid $$ >/dev/null
eval "$(bash "$server" env "$dir")"
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p') ($server)"
pactl load-module module-null-sink sink_name=ref channels=2 rate=48000"$norewinds" >/dev/null
for mic in refmic refmic2; do
  pactl load-module module-remap-source source_name=$mic master=ref.monitor channels=1 \
    source_properties=device.description=$mic >/dev/null
done
pactl set-default-sink ref
pactl set-default-source refmic
pacat --playback --device=ref --latency-msec=5 --raw --format=float32le --rate=48000 --channels=2 </dev/zero &
keepalive=$!
# A 4 ms 2 kHz burst in a Hann window, then half a second of silence.
sox -n -r 48000 -c 2 "$work/click.wav" synth 0.004 sine 2000 vol 0.9 fade h 0.002 0.004 0.002 pad 0 0.5

pipewire=0
[ "$server" = scripts/pipewire-private.sh ] && pipewire=1
python3 - "$bin" "$work" "$runs" "$pipewire" <<'EOF'
import json, os, statistics, subprocess, sys, threading, time, wave

binary, work, runs, pipewire = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
POINTS = ["start", "middle", "device change", "suspension", "end"]

def pactl(*args):
    subprocess.run(["pactl", *args], check=True, stdout=subprocess.DEVNULL)

def fresh_microphones():
    pactl("set-default-source", "refmic")
    if not pipewire:
        return
    # PipeWire 0.3.65: a remap source left unrecorded while its master was
    # suspended (refmic, in the run before) stays silent; made anew per run.
    listed = subprocess.run(["pactl", "list", "short", "modules"], check=True, capture_output=True, text=True)
    for line in listed.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) > 1 and fields[1] == "module-remap-source":
            pactl("unload-module", fields[0])
    for mic in ("refmic", "refmic2"):
        pactl("load-module", "module-remap-source", f"source_name={mic}", "master=ref.monitor", "channels=1",
              f"source_properties=device.description={mic}")
    pactl("set-default-source", "refmic")

def clicks():
    subprocess.run(["sh", "-c", f"for i in 1 2 3; do paplay --device=ref {work}/click.wav; done"], check=True)

def one_run(number):
    out = os.path.join(work, f"run{number}")
    os.makedirs(out)
    capture = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, bufsize=1)
    events, log, cond = [], [], threading.Condition()
    def read_events():
        for line in capture.stdout:
            with cond:
                events.append(json.loads(line))
                cond.notify_all()
    def read_log():
        for line in capture.stderr:
            with cond:
                log.append(line)
                cond.notify_all()
    threading.Thread(target=read_events, daemon=True).start()
    threading.Thread(target=read_log, daemon=True).start()

    def wait(predicate, what, deadline):
        until = time.monotonic() + deadline
        with cond:
            while not predicate():
                left = until - time.monotonic()
                if left <= 0 or capture.poll() is not None:
                    sys.exit(f"timeline-bench: no {what} in {deadline} s:\n" + "".join(log))
                cond.wait(left)
    def event(kind):
        return lambda: any(e["event"] == kind for e in events)
    def send(command):
        capture.stdin.write(json.dumps(command) + "\n")
        capture.stdin.flush()

    fresh_microphones()
    wait(event("ready"), "ready event", 20)
    start_sent = time.monotonic()
    send({"cmd": "start", "dir": out, "meetingId": "bench"})
    wait(event("started"), "started event", 30)
    started_seen = time.monotonic()
    def at(seconds):
        time.sleep(max(0.0, started_seen + seconds - time.monotonic()))
    at(1.0); clicks()                                   # start
    at(8.0); clicks()                                   # middle
    pactl("set-default-source", "refmic2")              # device change
    wait(lambda: any("Mic recovered on new device" in l for l in log), "microphone recovery", 30)
    time.sleep(1.0); clicks()
    pactl("suspend-sink", "ref", "1")                   # suspension
    time.sleep(10.0)
    pactl("suspend-sink", "ref", "0")
    time.sleep(1.5); clicks()
    time.sleep(3.0); clicks()                           # end
    time.sleep(0.5)
    stop_sent = time.monotonic()
    send({"cmd": "stop"})
    wait(event("stopped"), "stopped event", 120)
    send({"cmd": "quit"})
    capture.wait(30)
    stopped = next(e for e in events if e["event"] == "stopped")

    with wave.open(stopped["wav"]) as w:
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        raw = w.readframes(frames)
    samples = memoryview(raw).cast("h")
    left = [samples[i] / 32768 for i in range(0, len(samples), channels)]
    right = [samples[i] / 32768 for i in range(1, len(samples), channels)]
    # Bursts in the microphone channel: runs of loud samples 100 ms apart or more.
    bursts, last = [], -rate
    for i, s in enumerate(left):
        if abs(s) > 0.2:
            if i - last > rate // 10:
                bursts.append(i)
            last = i
    half, reach = int(0.01 * rate), int(0.05 * rate)
    offsets = []
    for b in bursts:
        start = max(b - half, reach)
        ref = left[start:start + 2 * half]
        best, best_lag = None, 0
        for lag in range(-reach, reach + 1):
            other = right[start + lag:start + lag + 2 * half]
            if len(other) < len(ref):
                continue
            c = sum(a * o for a, o in zip(ref, other))
            if best is None or c > best:
                best, best_lag = c, lag
        offsets.append(best_lag * 1000 / rate)
    duration = frames / rate
    wall = stop_sent - start_sent
    print(f"run {number}: WAV {duration:.3f} s, wall time {wall:.3f} s (start to started "
          f"{(started_seen - start_sent) * 1000:.0f} ms): WAV - wall {1000 * (duration - wall):+.1f} ms")
    gaps = [l.strip() for l in log if "Gap in" in l or "Overlap in" in l or "Merge timeline" in l]
    for line in gaps:
        print(f"  {line}")
    if len(offsets) != 3 * len(POINTS):
        print(f"  {len(offsets)} clicks found, {3 * len(POINTS)} played: offsets {['%+.2f' % o for o in offsets]}")
        # Where: a click missing from the microphone channel is missing here.
        heard = [b for b in range(0, len(right)) if abs(right[b]) > 0.2 and (b == 0 or abs(right[b - 1]) <= 0.2)]
        system_bursts, last = [], -rate
        for i in heard:
            if i - last > rate // 10:
                system_bursts.append(i)
            last = i
        print(f"  microphone clicks at {['%.1f s' % (b / rate) for b in bursts]}; "
              f"system audio clicks at {['%.1f s' % (b / rate) for b in system_bursts]}")
        return None, duration - wall
    by_point = {p: offsets[3 * k:3 * k + 3] for k, p in enumerate(POINTS)}
    for p in POINTS:
        print(f"  {p:>14}: " + "  ".join(f"{o:+6.2f} ms" for o in by_point[p]))
    return by_point, duration - wall

results, walls = [], []
for n in range(1, runs + 1):
    by_point, wall_error = one_run(n)
    walls.append(wall_error)
    if by_point:
        results.append(by_point)
print(f"over {len(results)} of {runs} runs (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores):")
for p in POINTS:
    values = [abs(o) for r in results for o in r[p]]
    if values:
        print(f"  {p:>14}: median |offset| {statistics.median(values):.2f} ms, max {max(values):.2f} ms")
every = [abs(o) for r in results for p in POINTS for o in r[p]]
if every:
    print(f"  {'all clicks':>14}: median |offset| {statistics.median(every):.2f} ms, max {max(every):.2f} ms")
print(f"  WAV - wall time: median {1000 * statistics.median(walls):+.1f} ms, "
      f"range {1000 * min(walls):+.1f} .. {1000 * max(walls):+.1f} ms")
EOF

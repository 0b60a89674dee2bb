#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whether tolvex-capture grows over many recordings in one process.
#
#   bench/capture-cycles.sh [CYCLES]      (default 150)
#
# On a private sound server (scripts/pulse-private.sh), with tones playing
# into the virtual microphone and speakers, one tolvex-capture process records
# CYCLES short meetings in a row: "start", three level events, "stop", wait
# for "stopped". After the first cycle and after every 25th it reads the
# process's resident memory (VmRSS), its open file descriptors and threads;
# then it prints the growth from the first cycle to the last and the peak RSS
# (VmHWM). The growth is split in two: pages of the sound server's shared
# memory pool mapped into the process (/memfd:pulseaudio: the server hands
# audio over in it, and touches more of it as it goes; they are the server's,
# shared with it) and the rest, the process's own memory.
# Needs a build: TOLVEX_CAPTURE (default build/tolvex-capture).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
cycles=${1:-150}
bench_count capture-cycles CYCLES "$cycles" 2
bin=$(bench_program capture-cycles TOLVEX_CAPTURE build/tolvex-capture)

dir=$(mktemp -d /tmp/tolvex-cycles.XXXXXX)
work=$(mktemp -d /tmp/tolvex-cycles-work.XXXXXX)
players=()
cleanup() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash scripts/pulse-private.sh stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/pulse-private.sh start "$dir" --owner-pid $$ >/dev/null
eval "$(bash scripts/pulse-private.sh env "$dir")"

# Tones for as long as the cycles may take; stopped at exit.
sox -n -r 48000 -c 1 "$work/mic.wav" synth 1800 sine 440 vol 0.3
sox -n -r 48000 -c 2 "$work/system.wav" synth 1800 sine 1250 vol 0.2
paplay --device=micsrc "$work/mic.wav" & players+=($!)
paplay --device=speakers "$work/system.wav" & players+=($!)

python3 - "$bin" "$work" "$cycles" <<'EOF'
import json, os, subprocess, sys, threading, time

binary, work, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])

capture = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, bufsize=1)
lines, cond = [], threading.Condition()
def reader():
    for line in capture.stdout:
        with cond:
            lines.append(json.loads(line))
            cond.notify_all()
    with cond:
        lines.append(None)
        cond.notify_all()
threading.Thread(target=reader, daemon=True).start()
log = []
threading.Thread(target=lambda: log.extend(capture.stderr), daemon=True).start()

seen = 0
def wait_for(kind, deadline, count=1):
    global seen
    until = time.monotonic() + deadline
    with cond:
        while True:
            while seen < len(lines):
                event = lines[seen]
                seen += 1
                if event is None:
                    sys.exit("capture-cycles: tolvex-capture ended early:\n" + "".join(log[-20:]))
                if event["event"] == "error":
                    sys.exit("capture-cycles: error event: " + json.dumps(event))
                if event["event"] == kind:
                    count -= 1
                    if count == 0:
                        return event
            left = until - time.monotonic()
            if left <= 0:
                sys.exit(f"capture-cycles: no {kind} event in {deadline} s:\n" + "".join(log[-20:]))
            cond.wait(left)

def send(command):
    capture.stdin.write(json.dumps(command) + "\n")
    capture.stdin.flush()

def status(field):
    with open(f"/proc/{capture.pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

def server_pool_kib():
    # RSS of the mappings of the server's shared memory pool.
    total, pool = 0, False
    with open(f"/proc/{capture.pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                pool = "pulseaudio" in line or "pulse-shm" in line
            elif pool and line.startswith("Rss:"):
                total += int(line.split()[1])
    return total

def sample():
    return (status("VmRSS") / 1024, len(os.listdir(f"/proc/{capture.pid}/fd")),
            len(os.listdir(f"/proc/{capture.pid}/task")))

wait_for("ready", 20)
print(f"{cycles} start/stop cycles in one process ({binary})")
first = None
began = time.monotonic()
for cycle in range(1, cycles + 1):
    send({"cmd": "start", "dir": work, "meetingId": f"cycle{cycle % 2}"})
    wait_for("started", 30)
    wait_for("level", 30, count=3)
    send({"cmd": "stop"})
    wait_for("stopped", 60)
    if cycle == 1 or cycle % 25 == 0 or cycle == cycles:
        rss, fds, threads = sample()
        if first is None:
            first, first_pool = (rss, fds, threads), server_pool_kib() / 1024
        print(f"  after cycle {cycle:3d}: RSS {rss:6.2f} MiB, {fds} file descriptors, {threads} threads")
last, last_pool = sample(), server_pool_kib() / 1024
print(f"growth from cycle 1 to {cycles}: RSS {last[0] - first[0]:+.2f} MiB, "
      f"file descriptors {last[1] - first[1]:+d}, threads {last[2] - first[2]:+d}")
print(f"  of it the sound server's shared pool {last_pool - first_pool:+.2f} MiB "
      f"({first_pool:.2f} -> {last_pool:.2f} MiB), the process's own memory "
      f"{(last[0] - first[0]) - (last_pool - first_pool):+.2f} MiB")
print(f"peak RSS {status('VmHWM') / 1024:.2f} MiB; {time.monotonic() - began:.0f} s in all")
send({"cmd": "quit"})
capture.wait(30)
EOF

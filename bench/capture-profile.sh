#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where a recording's CPU goes: tolvex-capture records with both streams
# active and tones playing, on a private sound server, while perf watches it.
#
#   bench/capture-profile.sh [SECONDS]       (default 60, at least 5)
#
# Phase 1 (SECONDS): `perf record -g` on the process; prints the share of
# samples by thread, by library and the top symbols (self time).
# Phase 2 (10 s): `perf trace -s`: system calls by thread (calls, time), which
# tells wake-ups (poll, epoll_wait, futex) from work (pwrite, read).
# Then per thread: CPU ticks and context switches from /proc, and the thread
# count. The machine's load is printed: compare shares and counts, not times.
# The server is PulseAudio, or PipeWire with TOLVEX_TEST_SERVER=pipewire.
# Needs linux-perf (perf record/report/trace; run as root or with
# perf_event_paranoid <= 1) and a build: TOLVEX_CAPTURE (default build/tolvex-capture).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
seconds=${1:-60}
bench_count capture-profile SECONDS "$seconds" 5
bin=$(bench_program capture-profile TOLVEX_CAPTURE build/tolvex-capture)
command -v perf >/dev/null || { echo "capture-profile: perf not found (package linux-perf)" >&2; exit 1; }
server=$(bench_server capture-profile)

dir=$(mktemp -d /tmp/tolvex-profile.XXXXXX)
work=$(mktemp -d /tmp/tolvex-profile-work.XXXXXX)
cleanup() {
  bash "$server" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$server" start "$dir" --owner-pid $$ >/dev/null
eval "$(bash "$server" env "$dir")"
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p') ($server)"

length=$((seconds + 20))
sox -n -r 48000 -c 1 "$work/mic.wav" synth "$length" sine 440 vol 0.3
sox -n -r 48000 -c 2 "$work/system.wav" synth "$length" sine 1250 vol 0.2

python3 - "$bin" "$work" "$seconds" <<'EOF'
import json, os, subprocess, sys, threading, time

binary, work, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
capture = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, bufsize=1)
events, cond = [], threading.Condition()
def reader():
    for line in capture.stdout:
        with cond:
            events.append(json.loads(line))
            cond.notify_all()
threading.Thread(target=reader, daemon=True).start()

def wait_for(kind, deadline):
    until = time.monotonic() + deadline
    with cond:
        while not any(e["event"] == kind for e in events):
            left = until - time.monotonic()
            if left <= 0 or capture.poll() is not None:
                sys.exit(f"capture-profile: no {kind} event")
            cond.wait(left)

def send(command):
    capture.stdin.write(json.dumps(command) + "\n")
    capture.stdin.flush()

def show(title, command):
    print(f"\n== {title}")
    out = subprocess.run(command, capture_output=True, text=True).stdout
    rows = [l for l in out.splitlines() if l.strip() and not l.startswith("#")]
    print("\n".join(rows[:30]))

wait_for("ready", 20)
send({"cmd": "start", "dir": work, "meetingId": "profile"})
wait_for("started", 30)
players = [subprocess.Popen(["paplay", "--device=micsrc", f"{work}/mic.wav"]),
           subprocess.Popen(["paplay", "--device=speakers", f"{work}/system.wav"])]
pid = capture.pid
data = f"{work}/perf.data"
subprocess.run(["perf", "record", "-q", "-g", "-F", "499", "-o", data, "-p", str(pid), "--", "sleep", str(seconds)],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
trace = subprocess.run(["perf", "trace", "-s", "-p", str(pid), "--", "sleep", "10"],
                       capture_output=True, text=True)

threads = []
for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
    with open(f"/proc/{pid}/task/{task}/comm") as f:
        name = f.read().strip()
    with open(f"/proc/{pid}/task/{task}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/task/{task}/status") as f:
        switches = {l.split(":")[0]: int(l.split()[1]) for l in f if "ctxt_switches" in l}
    threads.append((task, name, int(fields[11]) + int(fields[12]), switches["voluntary_ctxt_switches"],
                    switches["nonvoluntary_ctxt_switches"]))
send({"cmd": "stop"})
wait_for("stopped", 120)
send({"cmd": "quit"})
capture.wait(30)
for p in players:
    p.kill()

print(f"profile of a {seconds} s recording ({binary}); load average {os.getloadavg()[0]:.1f} "
      f"on {os.cpu_count()} cores")
show("samples by thread", ["perf", "report", "-i", data, "--no-children", "--sort", "comm", "--stdio", "-g", "none"])
show("samples by library", ["perf", "report", "-i", data, "--no-children", "--sort", "dso", "--stdio", "-g", "none"])
show("top symbols (self)", ["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio", "-g", "none"])
print("\n== system calls in 10 s, by thread")
print("\n".join(l for l in trace.stderr.splitlines() + trace.stdout.splitlines() if l.strip()))
print(f"\n== threads while recording: {len(threads)} (CPU ticks of {os.sysconf('SC_CLK_TCK')} a second since start; "
      "context switches voluntary/involuntary)")
for task, name, ticks, voluntary, involuntary in threads:
    print(f"  {task:>8} {name:<16} {ticks:6d} ticks  {voluntary:7d} / {involuntary:d}")
EOF

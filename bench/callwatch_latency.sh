#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How fast tolvex-callwatch notices a microphone user, and what it costs idle.
#
#   bench/callwatch_latency.sh [IDLE_SECONDS] [RUNS]
#
# On a private sound server, RUNS times (default 20): PulseAudio
# (scripts/pulse-private.sh), or PipeWire (scripts/pipewire-private.sh) with
# TOLVEX_TEST_SERVER=pipewire.
# start a recorder on the mic (parec with application.id org.example.Bench) and
# time until the "mic" event lists it; stop it and time until the empty list.
# Times run from starting (or signalling) parec, so they include parec's own
# start-up and connection. Then leave the watcher idle for IDLE_SECONDS
# (default 300) and report the CPU time it used meanwhile. Needs a build:
# TOLVEX_CALLWATCH (default build/tolvex-callwatch).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh
idle=${1:-300}
runs=${2:-20}
bench_count callwatch_latency IDLE_SECONDS "$idle" 1
bench_count callwatch_latency RUNS "$runs" 1
bin=$(bench_program callwatch_latency TOLVEX_CALLWATCH build/tolvex-callwatch)
server=$(bench_server callwatch_latency)

dir=$(mktemp -d /tmp/tolvex-bench.XXXXXX)
bash "$server" start "$dir" --owner-pid $$ >/dev/null
eval "$(bash "$server" env "$dir")"
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p') ($server)"
recorder=
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  [ -n "${CW_PID:-}" ] && kill "$CW_PID" 2>/dev/null || true
  bash "$server" stop "$dir" >/dev/null 2>&1 || true
}
trap cleanup EXIT

coproc CW { exec "$bin" 2>/dev/null; }

# Microseconds since the epoch, without forking.
now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }

# Reads event lines until one equals $1; fails after 30 s.
wait_event() {
  local line
  while IFS= read -r -t 30 line <&"${CW[0]}"; do
    [ "$line" = "$1" ] && return 0
  done
  echo "callwatch_latency: no event $1" >&2
  return 1
}

empty='{"event":"mic","apps":[]}'
listed='{"event":"mic","apps":["org.example.Bench"]}'
wait_event "$empty"

starts=()
stops=()
for ((i = 0; i < runs; i++)); do
  t0=$(now_us)
  parec --device=mic --property=application.id=org.example.Bench /dev/null &
  recorder=$!
  wait_event "$listed"
  t1=$(now_us)
  kill "$recorder"
  wait "$recorder" 2>/dev/null || true
  recorder=
  wait_event "$empty"
  t2=$(now_us)
  starts+=($((t1 - t0)))
  stops+=($((t2 - t1)))
done

# Prints "median ms, max ms" of the microsecond values given.
summary() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.1f ms, max %.1f ms", m / 1000, v[NR] / 1000 }'
}

echo "start -> listed ($runs runs): $(summary "${starts[@]}")"
echo "stop  -> empty  ($runs runs): $(summary "${stops[@]}")"

# CPU time of the watcher process, every thread, in nanoseconds (schedstat's first field).
cpu_ns() { cat /proc/"$CW_PID"/task/*/schedstat | awk '{ sum += $1 } END { printf "%d", sum }'; }
before=$(cpu_ns)
sleep "$idle"
after=$(cpu_ns)
echo "idle ${idle} s: CPU $(awk -v d=$((after - before)) 'BEGIN { printf "%.2f", d / 1e6 }') ms (all threads)"

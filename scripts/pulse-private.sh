#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private PulseAudio server for tests and manual runs, isolated from any
# desktop server: own HOME, runtime dir and socket under one temp dir.
#
#   pulse-private.sh start [DIR] [--owner-pid PID]
#       Starts the server in DIR (a new temp dir when omitted) and prints the
#       PULSE_SERVER value (unix:DIR/native) on stdout once the server answers
#       and the microphone delivers audio. With --owner-pid the server is
#       stopped when that process ends (so a crashed test leaves nothing behind).
#   pulse-private.sh env DIR     Prints export lines for a shell: eval "$(... env DIR)"
#   pulse-private.sh stop DIR    Stops the server and its helpers, removes DIR.
#
# What the server offers:
#   sink "speakers"  (default sink)   null sink, 48 kHz stereo: "system audio"
#   sink "micsrc"                      null sink, 48 kHz mono: play here to speak into the mic
#   source "mic"     (default source) micsrc's monitor remapped into a real source
# Two traps of null devices are handled here: a null sink renders nothing while
# nothing plays into it (so its monitor delivers no frames during silence), so a
# silent stream plays into each null sink for the server's life; and a remapped
# source's first consumer waits ~1.4 s for data, so the mic is primed once.
# Works as root. Every wait has a deadline.
set -euo pipefail

die() { echo "pulse-private: $*" >&2; exit 1; }

# Waits until "$@" succeeds, trying every 50 ms for at most $1 seconds.
wait_for() {
  local limit=$1; shift
  local tries=$((limit * 20))
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

set_env() {
  local dir=$1
  export HOME="$dir/home"
  export XDG_RUNTIME_DIR="$dir/runtime"
  export PULSE_SERVER="unix:$dir/native"
  # No client may start a server of its own behind our back.
  export PULSE_CLIENTCONFIG="$dir/client.conf"
}

# A process that has exited but is not reaped yet (a zombie) counts as gone:
# orphans are reparented to an init that may reap late.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

alive() { [ -f "$1" ] && running "$(cat "$1")"; }

stop_pid() {
  local pidfile=$1
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    local tries=100
    while running "$pid" && [ $tries -gt 0 ]; do
      sleep 0.05
      tries=$((tries - 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

cmd_stop() {
  local dir=${1:?usage: pulse-private.sh stop DIR}
  [ -d "$dir" ] || return 0
  [ -f "$dir/server.pid" ] || [ -f "$dir/pulse.conf" ] || die "$dir is not a private server dir"
  stop_pid "$dir/watchdog.pid"
  stop_pid "$dir/watchdog-tail.pid"
  stop_pid "$dir/keepalive-speakers.pid"
  stop_pid "$dir/keepalive-micsrc.pid"
  stop_pid "$dir/server.pid"
  rm -rf "$dir"
}

cmd_env() {
  local dir=${1:?usage: pulse-private.sh env DIR}
  printf 'export HOME=%q\nexport XDG_RUNTIME_DIR=%q\nexport PULSE_SERVER=%q\nexport PULSE_CLIENTCONFIG=%q\n' \
    "$dir/home" "$dir/runtime" "unix:$dir/native" "$dir/client.conf"
}

# Plays silence into a sink until stopped.
start_keepalive() {
  local dir=$1 sink=$2 channels=$3
  pacat --playback --raw --latency-msec=20 --device="$sink" --format=s16le --rate=48000 --channels="$channels" \
    --client-name="keepalive" --stream-name="keepalive $sink" </dev/zero >/dev/null 2>&1 &
  echo $! >"$dir/keepalive-$sink.pid"
}

keepalives_playing() { [ "$(pactl list short sink-inputs | wc -l)" -ge 2 ]; }

cmd_start() {
  local dir="" owner=""
  while [ $# -gt 0 ]; do
    case $1 in
      --owner-pid) owner=${2:?--owner-pid needs a pid}; shift 2 ;;
      *) dir=$1; shift ;;
    esac
  done
  for tool in pulseaudio pactl pacat parec; do
    command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/install-deps.sh)"
  done
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-pulse.XXXXXX")
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # unix socket paths are limited to 108 bytes.
  [ ${#dir} -lt 90 ] || die "path too long for a socket: $dir"
  mkdir -p "$dir/home" "$dir/runtime"
  chmod 700 "$dir/runtime"
  set_env "$dir"
  echo "autospawn = no" >"$dir/client.conf"

  cat >"$dir/pulse.conf" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micsrc rate=48000 channels=1 sink_properties=device.description=Mic-feed
load-module module-remap-source source_name=mic master=micsrc.monitor source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
EOF

  pulseaudio -n -F "$dir/pulse.conf" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target="file:$dir/pulse.log" --log-level=info \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/server.pid"

  if ! wait_for 20 pactl info; then
    cat "$dir/pulse.log" >&2 2>/dev/null || true
    cmd_stop "$dir"
    die "server did not come up"
  fi

  start_keepalive "$dir" speakers 2
  start_keepalive "$dir" micsrc 1
  if ! wait_for 20 keepalives_playing; then
    cmd_stop "$dir"
    die "keep-alive streams did not start"
  fi

  # Prime the mic: wait until its first consumer gets data (about 4800 bytes).
  if ! timeout 20 bash -c 'parec --raw --latency-msec=20 --device=mic --format=s16le --rate=48000 --channels=1 \
        --client-name=prime 2>/dev/null | head -c 4800 >/dev/null'; then
    cmd_stop "$dir"
    die "the mic delivered no audio"
  fi

  if [ -n "$owner" ]; then
    # Stop everything once the owner is gone, however it ended.
    local self
    self=$(readlink -f "$0")
    (
      tail --pid="$owner" -f /dev/null &
      echo $! >"$dir/watchdog-tail.pid"
      wait $!
      rm -f "$dir/watchdog.pid" "$dir/watchdog-tail.pid"
      "$self" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watchdog.pid"
  fi
  alive "$dir/server.pid" || die "server exited"
  echo "unix:$dir/native"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  env) shift; cmd_env "$@" ;;
  *) echo "usage: pulse-private.sh start [DIR] [--owner-pid PID] | env DIR | stop DIR" >&2; exit 2 ;;
esac

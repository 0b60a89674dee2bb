#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private PipeWire server (pipewire + WirePlumber + pipewire-pulse) for tests
# and manual runs, isolated from any desktop server: own HOME, runtime dirs,
# D-Bus session bus and PulseAudio-protocol socket under one temp dir. The
# twin of pulse-private.sh: same command line, same devices, same address.
#
#   pipewire-private.sh start [DIR] [--owner-pid PID]
#       Starts the server in DIR (a new temp dir when omitted) and prints the
#       PULSE_SERVER value (unix:DIR/native) on stdout once the server answers
#       and the microphone delivers audio. With --owner-pid the server is
#       stopped when that process ends (so a crashed test leaves nothing behind).
#   pipewire-private.sh env DIR     Prints export lines for a shell: eval "$(... env DIR)"
#   pipewire-private.sh stop DIR    Stops the server and its helpers, removes DIR.
#
# What the server offers (loaded by pipewire-pulse at start, so they show in
# `pactl list modules` and can be unloaded like PulseAudio's):
#   sink "speakers"  (default sink)   null sink, 48 kHz stereo: "system audio"
#   sink "micsrc"                      null sink, 48 kHz mono: play here to speak into the mic
#   source "mic"     (default source) micsrc's monitor remapped into a real source
# The process tests kill as "the server" (server.pid) is pipewire-pulse's.
#
# What it takes: WirePlumber exits without a D-Bus session bus, so a private
# dbus-daemon runs with its own config and no service activation, and the
# system bus points at a path that does not exist (nothing of the machine's is
# touched). Every program gets an explicit config; WirePlumber's scripts are the
# shipped ones minus the hardware monitors (ALSA, V4L2, libcamera, BlueZ) and
# stream restore. Null sinks drive the graph themselves, so no keep-alive
# streams are needed. The graph period is fixed at 2048 frames (42.7 ms): on a
# busy 2-core machine shorter periods drop 10-40 ms of audio now and then.
# Works as root. Every wait has a deadline.
set -euo pipefail

die() { echo "pipewire-private: $*" >&2; exit 1; }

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
  export PIPEWIRE_RUNTIME_DIR="$dir/runtime"
  export XDG_CONFIG_HOME="$dir/config"
  export XDG_STATE_HOME="$dir/state"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
  # Nothing here may reach the machine's system bus.
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-system-bus"
  export PULSE_SERVER="unix:$dir/native"
  # No client may start a server of its own behind our back.
  export PULSE_CLIENTCONFIG="$dir/client.conf"
  export WIREPLUMBER_CONFIG_DIR="$dir/wireplumber"
  unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME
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
  local dir=${1:?usage: pipewire-private.sh stop DIR}
  [ -d "$dir" ] || return 0
  [ -f "$dir/server.pid" ] || [ -f "$dir/pipewire.conf" ] || die "$dir is not a private server dir"
  stop_pid "$dir/watchdog.pid"
  stop_pid "$dir/watchdog-tail.pid"
  # Clients first, the graph and the bus last.
  stop_pid "$dir/server.pid"
  stop_pid "$dir/wireplumber.pid"
  stop_pid "$dir/pipewire.pid"
  stop_pid "$dir/dbus.pid"
  rm -rf "$dir"
}

cmd_env() {
  local dir=${1:?usage: pipewire-private.sh env DIR}
  printf 'export HOME=%q\nexport XDG_RUNTIME_DIR=%q\nexport PULSE_SERVER=%q\nexport PULSE_CLIENTCONFIG=%q\n' \
    "$dir/home" "$dir/runtime" "unix:$dir/native" "$dir/client.conf"
  printf 'export PIPEWIRE_RUNTIME_DIR=%q\n' "$dir/runtime"
}

write_dbus_config() {
  local dir=$1
  # No <servicedir>: nothing is ever started on demand.
  cat >"$dir/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}

write_pipewire_config() {
  local dir=$1
  cat >"$dir/pipewire.conf" <<EOF
context.properties = {
    link.max-buffers          = 16
    core.daemon               = true
    core.name                 = pipewire-0
    default.clock.rate        = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum     = 2048
    default.clock.min-quantum = 2048
    default.clock.max-quantum = 2048
    mem.allow-mlock           = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Freewheel-Driver
            priority.driver = 19000
            node.group      = pipewire.freewheel
            node.freewheel  = true
        }
    }
]
EOF

  cat >"$dir/pipewire-pulse.conf" <<EOF
context.properties = {
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
        args = {
            server.address = [ "unix:$dir/native" ]
        }
    }
]
pulse.cmd = [
    { cmd = "load-module" args = "module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=Speakers" }
    { cmd = "load-module" args = "module-null-sink sink_name=micsrc rate=48000 channels=1 sink_properties=device.description=Mic-feed" }
    { cmd = "load-module" args = "module-remap-source source_name=mic master=micsrc.monitor channels=1 source_properties=device.description=Microphone" }
]
stream.properties = {
}
pulse.properties = {
    server.address = [ "unix:$dir/native" ]
}
EOF
}

write_wireplumber_config() {
  local dir=$1 shipped=/usr/share/wireplumber
  [ -d "$shipped/main.lua.d" ] || die "WirePlumber's scripts are missing ($shipped)"
  local conf="$dir/wireplumber"
  mkdir -p "$conf/main.lua.d" "$conf/policy.lua.d"
  cat >"$conf/wireplumber.conf" <<EOF
context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
  mem.allow-mlock = false
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
EOF
  # The shipped settings, without the hardware monitors' files; what gets
  # enabled is ours (below).
  local file
  for file in "$shipped"/main.lua.d/*.lua; do
    case $(basename "$file") in
      *alsa* | *v4l2* | *libcamera* | 90-enable-all.lua) ;;
      *) cp "$file" "$conf/main.lua.d/" ;;
    esac
  done
  cp "$shipped"/policy.lua.d/*.lua "$conf/policy.lua.d/"
  cat >"$conf/main.lua.d/90-enable-all.lua" <<'EOF'
-- The shipped list without hardware monitors and without stream restore.
load_module("metadata")
default_access.enable()
device_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
EOF
}

# Starts a program in the background, its output into DIR/NAME.log.
launch() {
  local dir=$1 name=$2; shift 2
  "$@" </dev/null >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

fail_start() {
  local dir=$1 what=$2 log
  for log in "$dir"/*.log; do
    [ -s "$log" ] && { echo "== $log" >&2; tail -n 30 "$log" >&2; }
  done
  cmd_stop "$dir"
  die "$what"
}

defaults_set() {
  [ "$(pactl get-default-sink)" = speakers ] && [ "$(pactl get-default-source)" = mic ]
}

devices_present() {
  local sinks sources
  sinks=$(pactl list short sinks) && sources=$(pactl list short sources) || return 1
  grep -q $'\tspeakers\t' <<<"$sinks" && grep -q $'\tmicsrc\t' <<<"$sinks" && grep -q $'\tmic\t' <<<"$sources"
}

cmd_start() {
  local dir="" owner=""
  while [ $# -gt 0 ]; do
    case $1 in
      --owner-pid) owner=${2:?--owner-pid needs a pid}; shift 2 ;;
      *) dir=$1; shift ;;
    esac
  done
  for tool in dbus-daemon pipewire pipewire-pulse wireplumber pactl parec; do
    command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/install-deps.sh)"
  done
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-pw.XXXXXX")
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # unix socket paths are limited to 108 bytes.
  [ ${#dir} -lt 90 ] || die "path too long for a socket: $dir"
  mkdir -p "$dir/home" "$dir/runtime" "$dir/config" "$dir/state"
  chmod 700 "$dir/runtime"
  set_env "$dir"
  echo "autospawn = no" >"$dir/client.conf"
  write_dbus_config "$dir"
  write_pipewire_config "$dir"
  write_wireplumber_config "$dir"

  launch "$dir" dbus dbus-daemon --nofork --nopidfile --config-file="$dir/dbus.conf"
  wait_for 20 test -S "$dir/runtime/bus" || fail_start "$dir" "dbus-daemon did not come up"

  launch "$dir" pipewire pipewire -c "$dir/pipewire.conf"
  wait_for 20 test -S "$dir/runtime/pipewire-0" || fail_start "$dir" "pipewire did not come up"

  launch "$dir" wireplumber wireplumber -c "$dir/wireplumber/wireplumber.conf"
  # pipewire-pulse writes the pid file tests kill as "the server".
  launch "$dir" server pipewire-pulse -c "$dir/pipewire-pulse.conf"
  wait_for 20 pactl info || fail_start "$dir" "pipewire-pulse did not come up"
  wait_for 20 devices_present || fail_start "$dir" "the devices did not appear"
  alive "$dir/wireplumber.pid" || fail_start "$dir" "wireplumber exited"

  # WirePlumber picks defaults by priority; ours are set the way a user would.
  wait_for 20 bash -c 'pactl set-default-sink speakers && pactl set-default-source mic' ||
    fail_start "$dir" "could not set the default devices"
  wait_for 20 defaults_set || fail_start "$dir" "the default devices did not take"

  # Ready once the mic delivers audio (about 4800 bytes).
  if ! timeout 20 bash -c 'parec --raw --latency-msec=20 --device=mic --format=s16le --rate=48000 --channels=1 \
        --client-name=prime 2>/dev/null | head -c 4800 >/dev/null'; then
    fail_start "$dir" "the mic delivered no audio"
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
  for p in dbus pipewire wireplumber server; do
    alive "$dir/$p.pid" || fail_start "$dir" "$p exited"
  done
  echo "unix:$dir/native"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  env) shift; cmd_env "$@" ;;
  *) echo "usage: pipewire-private.sh start [DIR] [--owner-pid PID] | env DIR | stop DIR" >&2; exit 2 ;;
esac

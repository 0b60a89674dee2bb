#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages tolvex needs, by group:
#
#   install-deps.sh [GROUP...]      (no group: all of them)
#
#   build   compile the programs and make the Debian package (cpack, dpkg-shlibdeps)
#   test    the test command: build + test libraries, a private sound server,
#           the tools the tests, fuzzing and benchmarks run (linux-perf: the
#           capture profile in bench/)
#   demo    scripts/record-meeting.sh: build + a sound server, speech synthesis, sox
#
# Idempotent: when everything is present it only checks and returns.
# PipeWire comes without pipewire-audio-client-libraries and pipewire-alsa:
# those conflict with pulseaudio, and apt would remove it.
set -euo pipefail

build=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libpulse-dev libpipewire-0.3-dev libsndfile1-dev libsoxr-dev libspeexdsp-dev libasio-dev nlohmann-json3-dev libutf8proc-dev
)
test=(
  "${build[@]}"
  googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format clang-tidy
  pulseaudio pulseaudio-utils
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  ffmpeg sox espeak-ng
  python3 python3-jsonschema procps time linux-perf
)
demo=(
  "${build[@]}"
  pulseaudio pulseaudio-utils
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  sox espeak-ng python3
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build test demo)
packages=()
for group in "${groups[@]}"; do
  case $group in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    demo) packages+=("${demo[@]}") ;;
    *) echo "usage: install-deps.sh [build|test|demo]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

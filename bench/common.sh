# SPDX-License-Identifier: MIT
# Sourced by the bench scripts, from the repository's top folder: the checks
# every one of them starts with.

# bench_count NAME WHAT VALUE MIN: stops the script (status 2) unless VALUE is
# a whole number of at least MIN.
bench_count() {
  [[ $3 =~ ^[0-9]+$ ]] && [ "$3" -ge "$4" ] && return
  echo "$1: $2 must be a whole number, $4 or more" >&2
  exit 2
}

# bench_program NAME VARIABLE DEFAULT: prints the absolute path of the program
# to measure ($VARIABLE, else DEFAULT); fails (status 1) when it is not built.
bench_program() {
  local bin=${!2:-$3}
  if [ ! -x "$bin" ]; then
    echo "$1: no $bin (build first, or set $2)" >&2
    return 1
  fi
  readlink -f "$bin"
}

# bench_server NAME: prints the private server's script for
# TOLVEX_TEST_SERVER (pulseaudio, the default, or pipewire); fails (status 2)
# on any other value.
bench_server() {
  case ${TOLVEX_TEST_SERVER:-pulseaudio} in
    pulseaudio) echo scripts/pulse-private.sh ;;
    pipewire) echo scripts/pipewire-private.sh ;;
    *) echo "$1: TOLVEX_TEST_SERVER must be pulseaudio or pipewire" >&2; return 2 ;;
  esac
}

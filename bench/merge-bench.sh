#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Mixdown benchmark: our merge + speech duty of a recording against the
# equivalent ffmpeg pipeline (peaks by volumedetect, two in parallel, then one
# lavfi graph: pan to the first channel, volume, soxr resampling to 16 kHz,
# padding, joined to stereo 16-bit), on the same files in the same run.
#
#   bench/merge-bench.sh [seconds]        default 3600 (one hour)
#
# Environment: BUILD (build folder, default build), BENCH_DIR (where the
# generated pair is kept between runs; default a temporary folder removed at
# the end), RUNS (runs of each measurement, the median is reported; default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3600}
runs=${RUNS:-3}
build=${BUILD:-build}
keep=${BENCH_DIR:-}
work=${keep:-$(mktemp -d)}
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

cmake -S . -B "$build" -G Ninja -DTOLVEX_BUILD_BENCH=ON >/dev/null
ninja -C "$build" merge_bench >/dev/null
bench=$build/bench/merge_bench

gen() {  # gen <dir> <seconds>
  if [ ! -f "$1/bench-system.caf" ]; then
    echo "generating $2 s of speech-like audio in $1" >&2
    "$bench" generate "$1" "$2"
  fi
}

# timed <label> <command...>: GNU time's wall, user+sys CPU and peak RSS of
# the run with the median wall time of RUNS runs (this kind of machine varies
# by a fifth from one run to the next, ffmpeg as much as ours).
timed() {
  local label=$1; shift
  local run
  : >"$work/times.txt"
  for ((run = 0; run < runs; run++)); do
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/$label.out" 2>"$work/$label.err"
    cat "$work/time.txt" >>"$work/times.txt"
  done
  local wall user kernel rss walls
  read -r wall user kernel rss < <(sort -n "$work/times.txt" | sed -n "$(((runs + 1) / 2))p")
  walls=$(sort -n "$work/times.txt" | awk '{printf "%s%s", sep, $1; sep="/"}')
  local cpu
  cpu=$(awk -v u="$user" -v s="$kernel" 'BEGIN{printf "%.2f", u+s}')
  printf '%-22s wall %7.2f s  cpu %7.2f s  peak-rss %7.1f MiB  %8.2f h of meeting/s  (walls %s)\n' \
    "$label" "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN{print k/1024}')" \
    "$(awk -v w="$wall" -v s="$seconds" 'BEGIN{printf "%.2f", s/3600/w}')" "$walls"
  eval "${label//-/_}_wall=$wall"
  eval "${label//-/_}_rss=$rss"
}

pair=$work/pair-$seconds
gen "$pair" "$seconds"
mic=$pair/bench-mic.caf
sys=$pair/bench-system.caf
# Page the inputs in once, so neither side pays the first read from disk.
cat "$mic" "$sys" >/dev/null

echo "== $seconds s: mic 48 kHz mono float32, system 48 kHz stereo float32 ($(du -ch "$mic" "$sys" | tail -1 | cut -f1))"
timed ours "$bench" merge "$mic" "$sys" "$work/ours.wav"
sed 's/^/    /' "$work/ours.out"
timed ours-one-core taskset -c 0 "$bench" merge "$mic" "$sys" "$work/ours.wav"
# The files of a crashed recording (salvage) keep no peak record: turn the
# record back into the free slot it was while recording, and the merge reads
# each file twice.
setSlot() {  # setSlot <file> <chunk type>
  printf '%s' "$2" | dd of="$1" bs=1 seek=52 count=4 conv=notrunc status=none
}
setSlot "$mic" free; setSlot "$sys" free
timed ours-no-record "$bench" merge "$mic" "$sys" "$work/ours-no-record.wav"
timed ours-no-record-1-core taskset -c 0 "$bench" merge "$mic" "$sys" "$work/ours-no-record.wav"
setSlot "$mic" uuid; setSlot "$sys" uuid
cmp -s "$work/ours.wav" "$work/ours-no-record.wav" || { echo "the peak record changed the output" >&2; exit 1; }

# ffmpeg: the peaks (volumedetect), both files at once.
timed ffmpeg-peaks bash -c "
  ffmpeg -nostdin -hide_banner -i '$mic' -af 'pan=mono|c0=c0,volumedetect' -f null - 2>'$work/vd-mic.txt' &
  ffmpeg -nostdin -hide_banner -i '$sys' -af volumedetect -f null - 2>'$work/vd-sys.txt' &
  wait"
gain_of() {  # gain from volumedetect's max_volume (dB), as the merge's rule
  awk '/max_volume/ {p=10^($5/20); g=(p>0.001)?0.7/p:1; if (g>20) g=20; printf "%.6f", g}' "$1"
}
echo "    volumedetect gains: mic $(gain_of "$work/vd-mic.txt") system $(gain_of "$work/vd-sys.txt") (16-bit peaks, 0.1 dB steps)"

# The graph runs with our exact gains so that the outputs can be compared
# sample by sample; the gain's value does not change ffmpeg's speed.
read -r micGain systemGain < <(awk '/micGain/ {print $2, $4}' "$work/ours.out")
frames=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=duration_ts -of csv=p=0 "$work/ours.wav")
chain() { echo "amovie=$1,pan=mono|c0=c0,volume=$2:precision=float,aresample=16000:resampler=soxr,apad=whole_len=$frames"; }
graph="$(chain "$mic" "$micGain")[l];$(chain "$sys" "$systemGain")[r];[l][r]join=inputs=2:channel_layout=stereo[out0]"
timed ffmpeg-graph ffmpeg -nostdin -hide_banner -y -f lavfi -i "$graph" -c:a pcm_s16le "$work/ffmpeg.wav"

ffmpeg_wall=$(awk -v a="$ffmpeg_peaks_wall" -v b="$ffmpeg_graph_wall" 'BEGIN{printf "%.2f", a+b}')
echo "ffmpeg total wall ${ffmpeg_wall} s; ours ${ours_wall} s: $(awk -v f="$ffmpeg_wall" -v o="$ours_wall" 'BEGIN{printf "%.1f", f/o}')x faster" \
  "(without peak records ${ours_no_record_wall} s: $(awk -v f="$ffmpeg_wall" -v o="$ours_no_record_wall" 'BEGIN{printf "%.1f", f/o}')x)"
printf 'output vs ffmpeg: '
"$bench" compare "$work/ours.wav" "$work/ffmpeg.wav"

# Memory must not grow with the recording's length.
if [ "$seconds" -gt 60 ]; then
  short=$work/pair-60
  gen "$short" 60
  timed ours-1-minute "$bench" merge "$short/bench-mic.caf" "$short/bench-system.caf" "$work/short.wav"
  echo "peak RSS, $seconds s vs 60 s: $(awk -v a="$ours_rss" -v b="$ours_1_minute_rss" 'BEGIN{printf "%+.1f MiB", (a-b)/1024}')"
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the laptop-speakers scene in OUTPUT_DIR, with real speech (espeak-ng):
# a far end heard through the speakers, and a microphone that hears that far
# end again (60 ms later, 12 dB down, with a short room reverb) as well as the
# near-end voice, in its own turns and once over the far end (double talk).
#
#   scripts/echo-scene.sh OUTPUT_DIR [--silent-user]
#
# Writes 48 kHz mono 32-bit float WAV files:
#   far.wav   what plays into the speakers (the clean far end)
#   near.wav  the clean near-end voice, where it lies in the microphone
#   mic.wav   what the microphone hears: the echo plus near.wav
# and stretches.txt, one stretch a line: "far|near|double START END" in
# seconds from the start of the files. With --silent-user the near end never
# speaks (near.wav is silence, stretches only "far").
set -euo pipefail

out=${1:?usage: echo-scene.sh OUTPUT_DIR [--silent-user]}
silent=false
[ "${2:-}" = --silent-user ] && silent=true
mkdir -p "$out"
rate=48000
gap=0.6

say() {  # say <voice> <text> <file>: one turn at 48 kHz mono, peak -3 dBFS
  espeak-ng -v "$1" -s 160 -w "$3.raw.wav" "$2"
  sox "$3.raw.wav" -r "$rate" -c 1 -e float -b 32 "$3" gain -n -3
  rm -f "$3.raw.wav"
}
len() { soxi -D "$1"; }
add() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", a + b}'; }

# Turns: speaker|text. "near-over" starts 1.5 s into the far turn before it.
turns=(
  "far|Hello everyone, thanks for joining. Let us look at the numbers for this quarter."
  "near|Thanks. I have the report open here."
  "far|Revenue is up four percent, and the costs stayed flat over the summer."
  "far|We should also talk about hiring, because the support team needs two more people before the winter."
  "near-over|Sorry, can I add one thing about the budget?"
  "near|That was all from my side."
)

: >"$out/stretches.txt"
far_parts=()
near_parts=()
t=0.500
last_far_start=0
last_far_end=0
for i in "${!turns[@]}"; do
  who=${turns[$i]%%|*}
  text=${turns[$i]#*|}
  file=$out/turn$i.wav
  if [ "$who" = far ]; then
    say en-gb+f3 "$text" "$file"
  else
    $silent && continue
    say en-us+m3 "$text" "$file"
  fi
  d=$(len "$file")
  if [ "$who" = near-over ]; then
    start=$(add "$last_far_start" 1.5)
  else
    start=$t
  fi
  end=$(add "$start" "$d")
  sox "$file" "$out/placed$i.wav" pad "$start" 0
  rm -f "$file"
  case $who in
    far)
      far_parts+=("$out/placed$i.wav")
      last_far_start=$start
      last_far_end=$end
      ;;
    near)
      near_parts+=("$out/placed$i.wav")
      echo "near $start $end" >>"$out/stretches.txt"
      ;;
    near-over)
      near_parts+=("$out/placed$i.wav")
      # The far turn splits into far-only, double talk and what follows.
      sed -i '$d' "$out/stretches.txt"
      echo "far $last_far_start $start" >>"$out/stretches.txt"
      dt_end=$(awk -v a="$end" -v b="$last_far_end" 'BEGIN{print (a < b) ? a : b}')
      echo "double $start $dt_end" >>"$out/stretches.txt"
      if awk -v a="$end" -v b="$last_far_end" 'BEGIN{exit !(a < b)}'; then
        echo "far $end $last_far_end" >>"$out/stretches.txt"
      else
        echo "near $last_far_end $end" >>"$out/stretches.txt"
      fi
      ;;
  esac
  [ "$who" = far ] && echo "far $start $end" >>"$out/stretches.txt"
  t=$(awk -v a="$t" -v b="$end" -v g="$gap" 'BEGIN{m = (a > b) ? a : b; printf "%.3f", m + g}')
done
total=$(add "$t" 1.0)

# mix <output> <inputs...>: sums without sox's 1/n scaling, padded to the total length.
mix() {
  local output=$1; shift
  local args=()
  for f in "$@"; do args+=(-v 1 "$f"); done
  if [ ${#args[@]} -eq 2 ]; then
    sox "$1" "$output.tmp.wav" pad 0 "$total"
  else
    sox -m "${args[@]}" "$output.tmp.wav" pad 0 "$total"
  fi
  sox "$output.tmp.wav" -e float -b 32 "$output" trim 0 "$total"
  rm -f "$output.tmp.wav"
}
mix "$out/far.wav" "${far_parts[@]}"
if [ ${#near_parts[@]} -gt 0 ]; then
  mix "$out/near.wav" "${near_parts[@]}"
else
  sox -n -r "$rate" -c 1 -e float -b 32 "$out/near.wav" trim 0 "$total"
fi
# The room: a short reverb, 12 dB down, 60 ms late.
sox "$out/far.wav" "$out/echo.tmp.wav" reverb 25 50 25 vol -12dB pad 0.060 0
sox "$out/echo.tmp.wav" -e float -b 32 "$out/echo.wav" trim 0 "$total"
sox -m -v 1 "$out/echo.wav" -v 1 "$out/near.wav" -e float -b 32 "$out/mic.wav"
rm -f "$out"/placed*.wav "$out/echo.tmp.wav"

#!/usr/bin/env bash
# Whole-process timings of the import of a 96 kHz song, which the job brings down to 48 kHz before
# the fades, against the import of the same song at 48 kHz, and against sox doing the rate change
# alone (96 kHz to 48 kHz at its default quality), in the same run. The inputs are the standard
# 180 s 44.1 kHz stereo song (../shared/bench/make-inputs.sh) taken to 48 and 96 kHz by sox.
# The tools run alternately, RUNS rounds (default 7); each figure is the best round's wall time and
# CPU time (user + system) in seconds, with quillon's peak memory (maximum resident set).
# Usage: bench/import_highrate_compare.sh [QUILLON] (default build/bench/quillon/quillon)
set -euo pipefail
cd "$(dirname "$0")/.."
quillon=${1:-build/bench/quillon/quillon}
in=${PERF_DIR:-/tmp/perf}/in
runs=${RUNS:-7}
[[ -f $in/song.wav ]] || bash ../shared/bench/make-inputs.sh >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sox "$in/song.wav" -r 48000 "$out/song48.wav"
sox "$in/song.wav" -r 96000 "$out/song96.wav"

# One timed run of "$@": "wall cpu maxrss_kb".
timed() {
  /usr/bin/time -o "$out/time" -f "%e %U %S %M" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f %.2f %d", $1, $2 + $3, $4 }' "$out/time"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

w48="" c48="" w96="" c96="" wsox="" csox="" m96=0
for _ in $(seq "$runs"); do
  rm -f "$out"/dit/*.asf && mkdir -p "$out/dit"
  read -r w c _ <<<"$(timed "$quillon" import --force "$out/song48.wav" "$out/dit")"
  w48=$(min "$w" "$w48"); c48=$(min "$c" "$c48")
  read -r w c m <<<"$(timed "$quillon" import --force "$out/song96.wav" "$out/dit")"
  w96=$(min "$w" "$w96"); c96=$(min "$c" "$c96"); ((m > m96)) && m96=$m
  read -r w c _ <<<"$(timed sox "$out/song96.wav" -r 48000 "$out/sox48.wav")"
  wsox=$(min "$w" "$wsox"); csox=$(min "$c" "$csox")
done
printf 'import 48 kHz   %5ss wall %5ss cpu\n' "$w48" "$c48"
printf 'import 96 kHz   %5ss wall %5ss cpu %4d MiB   ratio to 48 kHz %.2f (goal at most 1.5)\n' "$w96" "$c96" \
  $((m96 / 1024)) "$(awk -v a="$w96" -v b="$w48" 'BEGIN { print a / b }')"
printf 'sox 96 -> 48    %5ss wall %5ss cpu   (load %s)\n' "$wsox" "$csox" "$(cut -d' ' -f1-3 /proc/loadavg)"

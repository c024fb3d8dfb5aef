#!/usr/bin/env bash
# Whole-process timings of a segment import from a long file: half a minute from the middle of an
# hour of music (the standard song twenty times over), in MP3, FLAC, Opus and Ogg Vorbis:
#   quillon import --start 30:00 --length 30 long.EXT OUTDIR
# against ffmpeg's pipeline doing the same (-ss 1800 -t 30 before the input, so that it seeks, into
# adpcm_ima_wav). Every command runs RUNS times (default 3), alternating; each figure is the best
# wall time, the best CPU time (user + system) in seconds and the largest resident set.
# The hour's files are made once under $PERF_DIR/long (default /tmp/perf/long).
# Usage: bench/segment_long_compare.sh [QUILLON] (default build/bench/quillon/quillon)
set -euo pipefail
cd "$(dirname "$0")/.."
quillon=${1:-build/bench/quillon/quillon}
in=${PERF_DIR:-/tmp/perf}/in
long=${PERF_DIR:-/tmp/perf}/long
runs=${RUNS:-3}
[[ -f $in/song.wav ]] || bash ../shared/bench/make-inputs.sh >/dev/null
mkdir -p "$long"
if [[ ! -f $long/long.ogg ]]; then
  sox $(for _ in $(seq 20); do printf '%s ' "$in/song.wav"; done) "$long/long.wav"
  lame --quiet -b 192 "$long/long.wav" "$long/long.mp3"
  flac -s -f -o "$long/long.flac" "$long/long.wav"
  opusenc --quiet --bitrate 128 "$long/long.wav" "$long/long.opus"
  oggenc -Q -q 5 "$long/long.wav" -o "$long/long.ogg"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One run of "$@": "wall cpu rss_kb".
once() {
  /usr/bin/time -f '%e %U %S %M' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1, $2 + $3, $4}'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a > b) ? a : b }'; }

for ext in mp3 flac opus ogg; do
  w0="" c0="" m0="" w1="" c1="" m1=""
  for _ in $(seq "$runs"); do
    read -r w c m < <(once "$quillon" import --force --start 30:00 --length 30 "$long/long.$ext" "$out")
    w0=$(min "$w" "$w0") c0=$(min "$c" "$c0") m0=$(max "$m" "$m0")
    read -r w c m < <(once ffmpeg -nostdin -v error -y -ss 1800 -t 30 -i "$long/long.$ext" -c:a adpcm_ima_wav \
      "$out/peer.wav")
    w1=$(min "$w" "$w1") c1=$(min "$c" "$c1") m1=$(max "$m" "$m1")
  done
  printf '%-5s quillon %ss wall %ss cpu %s MB   ffmpeg %ss wall %ss cpu %s MB   (load %s)\n' "$ext" \
    "$w0" "$c0" "$((m0 / 1024))" "$w1" "$c1" "$((m1 / 1024))" "$(cut -d' ' -f1-3 /proc/loadavg)"
done

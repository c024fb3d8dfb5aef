#!/usr/bin/env bash
# Whole-process timings of the import's shaping and of a batch, on the standard song:
#   quillon import --start 30 --length 60 --loudness -16 --trim song.mp3 against the plain import
#   of those 60 seconds (song60.mp3: the same minute cut from song.wav, lame CBR 192k) and against
#   ffmpeg's pipeline doing the same (-ss 30 -t 60, loudnorm, adpcm_ima_wav); the same segment
#   without shaping against the plain minute;
#   a batch of 12 songs (song.mp3 under 12 names) with -j 1 and with -j 2.
# Every command runs RUNS times (default 5), alternating; each figure is the best wall time and the
# best CPU time (user + system) in seconds, with the load average after the row.
# Usage: bench/shaping_batch_compare.sh [QUILLON] (default build/bench/quillon/quillon)
set -euo pipefail
cd "$(dirname "$0")/.."
quillon=${1:-build/bench/quillon/quillon}
in=${PERF_DIR:-/tmp/perf}/in
runs=${RUNS:-5}
[[ -f $in/song.wav && -f $in/song.mp3 ]] || bash ../shared/bench/make-inputs.sh >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/o" "$out/batch"
ffmpeg -nostdin -v error -y -ss 30 -t 60 -i "$in/song.wav" "$out/song60.wav"
lame --quiet -b 192 "$out/song60.wav" "$out/song60.mp3"
songs=()
for k in $(seq 12); do
  ln -s "$in/song.mp3" "$out/batch/s$k.mp3"
  songs+=("$out/batch/s$k.mp3")
done

# One run of "$@": "wall cpu".
once() {
  /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1, $2 + $3}'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# row NAME COMMAND... [-- COMMAND...]...: best wall and CPU of each command, alternating.
row() {
  local name=$1 cmds=() i w c
  shift
  local cur=""
  for a in "$@"; do
    if [[ $a == -- ]]; then cmds+=("$cur"); cur=""; else cur+="$(printf '%q ' "$a")"; fi
  done
  cmds+=("$cur")
  local walls=() cpus=()
  for _ in $(seq "$runs"); do
    for i in "${!cmds[@]}"; do
      read -r w c < <(eval "once ${cmds[$i]}")
      walls[i]=$(min "$w" "${walls[i]:-}")
      cpus[i]=$(min "$c" "${cpus[i]:-}")
    done
  done
  printf '%s:' "$name"
  for i in "${!cmds[@]}"; do printf '  [%d] %ss wall %ss cpu' "$i" "${walls[i]}" "${cpus[i]}"; done
  printf '   (load %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

row "shaped minute [0] / plain minute [1] / ffmpeg [2]" \
  "$quillon" import --force --start 30 --length 60 --loudness -16 --trim "$in/song.mp3" "$out/o" -- \
  "$quillon" import --force "$out/song60.mp3" "$out/o" -- \
  ffmpeg -nostdin -v error -y -ss 30 -t 60 -i "$in/song.mp3" -af loudnorm=I=-16:TP=-1 -c:a adpcm_ima_wav \
  "$out/peer.wav"
row "segment minute (--start 30 --length 60) [0] / plain minute [1]" \
  "$quillon" import --force --start 30 --length 60 "$in/song.mp3" "$out/o" -- \
  "$quillon" import --force "$out/song60.mp3" "$out/o"
row "batch of 12: -j 1 [0] / -j 2 [1]" \
  "$quillon" import --force -j 1 "${songs[@]}" "$out/o" -- "$quillon" import --force -j 2 "${songs[@]}" "$out/o"

#!/usr/bin/env bash
# What quillon's window costs while it sits idle: starts quillon-window under a virtual X server
# (xvfb-run) with a scratch HOME, waits until its main window is mapped, lets it settle for a
# second, then reads the process's CPU time (user + system, /proc/<pid>/stat) over SECONDS of doing
# nothing, and the number of times its threads were switched in (voluntary context switches, a
# count of wake-ups). The start-up time is measured when xwininfo (x11-utils) is there, by polling
# every 10 ms, so it is that coarse and each poll starts a process; bench/window_bench measures the
# start-up finely.
# Goals: at most 0.1 % of one core idle; start-up to the window shown under 300 ms.
# Usage: bench/window_idle.sh [QUILLON_WINDOW] [SECONDS]
#   (defaults build/bench/quillon/quillon-window and 60; a few seconds do for a quick check)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/bench/quillon/quillon-window}")
seconds=${2:-60}
[[ -x $program ]] || { echo "no program at $program" >&2; exit 1; }

if [[ -z ${WINDOW_IDLE_INNER:-} ]]; then
  exec env WINDOW_IDLE_INNER=1 xvfb-run -a -s "-screen 0 1280x900x24" bash "$0" "$program" "$seconds"
fi

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
hz=$(getconf CLK_TCK)

# Clock ticks of user + system time of the whole process (all threads).
cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# "thread-id count" of voluntary context switches, one line per thread of the process.
switches() {
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '/^voluntary_ctxt_switches/ { print t, $2 }' "$t/status" 2>/dev/null || true
  done
}
# Switches between two such lists: threads present in both, plus all of a thread that started since.
wakeups() { awk 'NR == FNR { a[$1] = $2; next } { n += $2 - ($1 in a ? a[$1] : 0) } END { print n + 0 }' "$1" "$2"; }
now_ns() { date +%s%N; }

start=$(now_ns)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_DOCUMENTS_DIR=$home/Documents \
  "$program" >/dev/null 2>&1 &
pid=$!

if command -v xwininfo >/dev/null; then
  shown=""
  for _ in $(seq 1000); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Quillon"'; then
      shown=$(now_ns)
      break
    fi
    sleep 0.01
  done
  if [[ -n $shown ]]; then
    printf 'start-up to window shown  %6.1f ms (goal under 300 ms)\n' "$(awk -v a="$start" -v b="$shown" 'BEGIN { print (b - a) / 1e6 }')"
  else
    echo "start-up: the window did not appear within a few seconds" >&2
  fi
else
  echo "start-up: not measured (xwininfo, from x11-utils, is not installed)"
fi

sleep 1
kill -0 "$pid" 2>/dev/null || { echo "quillon-window ended early" >&2; exit 1; }
t0=$(cputicks "$pid") threads=$(ls /proc/"$pid"/task | wc -l)
switches "$pid" >"$home/switches0"
sleep "$seconds"
t1=$(cputicks "$pid")
switches "$pid" >"$home/switches1"
awk -v t="$((t1 - t0))" -v hz="$hz" -v s="$seconds" -v w="$(wakeups "$home/switches0" "$home/switches1")" -v n="$threads" 'BEGIN {
  printf "idle %d s: %.2f s of CPU, %.3f %% of one core (goal at most 0.1 %%), %.1f wake-ups/s over %d threads\n",
    s, t / hz, 100 * t / hz / s, w / s, n
}'

#!/usr/bin/env bash
# Start-up and memory figures of the program under Xvfb: the time from process start to the page's
# first command, and the resident memory of the program (and of its web-view processes) with the
# page loaded. Builds the release configuration first. Usage: scripts/bench-shell.sh [runs]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
RUNS="${1:-5}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
PROGRAM="$ROOT/build/release/src/main/kuvra_monitor"

WORK="$(mktemp -d /tmp/kuvra-bench-XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
  display=":$((600 + $$ % 300))"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
  export DISPLAY="$display"
fi
export WEBKIT_DISABLE_COMPOSITING_MODE=1

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Resident memory in KiB of a process and all its descendants.
tree_rss() {
  local pid="$1" total=0 rss child
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"
  total=$(( total + ${rss:-0} ))
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$(( total + $(tree_rss "$child") ))
  done
  echo "$total"
}

wait_for() {  # file text limit_ms
  local deadline=$(( $(now_ms) + $3 ))
  until grep -qF "$2" "$1"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.002
  done
}

starts=() own=() total=()
for run in $(seq 1 "$RUNS"); do
  log="$WORK/run$run.log"
  : >"$log"
  t0="$(now_ms)"
  "$PROGRAM" 2>"$log" &
  pid=$!
  wait_for "$log" "[demo] ping from the page" 60000 || { cat "$log"; echo "no first command"; exit 1; }
  t1="$(now_ms)"
  wait_for "$log" "[demo] the page saw the event" 30000 || { cat "$log"; echo "no event"; exit 1; }
  sleep 1  # let the page settle after its first paint
  starts+=($(( t1 - t0 )))
  own+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")")
  total+=("$(tree_rss "$pid")")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "run $run: first command after ${starts[-1]} ms; RSS ${own[-1]} KiB (with web-view processes ${total[-1]} KiB)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median of $RUNS runs: start to first page command $(median "${starts[@]}") ms;" \
     "resident memory $(( $(median "${own[@]}") / 1024 )) MiB for kuvra_monitor," \
     "$(( $(median "${total[@]}") / 1024 )) MiB with its web-view processes"

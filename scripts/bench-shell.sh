#!/usr/bin/env bash
# The program as installed (beside its two device libraries) against a bare WebKitGTK window
# showing the same page in the same state, side by side in one run on a private Xvfb display: the
# time from process start to the search screen painted on the screen, and the proportional memory
# (PSS) of the whole process tree, web processes included, once the program is past its update
# check (5 s after start). The bare window runs twice: with WebKit's default settings, and with the
# settings the program gives its web view (software painting, no page cache or media engines);
# both get the shell's bridge script and a stand-in native side, so the page shows its scanning
# search screen as in the program. The three take turns in changing order from run to run, so that
# none is always measured first (cold caches) or last. Then the native side's CPU while the
# program monitors one simulated device of each link kind in turn: the MIDI tunnel, the CH9347
# bridge (the stand-in library beside the program), the MIRO link and Bluetooth LE (the mock BlueZ
# daemon on a private D-Bus bus) (needs jackd and dbus-daemon).
# Builds what it measures in the release configuration first (JOBS jobs, default 3).
# Usage: scripts/bench-shell.sh [runs]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
RUNS="${1:-5}"
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-3}" --target kuvra_monitor syxpipe qs4410 bare_webview \
  paint_probe ulvo_midi_sim miro_sim ch9347_standin >/dev/null
BUILD="$ROOT/build/release"
PROGRAM="$BUILD/src/main/kuvra_monitor"
BARE="$BUILD/bench/shell/bare_webview"
PROBE="$BUILD/bench/shell/paint_probe"
DIST="$BUILD/frontend/dist"

# The scan button while the automatic scan runs (#2e8b57 at 60 % over white), then idle.
SCANNING_GREEN=81b999
IDLE_GREEN=2e8b57

WORK="$(mktemp -d /tmp/kuvra-bench-XXXXXX)"
PIDS=()
cleanup() {
  exec 7>&- 2>/dev/null || true  # the simulator's input: it ends when that closes
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A display of its own: the probe reads the whole screen.
display=":$((600 + $$ % 300))"
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY="$display"
# Both windows run as on a user's desktop: WebKit's own defaults decide compositing unless the
# window's settings do.
unset WEBKIT_DISABLE_COMPOSITING_MODE

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

descendants() {  # pid: the pid and all its descendants
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$child"; done
}

tree_pss() {  # pid: PSS in KiB of the process tree
  local total=0 pss pid
  for pid in $(descendants "$1"); do
    pss="$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)"
    total=$(( total + ${pss:-0} ))
  done
  echo "$total"
}

stop_tree() {  # pid
  local pids
  pids="$(descendants "$1")"
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
}

# measure NAME command...: start-up in ms and PSS in KiB, appended to the NAME lists.
declare -A START PSS OWN
pss() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
measure() {
  local name="$1"; shift
  local t0 t1 pid
  t0="$(now_ms)"
  "$@" >>"$WORK/$name.log" 2>&1 &
  pid=$!
  if ! "$PROBE" wait "$SCANNING_GREEN,$IDLE_GREEN" 4000 60000; then
    tail -20 "$WORK/$name.log"; echo "$name: the search screen was not painted"; exit 1
  fi
  t1="$(now_ms)"
  # Past the first scan's countdown, as a user sees it, and past the program's update check.
  sleep "$(awk -v waited=$(( t1 - t0 )) 'BEGIN { s = (8000 - waited) / 1000; print (s < 4 ? 4 : s) }')"
  START[$name]+="$(( t1 - t0 )) "
  PSS[$name]+="$(tree_pss "$pid") "
  OWN[$name]+="$(pss "$pid") "
  echo "  $name: painted after $(( t1 - t0 )) ms, PSS $(( $(tree_pss "$pid") / 1024 )) MiB" \
       "($(descendants "$pid" | wc -l) processes; the window's own process $(( $(pss "$pid") / 1024 )) MiB" \
       "with $(ls "/proc/$pid/task" | wc -l) threads)"
  stop_tree "$pid"
}

median() { printf '%s\n' $@ | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# The program as a user's copy runs: from a folder of its own with both device libraries beside it.
export XDG_CONFIG_HOME="$WORK"  # no user settings of the machine
install="$WORK/install"
mkdir -p "$install"
cp "$PROGRAM" "$BUILD/libs/syxpipe/libsyxpipe.so" "$BUILD/libs/qs4410/libqs4410.so" "$install/"
# Run k starts with the k-th of the three and goes round: over every three runs each one is measured
# once in each place.
WINDOWS=(bare-default bare-same-settings kuvra_monitor)
for run in $(seq 1 "$RUNS"); do
  order=()
  for k in 0 1 2; do order+=("${WINDOWS[$(( (run - 1 + k) % 3 ))]}"); done
  echo "run $run (${order[*]})"
  for name in "${order[@]}"; do
    case "$name" in
      bare-default) measure bare-default "$BARE" "$DIST" ;;
      bare-same-settings) measure bare-same-settings "$BARE" --same-settings "$DIST" ;;
      kuvra_monitor) measure kuvra_monitor "$install/kuvra_monitor" ;;
    esac
  done
done

own_start="$(median ${START[kuvra_monitor]})"
own_pss="$(median ${PSS[kuvra_monitor]})"
echo "median of $RUNS runs (kuvra_monitor: start $own_start ms, PSS $(( own_pss / 1024 )) MiB, of" \
     "which its own process $(( $(median ${OWN[kuvra_monitor]}) / 1024 )) MiB):"
for bare in bare-default bare-same-settings; do
  bare_start="$(median ${START[$bare]})"
  bare_pss="$(median ${PSS[$bare]})"
  echo "  against $bare: start $bare_start ms (ratio $(ratio "$own_start" "$bare_start")), PSS" \
       "$(( bare_pss / 1024 )) MiB (ratio $(ratio "$own_pss" "$bare_pss")), its window's own process" \
       "$(( $(median ${OWN[$bare]}) / 1024 )) MiB"
done

# The native side while monitoring: one simulated device of one link kind at a time (so the search
# screen lists it alone), a private JACK server beside it, the device found by the automatic scan
# and connected with a click on its row. Measured at the test servers' JACK period (256 frames)
# and at a common desktop period (1024 frames): every JACK client of the program wakes once per
# period.
if ! command -v jackd >/dev/null; then echo "no jackd: CPU figures skipped"; exit 0; fi
export JACK_NO_START_SERVER=1
source scripts/jack-stale-registry.sh
clear_stale_jack_registry
: >"$WORK/scenario.txt"
echo "silent=1" >"$WORK/silent.txt"
echo "model=ULVO-C20-SIM" >"$WORK/bridge.txt"
# The CH9347 bridge's device answers only through the stand-in library, which the program's library
# search finds beside it: a copy of the install with it, for that kind alone.
install_bridge="$WORK/install-ch9347"
cp -r "$install" "$install_bridge"
cp "$BUILD/tools/devsim/ch9347/libCH9347DLL.so" "$install_bridge/"
# The simulator runs while its standard input stays open: this script holds the pipe's other end.
mkfifo "$WORK/sim.in"
exec 7<>"$WORK/sim.in"
hz="$(getconf CLK_TCK)"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
thread_ticks() {  # "tid:name ticks" per thread of the process
  local task name stat
  for task in /proc/"$1"/task/*; do
    # A thread may end while it is read.
    name="$(tr ' ' '_' 2>/dev/null <"$task/comm")" || continue
    stat="$(sed 's/.*) //' "$task/stat" 2>/dev/null)" || continue
    [ -n "$stat" ] && echo "${task##*/}:$name $(awk '{print $12 + $13}' <<<"$stat")"
  done
}

# start_device KIND: starts the simulated device of the kind; its processes go to DEVICE_PIDS (in
# the order they stop), a private bus's to BUS_PIDS, and PROGRAM_DIR and PROGRAM_ENV say how the
# program runs beside it.
start_device() {
  DEVICE_PIDS=() BUS_PIDS=() PROGRAM_DIR="$install" PROGRAM_ENV=()
  case "$1" in
    midi | ch9347)
      local name="ULVO-bench" scenario="$WORK/scenario.txt"
      if [ "$1" = ch9347 ]; then
        name="CH9347 Sim" scenario="$WORK/silent.txt" PROGRAM_DIR="$install_bridge"
        PROGRAM_ENV=("CH9347_STANDIN_SCENARIO=$WORK/bridge.txt")
      fi
      "$BUILD/tools/devsim/ulvo/ulvo_midi_sim" --name "$name" --scenario "$scenario" \
        <"$WORK/sim.in" >"$WORK/sim.log" 2>&1 &
      DEVICE_PIDS+=($!)
      ;;
    miro)
      "$BUILD/tools/devsim/miro/miro_sim" --port "Tamiro Port" >"$WORK/sim.log" 2>&1 &
      DEVICE_PIDS+=($!)
      ;;
    ble)
      local address
      address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$WORK/dbus.pid" | head -1)"
      BUS_PIDS+=("$(cat "$WORK/dbus.pid")")
      # The program looks for BlueZ on the system bus: here, the private one.
      PROGRAM_ENV=("DBUS_SYSTEM_BUS_ADDRESS=$address")
      DEVICE_PIDS+=("$(tools/devsim/ble/start-mock-daemon "$address" 2>"$WORK/sim.log")") ||
        { cat "$WORK/sim.log"; echo "the mock Bluetooth daemon did not start"; exit 1; }
      ;;
  esac
  PIDS+=("${DEVICE_PIDS[@]}" "${BUS_PIDS[@]}")
}

monitor_cpu() {  # JACK period in frames, link kind
  local period="$1" kind="$2" jack pid before after seconds=20
  # A fixed name: a server of that name left registered by a killed run gives its slot back.
  export JACK_DEFAULT_SERVER="kuvra-bench-$period"
  # A server that has just ended may still hold its registry slot for a moment: try a few times.
  local started=0
  for _ in 1 2 3 4 5; do
    jackd --no-realtime -S -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$period" >"$WORK/jackd.log" 2>&1 &
    jack=$!
    if wait_for_jack_server "$JACK_DEFAULT_SERVER" "$jack" 10; then started=1; break; fi
    kill "$jack" 2>/dev/null || true
    wait "$jack" 2>/dev/null || true
    sleep 2
  done
  if [ "$started" -eq 0 ]; then
    echo "  JACK period $period frames: no server ($(head -1 "$WORK/jackd.log"))"
    kill "$jack" 2>/dev/null || true
    return 0
  fi
  PIDS+=("$jack")
  start_device "$kind"
  sleep 1
  env "${PROGRAM_ENV[@]}" ULVO_AUTH_KEY=5AA53CC3 XDG_CONFIG_HOME="$WORK" "$PROGRAM_DIR/kuvra_monitor" \
    >"$WORK/monitor.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  # The automatic scan's countdown, then the button idle again with the scan's rows listed.
  "$PROBE" wait "$SCANNING_GREEN" 4000 60000 || { tail "$WORK/monitor.log"; echo "no automatic scan"; exit 1; }
  "$PROBE" wait "$IDLE_GREEN" 4000 60000 || { tail "$WORK/monitor.log"; echo "no idle search screen"; exit 1; }
  sleep 1
  # The first row sits 64 pixels below the scan button (list padding, row margin, half a row).
  "$PROBE" click-below "$IDLE_GREEN" 64 || { echo "cannot click the device row"; exit 1; }
  "$PROBE" wait-no-button "$IDLE_GREEN" 30000 ||
    { tail "$WORK/monitor.log"; echo "the monitor screen did not open"; exit 1; }
  sleep 5
  local screen="$BUILD/bench-monitoring-$kind-$period.png"
  import -window root "$screen" 2>/dev/null || true
  before="$(ticks "$pid")"
  thread_ticks "$pid" >"$WORK/threads.before"
  sleep "$seconds"
  after="$(ticks "$pid")"
  thread_ticks "$pid" >"$WORK/threads.after"
  echo "  native side while monitoring one $kind device, JACK period $period frames:" \
       "$(awk -v t=$(( after - before )) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * t / hz / s}') %" \
       "of a core over ${seconds} s (screen: $screen)"
  echo "    busiest threads (ticks of 1/$hz s):" \
    "$(awk 'NR == FNR {b[$1] = $2; next} {if ($2 - b[$1] > 0) print $2 - b[$1], $1}' \
        "$WORK/threads.before" "$WORK/threads.after" | sort -rn | head -6 | tr '\n' ' ')"
  # Each ends on its signal and closes its JACK clients, in order: the program, the simulated
  # device, then the servers they are clients of (the JACK server gives back its registry slot and
  # shared memory).
  local each
  for each in "$pid" "${DEVICE_PIDS[@]}" "$jack" "${BUS_PIDS[@]}"; do
    kill "$each" 2>/dev/null || true
    wait "$each" 2>/dev/null || true
  done
}

for period in 256 1024; do
  for kind in midi ch9347 miro ble; do monitor_cpu "$period" "$kind"; done
done

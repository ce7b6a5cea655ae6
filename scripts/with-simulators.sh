#!/usr/bin/env bash
# Runs a program beside simulated devices, so that a machine without a power bank shows working
# ones of all four link kinds: a JACK server of its own, the ULVO MIDI simulator as a MIDI tunnel
# port, a second one silent behind a port named like the CH9347 bridge's (its device answers only
# through the CH9347 stand-in library, as a real bridge's does), the MIRO simulator and, when it
# exists, the mock Bluetooth daemon on a private D-Bus bus. Everything started here is stopped by
# its PID when the program ends (or when this script is interrupted), in order: the program, then
# the simulators and the daemon, then the servers they are clients of. The servers and simulators
# run in sessions of their own; the program, and the processes it starts (WebKit's helpers), share
# the script's process group: Ctrl+C in a terminal reaches them and the script, never a server or
# simulator at the same moment as their clients. The program ends on that SIGINT as on closing its
# window, and a second signal would end it before its JACK clients close: the script waits for an
# interrupted program before it sends it anything.
#
#   scripts/with-simulators.sh BUILD_DIR PROGRAM [ARGS...]
#
# BUILD_DIR holds the built simulators (tools/devsim/...). The program runs with the simulators'
# test key as ULVO_AUTH_KEY, the JACK server in JACK_DEFAULT_SERVER and the stand-in's device in
# CH9347_STANDIN_SCENARIO; the CH9347 stand-in library is found by the program's library search
# only when it lies beside the program (scripts/run.sh --simulated puts it there).
set -uo pipefail

if [ "$#" -lt 2 ]; then
  echo "usage: $0 BUILD_DIR PROGRAM [ARGS...]" >&2
  exit 2
fi
BUILD="$(cd "$1" && pwd)"
PROGRAM="$2"
shift 2
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

RUN_DIR="$(mktemp -d /tmp/kuvra-sim-XXXXXX)"
CLIENT_PIDS=()
BUS_PIDS=()
JACK_PID=""
KILLED=()
PROGRAM_PID=""
HOLD_FD=""
INTERRUPTED=""
# How long an interrupted program may take to close before it is sent SIGTERM, in microseconds.
PROGRAM_CLOSE_WAIT=10000000
# True while the process runs; one that ended but is not yet reaped (a zombie) has ended.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}
# Waits at most $1 microseconds until the other given processes have ended; those still running
# are left in the caller's `left`.
wait_ended() {
  local deadline=$((${EPOCHREALTIME/./} + $1)) pid
  shift
  left=("$@")
  while :; do
    local still=()
    for pid in "${left[@]}"; do running "$pid" && still+=("$pid"); done
    left=("${still[@]}")
    [ "${#left[@]}" -eq 0 ] || [ "${EPOCHREALTIME/./}" -ge "$deadline" ] && return 0
    sleep 0.02
  done
}
# Sends SIGTERM to every given process at once and waits until all have ended, for at most 4 s
# before the rest are killed. Each ends within a fraction of a second on a quiet machine; on a busy
# one the simulators' closes, which RtMidi lets wait up to 1 s each for a server cycle and which the
# synchronous server takes one client at a time, have been seen to take more than 2 s. A stuck server
# takes longer still: in synchronous mode a client that ended without closing (a program that
# crashed or was killed) holds every later client close for 5 s, so the simulators' closes and the
# server's own stop would wait that long for each such client. The names of the killed ones go to
# KILLED.
stop_together() {
  [ "$#" -gt 0 ] || return 0
  kill "$@" 2>/dev/null
  local pid left
  wait_ended 4000000 "$@"
  for pid in "${left[@]}"; do
    KILLED+=("$(cat "/proc/$pid/comm" 2>/dev/null)")
    kill -KILL "$pid" 2>/dev/null
  done
  return 0
}
cleanup() {
  # A second Ctrl+C ends the program at once (its own handler is gone), while the script goes on
  # stopping the rest in order.
  trap - EXIT
  trap '' INT TERM
  if [ -n "$PROGRAM_PID" ] && [ -n "$INTERRUPTED" ]; then
    echo "[simulated] interrupted: waiting for the program to close" >&2
    local left
    wait_ended "$PROGRAM_CLOSE_WAIT" "$PROGRAM_PID"
  fi
  if [ -n "$PROGRAM_PID" ]; then stop_together "$PROGRAM_PID"; fi
  if [ -n "$HOLD_FD" ]; then exec {HOLD_FD}>&-; fi
  # The simulators and the Bluetooth daemon together, then the servers they are clients of. When a
  # client had to be killed, the JACK server is stuck on it and could not stop in time either.
  stop_together "${CLIENT_PIDS[@]}"
  if [ -n "$JACK_PID" ] && [ "${#KILLED[@]}" -gt 0 ]; then
    kill -KILL "$JACK_PID" 2>/dev/null
    while running "$JACK_PID"; do sleep 0.02; done
    KILLED+=(jackd)
    JACK_PID=""
  fi
  stop_together $JACK_PID "${BUS_PIDS[@]}"
  if [ "${#KILLED[@]}" -gt 0 ]; then
    echo "[simulated] killed after 4 s without ending: ${KILLED[*]}" >&2
    if printf '%s\n' "${KILLED[@]}" | grep -qx jackd; then release_killed_jack_server "$JACK_DEFAULT_SERVER"; fi
  fi
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'INTERRUPTED=1; exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "[simulated] $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && cat "$2" >&2
  exit 1
}

# Waits until a simulator has printed "ready" (its ports exist) or ended.
wait_ready() {
  local pid="$1" out="$2"
  for _ in $(seq 1 100); do
    grep -qx ready "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

export JACK_DEFAULT_SERVER="kuvra-sim-$$"
export JACK_NO_START_SERVER=1
source "$ROOT/scripts/jack-stale-registry.sh"
clear_stale_jack_registry
setsid jackd --no-realtime -S -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$RUN_DIR/jackd.log" 2>&1 &
JACK_PID=$!
disown
wait_for_jack_server "$JACK_DEFAULT_SERVER" "$JACK_PID" 10 ||
  fail "the JACK server did not start" "$RUN_DIR/jackd.log"
echo "[simulated] JACK server $JACK_DEFAULT_SERVER" >&2

# The ULVO simulator runs until its standard input closes: each reads a FIFO whose write end this
# script holds open until the end. Its scenario gives the device's model.
mkfifo "$RUN_DIR/ulvo.in"
start_ulvo() {
  local name="$1" scenario="$RUN_DIR/ulvo-$2.txt" out="$RUN_DIR/ulvo-$2.out"
  printf '%s\n' "$3" >"$scenario"
  setsid "$BUILD/tools/devsim/ulvo/ulvo_midi_sim" --name "$name" --scenario "$scenario" \
    <"$RUN_DIR/ulvo.in" >"$out" 2>&1 &
  CLIENT_PIDS+=($!)
  disown  # the script reports what it had to kill, not the shell
  if [ -z "$HOLD_FD" ]; then exec {HOLD_FD}>"$RUN_DIR/ulvo.in"; fi
  wait_ready "${CLIENT_PIDS[-1]}" "$out" || fail "the ULVO simulator \"$name\" did not start" "$out"
}
start_ulvo "ULVO Sim" midi "model=ULVO-M20-SIM"
echo "[simulated] ULVO device on MIDI port \"ULVO Sim\"" >&2
# The bridge's port lists like a MIDI port but does not answer over the tunnel, so the program
# reaches its device through the CH9347 library: the stand-in, with its own simulated device.
start_ulvo "CH9347 Sim" ch9347 "silent=1"
export CH9347_STANDIN_SCENARIO="$RUN_DIR/ch9347.txt"
# A serial of its own: the MIDI tunnel's device keeps the simulator's UV2026SIM0001.
printf 'model=ULVO-C20-SIM\nserial=UV2026SIM0002\n' >"$CH9347_STANDIN_SCENARIO"
echo "[simulated] ULVO device behind the CH9347 bridge on port \"CH9347 Sim\"" >&2

setsid "$BUILD/tools/devsim/miro/miro_sim" --port "Tamiro Port" >"$RUN_DIR/miro.out" 2>&1 &
CLIENT_PIDS+=($!)
disown
wait_ready "${CLIENT_PIDS[-1]}" "$RUN_DIR/miro.out" || fail "the MIRO simulator did not start" "$RUN_DIR/miro.out"
echo "[simulated] MIRO device on MIDI port \"Tamiro Port\"" >&2

BLE_DAEMON="${KUVRA_BLE_MOCK_DAEMON:-$ROOT/tools/devsim/ble/start-mock-daemon}"
if [ -x "$BLE_DAEMON" ]; then
  address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$RUN_DIR/dbus.pid" | head -1)"
  [ -n "$address" ] || fail "the private D-Bus bus did not start"
  BUS_PIDS+=("$(cat "$RUN_DIR/dbus.pid")")
  # The program looks for BlueZ on the system bus: here, the private one.
  export DBUS_SYSTEM_BUS_ADDRESS="$address" KUVRA_TEST_DBUS="$address"
  # It starts the daemon in the background on the given bus and prints the daemon's PID.
  ble_pid="$(setsid "$BLE_DAEMON" "$address" 2>"$RUN_DIR/ble.out")" ||
    fail "the mock Bluetooth daemon did not start" "$RUN_DIR/ble.out"
  CLIENT_PIDS+=("$ble_pid")
  echo "[simulated] mock Bluetooth daemon on a private D-Bus bus" >&2
fi

# The simulated devices' test key, never a real one.
export ULVO_AUTH_KEY=5AA53CC3
"$PROGRAM" "$@" &
PROGRAM_PID=$!
wait "$PROGRAM_PID"
rc=$?
PROGRAM_PID=""
exit "$rc"

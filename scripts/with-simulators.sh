#!/usr/bin/env bash
# Runs a program beside simulated devices, so that a machine without a power bank shows working
# ones: a JACK server of its own, the ULVO MIDI simulator (once as a MIDI tunnel port, once behind a
# port named like the CH9347 bridge's), the MIRO simulator and, when it exists, the mock Bluetooth
# daemon on a private D-Bus bus. Everything started here is stopped by its PID when the program
# ends (or when this script is interrupted).
#
#   scripts/with-simulators.sh BUILD_DIR PROGRAM [ARGS...]
#
# BUILD_DIR holds the built simulators (tools/devsim/...). The program runs with the simulators'
# test key as ULVO_AUTH_KEY and the JACK server in JACK_DEFAULT_SERVER; the CH9347 stand-in library
# is found by the program's library search only when it lies beside the program (scripts/run.sh
# --simulated puts it there).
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
PIDS=()
PROGRAM_PID=""
HOLD_FD=""
# Stops one process and waits for it, for at most 5 s before it is killed: a JACK client caught
# in a call to a server that is going away must not hold the script forever.
stop() {
  local pid="$1" state
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    state="$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "/proc/$pid/stat" 2>/dev/null)" || break
    [ "$state" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$PROGRAM_PID" ]; then stop "$PROGRAM_PID"; fi
  if [ -n "$HOLD_FD" ]; then exec {HOLD_FD}>&-; fi
  # In the reverse order of their start: the simulators before the servers they are clients of.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop "${PIDS[i]}"; done
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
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
jackd --no-realtime -S -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$RUN_DIR/jackd.log" 2>&1 &
PIDS+=($!)
jack_wait -w -s "$JACK_DEFAULT_SERVER" -t 10 >/dev/null 2>&1 ||
  fail "the JACK server did not start" "$RUN_DIR/jackd.log"
echo "[simulated] JACK server $JACK_DEFAULT_SERVER" >&2

# The ULVO simulator runs until its standard input closes: each reads a FIFO whose write end this
# script holds open until the end.
mkfifo "$RUN_DIR/ulvo.in"
start_ulvo() {
  local name="$1" out="$RUN_DIR/ulvo-$2.out"
  "$BUILD/tools/devsim/ulvo/ulvo_midi_sim" --name "$name" <"$RUN_DIR/ulvo.in" >"$out" 2>&1 &
  PIDS+=($!)
  if [ -z "$HOLD_FD" ]; then exec {HOLD_FD}>"$RUN_DIR/ulvo.in"; fi
  wait_ready "$!" "$out" || fail "the ULVO simulator \"$name\" did not start" "$out"
  echo "[simulated] ULVO device on MIDI port \"$name\"" >&2
}
start_ulvo "ULVO Sim" midi
start_ulvo "CH9347 Sim" ch9347

"$BUILD/tools/devsim/miro/miro_sim" --port "Tamiro Port" >"$RUN_DIR/miro.out" 2>&1 &
PIDS+=($!)
wait_ready "$!" "$RUN_DIR/miro.out" || fail "the MIRO simulator did not start" "$RUN_DIR/miro.out"
echo "[simulated] MIRO device on MIDI port \"Tamiro Port\"" >&2

BLE_DAEMON="${KUVRA_BLE_MOCK_DAEMON:-$ROOT/tools/devsim/ble/start-mock-daemon}"
if [ -x "$BLE_DAEMON" ]; then
  address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$RUN_DIR/dbus.pid" | head -1)"
  [ -n "$address" ] || fail "the private D-Bus bus did not start"
  PIDS+=("$(cat "$RUN_DIR/dbus.pid")")
  # The program looks for BlueZ on the system bus: here, the private one.
  export DBUS_SYSTEM_BUS_ADDRESS="$address" KUVRA_TEST_DBUS="$address"
  # It starts the daemon in the background on the given bus and prints the daemon's PID.
  ble_pid="$("$BLE_DAEMON" "$address" 2>"$RUN_DIR/ble.out")" ||
    fail "the mock Bluetooth daemon did not start" "$RUN_DIR/ble.out"
  PIDS+=("$ble_pid")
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

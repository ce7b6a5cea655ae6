#!/usr/bin/env bash
# The README's test command: installs what is missing, builds every configuration and runs every
# suite. Starts the servers the tests need (JACK, Xvfb, a private D-Bus bus) and stops them by PID.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="$(nproc)"

bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }
source scripts/jack-stale-registry.sh

PIDS=()
RUN_DIR="$(mktemp -d /tmp/kuvra-test-XXXXXX)"
cleanup() {
  trap '' INT TERM  # a second Ctrl+C does not cut the clean-up short
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
# An interrupt ends the whole run, with the status of the signal: the clean-up stops the servers
# and removes the run's folder, which every later step would need.
trap 'exit 130' INT
trap 'exit 143' TERM

TOTAL_PASSED=0
TOTAL_FAILED=0
FAILED_STEPS=()

step_failed() { FAILED_STEPS+=("$1"); }

# Runs ctest and adds its counts to the totals.
run_ctest() {
  local name="$1"; shift
  local out="$RUN_DIR/ctest-$name.log"
  echo "=== ctest: $name"
  ctest "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)"
  if [ -n "$line" ]; then
    local failed total
    failed="$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")"
    TOTAL_PASSED=$((TOTAL_PASSED + total - failed))
    TOTAL_FAILED=$((TOTAL_FAILED + failed))
  fi
  if [ "$rc" -ne 0 ]; then step_failed "ctest $name"; fi
}

build_preset() {
  local preset="$1"
  echo "=== build: $preset"
  if ! cmake --preset "$preset" >"$RUN_DIR/configure-$preset.log" 2>&1; then
    cat "$RUN_DIR/configure-$preset.log"; step_failed "configure $preset"; return 1
  fi
  if ! cmake --build --preset "$preset" -j "$JOBS"; then step_failed "build $preset"; return 1; fi
}

start_jack() {
  command -v jackd >/dev/null || { echo "jackd missing"; return 1; }
  clear_stale_jack_registry
  export JACK_DEFAULT_SERVER="kuvra-test-$$"
  export JACK_NO_START_SERVER=1
  # -S: synchronous mode. In the default asynchronous mode a late client's MIDI buffer can be read
  # while it is still written, and RtMidi then hands over one event several times for the rest.
  jackd --no-realtime -S -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$RUN_DIR/jackd.log" 2>&1 &
  PIDS+=($!)
  if ! wait_for_jack_server "$JACK_DEFAULT_SERVER" "${PIDS[-1]}" 10; then
    cat "$RUN_DIR/jackd.log"; echo "JACK server did not start"; return 1
  fi
  export KUVRA_TEST_JACK="$JACK_DEFAULT_SERVER"
  echo "JACK server $JACK_DEFAULT_SERVER running"
}

start_xvfb() {
  command -v Xvfb >/dev/null || { echo "Xvfb missing"; return 1; }
  local display=":$((90 + $$ % 500))"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$RUN_DIR/xvfb.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 50); do
    if xdpyinfo -display "$display" >/dev/null 2>&1; then
      export DISPLAY="$display" KUVRA_TEST_DISPLAY="$display"
      echo "Xvfb running on $display"; return 0
    fi
    sleep 0.1
  done
  cat "$RUN_DIR/xvfb.log"; echo "Xvfb did not start"; return 1
}

start_dbus() {
  command -v dbus-daemon >/dev/null || { echo "dbus-daemon missing"; return 1; }
  local address
  address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$RUN_DIR/dbus.pid" | head -1)"
  PIDS+=("$(cat "$RUN_DIR/dbus.pid")")
  export KUVRA_TEST_DBUS="$address"
  echo "private D-Bus bus running"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
# tests/ubsan.supp: one vptr check in a libstdc++ function that WebKit (built without RTTI) calls.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/tests/ubsan.supp"
export TSAN_OPTIONS="second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

start_jack || step_failed "start JACK"
start_xvfb || step_failed "start Xvfb"
start_dbus || step_failed "start D-Bus"

# 1. The main suite under AddressSanitizer and UndefinedBehaviorSanitizer.
if build_preset dev; then run_ctest dev --preset dev; fi

# 2. The suites that exercise threads, under ThreadSanitizer.
if build_preset tsan; then run_ctest tsan --preset tsan; fi

# One line per fuzz target of the last fuzz run: executions and coverage at its end.
fuzz_summary() {
  local log="build/fuzz/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  echo "=== fuzz targets (runs, edges, features)"
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /DONE +cov:/ { cov = $4; ft = $6 }
       /stat::number_of_executed_units:/ { printf "  %-28s %10s runs  cov %5s  ft %6s\n", name, $2, cov, ft }' "$log"
}

# 3. Every parser of outside bytes under libFuzzer for a short budget each. Each target is one
#    process (the bridge's has one worker thread more): half the cores run them side by side.
if build_preset fuzz; then
  run_ctest fuzz --preset fuzz -j "$(( JOBS > 1 ? JOBS / 2 : 1 ))"
  fuzz_summary
fi

# 4. The release configuration that scripts/run.sh builds, whole (program, libraries, tests,
#    benchmarks): warnings are errors there, so the release build stays free of them.
build_preset release

# 5. The Windows cross-build and the exported names of both device libraries.
if build_preset mingw; then
  if [ -x scripts/check-exports.sh ]; then
    echo "=== exported names"
    if bash scripts/check-exports.sh; then TOTAL_PASSED=$((TOTAL_PASSED + 1));
    else TOTAL_FAILED=$((TOTAL_FAILED + 1)); step_failed "exported names"; fi
  fi
fi

echo
if [ "${#FAILED_STEPS[@]}" -gt 0 ]; then
  echo "failed steps: ${FAILED_STEPS[*]}"
  [ "$TOTAL_FAILED" -eq 0 ] && TOTAL_FAILED=1
fi
echo "Total: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
[ "${#FAILED_STEPS[@]}" -eq 0 ]

#!/usr/bin/env bash
# ThreadSanitizer with the project's suppressions (tests/tsan.supp) still reports a race in our own
# handler that sdbus-c++ runs on its event-loop thread (tsan_callback_race.cpp), on a private bus.
# Usage: tsan_callback_race_test.sh RACE_PROGRAM SUPPRESSIONS
set -u
program="$1" suppressions="$2"
work="$(mktemp -d /tmp/kuvra-tsan-race-XXXXXX)"
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
address="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/bus.pid" | head -1)"
bus_pid="$(cat "$work/bus.pid")"
[ -n "$address" ] || { echo "FAIL: the private D-Bus bus did not start"; exit 1; }
# The suite's own options, with the report's exit code kept apart from other failures.
TSAN_OPTIONS="suppressions=$suppressions:exitcode=66" "$program" "$address" >"$work/out" 2>&1
rc=$?
cat "$work/out"
if [ "$rc" -ne 66 ] || ! grep -q "reply_handler_seeds_a_race" "$work/out"; then
  echo "FAIL: the race seeded in our D-Bus reply handler was not reported (exit $rc)"
  exit 1
fi
# The helper also releases its handle to the call as the central does: that one stays suppressed.
reports="$(grep -c "WARNING: ThreadSanitizer" "$work/out")"
if [ "$reports" -ne 1 ]; then
  echo "FAIL: $reports reports, where only the seeded race should be"
  exit 1
fi
grep -q "^answered 1" "$work/out" || { echo "FAIL: the reply never came"; exit 1; }
echo "the seeded race was reported"

#!/usr/bin/env bash
# A leak found when a fuzz target ends belongs to the whole run: the report must say so and name
# the run, the target must end non-zero, and no crash file may be left (libFuzzer's death path
# would write the empty input it is not running as crash-da39a3ee...).
# Usage: leak_at_exit_test.sh LEAKING_TARGET
set -u
target="$1"
work="$(mktemp -d /tmp/kuvra-leak-at-exit-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cd "$work"
# As the fuzz step runs the dispatch target: leaks looked for only at the end, its own standard
# error closed.
"$target" -runs=5 -detect_leaks=0 -close_fd_mask=2 "$work/corpus" >"$work/out" 2>&1
rc=$?
cat "$work/out"
failed=0
if [ "$rc" -eq 0 ]; then echo "FAIL: the run ended with 0 despite its leak"; failed=1; fi
if ! grep -q "ERROR: LeakSanitizer: detected memory leaks" "$work/out"; then
  echo "FAIL: no leak report"; failed=1
fi
if ! grep -q "LEAK AT EXIT of the fuzz run (pid [0-9]*: $target -runs=5" "$work/out"; then
  echo "FAIL: the report does not name the run that leaked"; failed=1
fi
left="$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \) -printf '%f ')"
if [ -n "$left" ]; then echo "FAIL: files left: $left"; failed=1; fi
exit "$failed"

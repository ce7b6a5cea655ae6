#!/usr/bin/env bash
# Fails when the given program carries the test-only page driver: its socket variable, its log
# channel or its code.
set -euo pipefail
program="$1"
if grep -a -q -e KUVRA_PAGE_DRIVER -e KUVRA_TEST_UPDATE -e '\[page driver\]' -e page_driver "$program"; then
  echo "error: $program carries the test-only page driver" >&2
  exit 1
fi

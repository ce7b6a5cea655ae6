#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the release configuration and starts
# the program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/src/main/kuvra_monitor ]; then
  exec build/release/src/main/kuvra_monitor "$@"
fi
# Until the desktop program exists, show the protocol at work: every request frame in hex.
exec build/release/src/protocol/ulvo_frames "$@"

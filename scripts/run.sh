#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the program, the two device libraries
# and the page in the release configuration, and starts the program.
#
#   scripts/run.sh [--simulated] [ARGS...]
#
# --simulated also builds and starts simulated devices beside the program, one of each link kind
# (scripts/with-simulators.sh: a JACK server of its own, the ULVO MIDI and MIRO simulators, a port
# named like the CH9347 bridge's whose device answers through the stand-in library, which is put
# where the program's library search finds it, and the mock Bluetooth daemon); they stop when the
# program ends. The first run builds for minutes on every core: CMAKE_BUILD_PARALLEL_LEVEL=N limits
# the build to N jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SIMULATED=0
if [ "${1:-}" = "--simulated" ]; then
  SIMULATED=1
  shift
fi

bash scripts/install-deps.sh

BUILD=build/release
# The build re-runs CMake itself when a CMakeLists.txt changes; configure here only when there is
# no build yet or the presets changed.
if [ ! -f "$BUILD/build.ninja" ] || [ CMakePresets.json -nt "$BUILD/CMakeCache.txt" ]; then
  cmake --preset release >/dev/null
fi

# What the program needs, not the tests, fuzz replays and benchmarks of the full build.
TARGETS=(kuvra_monitor syxpipe qs4410)
if [ "$SIMULATED" -eq 1 ]; then TARGETS+=(ch9347_standin ulvo_midi_sim miro_sim); fi
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${TARGETS[@]}"

# The program looks for the device libraries beside itself: give it a folder with both (and, for a
# simulated run only, the CH9347 stand-in, which a plain run must never load).
stage() {
  local folder="$1"
  shift
  rm -rf "$folder"
  mkdir -p "$folder"
  for file in "$@"; do ln "$file" "$folder/" 2>/dev/null || cp "$file" "$folder/"; done
}
PROGRAM_FILES=("$BUILD/src/main/kuvra_monitor" "$BUILD/libs/syxpipe/libsyxpipe.so"
  "$BUILD/libs/qs4410/libqs4410.so")

if [ "$SIMULATED" -eq 1 ]; then
  stage "$BUILD/run-simulated" "${PROGRAM_FILES[@]}" "$BUILD/tools/devsim/ch9347/libCH9347DLL.so"
  exec bash scripts/with-simulators.sh "$BUILD" "$BUILD/run-simulated/kuvra_monitor" "$@"
fi
stage "$BUILD/run" "${PROGRAM_FILES[@]}"
exec "$BUILD/run/kuvra_monitor" "$@"

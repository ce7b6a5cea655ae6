#!/usr/bin/env bash
# Checks that the two device libraries export exactly their C interface: the Linux .so files of
# the dev build (nm -D) and the Windows DLLs of the mingw build (objdump -p, which also lists the
# imported DLLs: only KERNEL32, msvcrt and WINMM are allowed).
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OBJDUMP="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

SYXPIPE="SXCloseDevice SXEnumDevices SXGetWriteBuffer SXOpenBridge SXOpenDevice SXOpenDeviceByFd
SXOpenDeviceById SXReadDataFromDevice SXSetLogFile SXSetLogLevel SXSetManufacturerId
SXWriteDataToDevice"
QS4410="QSBuildReport QSCloseDevice QSCrc16 QSEnumDevices QSGetWriteBuffer QSOpenBridge QSOpenDevice
QSOpenDeviceById QSParseFrame QSReadData QSReadDeviceInfo QSReadExceptions QSReadStatus
QSSetLogFile QSSetLogLevel QSSetManufacturerId QSSyncTime QSWriteData"

failures=0
sorted() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort; }

compare() {  # file, expected names, actual names
  local diff_out
  diff_out="$(diff <(sorted "$2") <(sorted "$3"))"
  if [ -n "$diff_out" ]; then
    echo "FAIL $1: exported names differ (< expected, > found)"; echo "$diff_out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

check_so() {
  local file="$ROOT/build/dev/libs/$1/lib$1.so"
  if [ ! -f "$file" ]; then echo "FAIL missing $file"; failures=$((failures + 1)); return; fi
  # glibc adds versioning entries (no symbol type "T"); only defined code and data count.
  compare "$file" "$2" "$(nm -D --defined-only "$file" | awk '$2 ~ /[TDBRW]/ {print $3}' | tr '\n' ' ')"
}

check_dll() {
  local file="$ROOT/build/mingw/libs/$1/lib$1.dll"
  if [ ! -f "$file" ]; then echo "FAIL missing $file"; failures=$((failures + 1)); return; fi
  local dump
  dump="$("$OBJDUMP" -p "$file")"
  local names
  names="$(awk '/\[Ordinal\/Name Pointer\] Table|\[Name Pointer\/Ordinal\] Table/ {t=1; next}
                t && /^[ \t]*\[ *[0-9]+\] [A-Za-z_]/ {print $NF; next}
                t && NF == 0 {t=0}' <<<"$dump" | tr '\n' ' ')"
  compare "$file" "$2" "$names"
  local imports
  imports="$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u | tr '\n' ' ')"
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | winmm.dll) ;;
      *) echo "FAIL $file imports $dll"; failures=$((failures + 1)) ;;
    esac
  done
}

check_so syxpipe "$SYXPIPE"
check_so qs4410 "$QS4410"
check_dll syxpipe "$SYXPIPE"
check_dll qs4410 "$QS4410"

[ "$failures" -eq 0 ]

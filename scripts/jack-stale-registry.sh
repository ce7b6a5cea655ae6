#!/usr/bin/env bash
# Sourced before a private JACK server is started. JACK keeps a registry of at most 8 servers in
# /dev/shm and frees the slot of a server that ended without unregistering only when a server of
# the same name starts again; the scripts name their servers uniquely, so killed servers would fill
# it and every later start fail with "Too many servers already active". With no JACK server running
# on the machine, nothing uses the registry or the servers' shared memory: remove them.
clear_stale_jack_registry() {
  if pgrep -x jackd >/dev/null 2>&1 || pgrep -x jackdbus >/dev/null 2>&1; then return 0; fi
  rm -rf /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_* /dev/shm/jack_sem.* 2>/dev/null || true
}

# A JACK server that was killed keeps its registry slot and its shared memory in /dev/shm. A
# server of the same name frees both when it starts; the semaphores of the clients it had carry
# its name. Starts one briefly and removes those: release_killed_jack_server NAME
release_killed_jack_server() {
  local name="$1" pid
  jackd --no-realtime -n "$name" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  pid=$!
  wait_for_jack_server "$name" "$pid" 5
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "/dev/shm/jack_sem.0_${name}_"* "/dev/shm/jack_${name}_"*
}

# Waits until clients can reach the JACK server NAME run by process PID, for at most SECONDS.
# jack_wait gives up at the first failed client open, and a server that is still starting on a busy
# machine can take longer to admit a client than the client waits for it: ask again while the
# server runs. A jack_wait whose client open hangs past its own limit is killed after 5 s and
# asked again. wait_for_jack_server NAME PID SECONDS
wait_for_jack_server() {
  local name="$1" pid="$2" deadline=$((SECONDS + $3))
  until timeout -s KILL 5 jack_wait -w -s "$name" -t 1 >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

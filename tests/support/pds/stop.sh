#!/usr/bin/env bash
# Stops the PDS and the did:plc directory that start.sh started from $PDS_RUN_DIR, by the
# process ids it recorded, and only when each still runs this folder's launcher.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${PDS_RUN_DIR:?PDS_RUN_DIR must name the folder start.sh ran in}"
status=0
stop() { # name
  local file="$PDS_RUN_DIR/$1.pid" pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  rm -f "$file"
  kill -0 "$pid" 2>/dev/null || return 0
  # A recycled process id belongs to someone else.
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$here/$1.js" || { echo "[pds] pid $pid is not $1.js, left alone" >&2; status=1; return 0; }
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "[pds] $1 (pid $pid) ignored SIGTERM for 10 s; killing it" >&2
  kill -KILL "$pid"
}
stop pds  # first: it may still talk to the directory while it stops
stop plc
exit $status

#!/usr/bin/env bash
# Stops the network that start.sh started from $NET_RUN_DIR, by the process id it recorded, and
# only while that process still runs this folder's network.mjs.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${NET_RUN_DIR:?NET_RUN_DIR must name the folder start.sh ran in}"
file=$NET_RUN_DIR/net.pid
[ -f "$file" ] || exit 0
pid=$(cat "$file")
rm -f "$file" "$NET_RUN_DIR/network.env"
kill -0 "$pid" 2>/dev/null || exit 0
# A recycled process id belongs to someone else.
tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$here/network.mjs" || { echo "[atnet] pid $pid is not network.mjs, left alone" >&2; exit 1; }
kill -TERM "$pid"
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
echo "[atnet] the network (pid $pid) ignored SIGTERM for 20 s; killing it" >&2
kill -KILL "$pid"

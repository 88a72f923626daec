#!/usr/bin/env bash
# The temporary PostgreSQL cluster of one test run.
#   pg-cluster.sh start STATE_DIR   initdb + start on a free port, prepare the template database
#   pg-cluster.sh stop STATE_DIR    stop and remove the cluster
# STATE_DIR/url receives the superuser URL of the server (database "postgres").
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/scripts/postgres.sh"
cmd=$1
state=$2

case "$cmd" in
  start)
    [ -f "$state/data" ] && "$0" stop "$state"
    mkdir -p "$state"
    # The data folder lies outside the build tree, whose parents the server's user may not be allowed to enter.
    data=$(mktemp -d /tmp/sorvane-test-pg.XXXXXX)
    chmod 755 "$data"
    echo "$data/cluster" >"$state/data"
    port=$(free_port)
    start_cluster "$data/cluster" "$port" "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300"
    url="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
    "$here/scripts/bootstrap-db.sh" "host=127.0.0.1 port=$port user=postgres" sorvane_template
    psql "$url" -Xq -c "ALTER DATABASE sorvane_template IS_TEMPLATE true"
    echo "$url" >"$state/url"
    ;;
  stop)
    if [ -f "$state/data" ]; then
      data=$(cat "$state/data")
      stop_cluster "$data" || true
      rm -rf "$(dirname "$data")"
      rm -f "$state/data" "$state/url"
    fi
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac

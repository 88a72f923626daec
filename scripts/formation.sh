#!/usr/bin/env bash
# A pg_auto_failover formation on loopback: a monitor and two PostgreSQL nodes (a primary and
# its synchronous standby), run as an unprivileged user, for tests and for trying failover.
#   formation.sh start STATE_DIR   create and start it; STATE_DIR/url receives the service's
#                                  multi-host URL (database "sorvane", user "postgres")
#   formation.sh stop STATE_DIR    stop it and remove its data
#   formation.sh signal STATE_DIR NODE SIGNAL
#                                  sends SIGNAL (KILL, STOP, CONT) to every process of NODE
#                                  (node1, node2, monitor): KILL is the node's machine gone,
#                                  STOP the machine hung (its kernel keeps the connections)
# FORMATION_FAST=1 shortens the monitor's timeouts (a failover in seconds, for tests); the
# defaults are pg_auto_failover's own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/postgres.sh"
cmd=${1:-}
state=${2:-}
[ -n "$state" ] || { echo "usage: $0 start|stop|signal STATE_DIR [NODE SIGNAL]" >&2; exit 2; }

autoctl() {
  as_pg_user env XDG_CONFIG_HOME="$data/config" XDG_DATA_HOME="$data/share" XDG_RUNTIME_DIR="$data/run" PGHOST="$data/run" PGUSER=postgres \
    PATH="$(pg_bin):$PATH" pg_autoctl "$@"
}

# Runs `pg_autoctl run` for one data folder in a session of its own, in the background.
run_node() {
  local name=$1
  as_pg_user env XDG_CONFIG_HOME="$data/config" XDG_DATA_HOME="$data/share" XDG_RUNTIME_DIR="$data/run" PGHOST="$data/run" PGUSER=postgres \
    PATH="$(pg_bin):$PATH" setsid sh -c "echo \$\$ >'$data/$name.pgid'; exec pg_autoctl run --pgdata '$data/$name'" \
    >>"$data/$name.log" 2>&1 </dev/null &
  for _ in $(seq 1 50); do [ -s "$data/$name.pgid" ] && break; sleep 0.1; done
}

# Waits until the monitor reports `count` nodes in the given state.
wait_state() {
  local wanted=$1 count=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 5))); do
    local n
    n=$(psql "$monitor" -XAtq -c "SELECT count(*) FROM pgautofailover.node WHERE reportedstate = '$wanted' AND goalstate = '$wanted'" 2>/dev/null || echo 0)
    [ "$n" -ge "$count" ] && return 0
    sleep 0.2
  done
  echo "formation: no $count node(s) in state $wanted after ${seconds}s" >&2
  return 1
}

# Signals a node's keeper (its process group, id in $data/NAME.pgid) and its PostgreSQL
# server, whose processes each run in a session of their own: the postmaster and its children.
signal_node() {
  local name=$1 sig=$2 pids=()
  # The children are listed before anything is signalled: a killed postmaster's are re-parented.
  if [ -f "$data/$name/postmaster.pid" ]; then
    local postmaster
    postmaster=$(head -n 1 "$data/$name/postmaster.pid")
    pids=("$postmaster" $(cat "/proc/$postmaster/task/$postmaster/children" 2>/dev/null || true))
  fi
  [ -s "$data/$name.pgid" ] && kill "-$sig" -- "-$(cat "$data/$name.pgid")" 2>/dev/null || true
  [ ${#pids[@]} -gt 0 ] && kill "-$sig" "${pids[@]}" 2>/dev/null || true
}

case "$cmd" in
  signal)
    data=$(cat "$state/data")
    signal_node "$3" "$4"
    ;;
  start)
    [ -f "$state/data" ] && "$0" stop "$state"
    mkdir -p "$state"
    # Outside the caller's tree, whose parents the server's user may not be allowed to enter.
    data=$(mktemp -d /tmp/sorvane-formation.XXXXXX)
    chmod 755 "$data"
    echo "$data" >"$state/data"
    mkdir -p "$data/config" "$data/share" "$data/run"
    [ "$(id -u)" = 0 ] && { as_pg_user true; chown -R sorvane-pg "$data"; }
    mport=$(free_port); p1=$(free_port); p2=$(free_port)
    while [ "$p1" = "$mport" ]; do p1=$(free_port); done
    while [ "$p2" = "$mport" ] || [ "$p2" = "$p1" ]; do p2=$(free_port); done
    # Sockets in a folder of the formation's own (the packaged default belongs to the system's
    # server); the standby copies the primary's settings, so one folder serves all three.
    for name in monitor node1; do
      as_pg_user "$(pg_bin)/initdb" -D "$data/$name" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
        >"$data/$name.initdb.log" 2>&1 || { cat "$data/$name.initdb.log" >&2; exit 1; }
      echo "unix_socket_directories = '$data/run'" | as_pg_user tee -a "$data/$name/postgresql.conf" >/dev/null
    done
    common=(--pgctl "$(pg_bin)/pg_ctl" --hostname 127.0.0.1 --auth trust --no-ssl)
    autoctl create monitor --pgdata "$data/monitor" --pgport "$mport" "${common[@]}" >"$data/monitor.log" 2>&1 ||
      { cat "$data/monitor.log" >&2; exit 1; }
    run_node monitor
    monitor="postgres://autoctl_node@127.0.0.1:$mport/pg_auto_failover?sslmode=disable"
    for _ in $(seq 1 100); do psql "$monitor" -XAtq -c "SELECT 1" >/dev/null 2>&1 && break; sleep 0.1; done
    if [ "${FORMATION_FAST:-}" = 1 ]; then
      # Promotion a few seconds after the primary stops answering, instead of about 50 s.
      admin="postgres://127.0.0.1:$mport/pg_auto_failover?sslmode=disable"
      psql "$admin" -U postgres -Xq \
        -c "ALTER SYSTEM SET pgautofailover.health_check_period = 1000" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_timeout = 1000" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_max_retries = 1" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 500" \
        -c "ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 3000" \
        -c "ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 3000" \
        -c "SELECT pg_reload_conf()" >/dev/null
    fi
    for i in 1 2; do
      port=p$i
      autoctl create postgres --pgdata "$data/node$i" --pgport "${!port}" --listen 127.0.0.1 --name "node$i" \
        --username postgres --dbname sorvane --monitor "$monitor" "${common[@]}" >"$data/node$i.log" 2>&1 ||
        { cat "$data/node$i.log" >&2; exit 1; }
      if [ "${FORMATION_FAST:-}" = 1 ]; then
        autoctl config set --pgdata "$data/node$i" timeout.network_partition_timeout 3 >/dev/null
      fi
      run_node "node$i"
      if [ "$i" = 1 ]; then
        wait_state single 1 60
        # The service's database prepared before the standby copies the primary, once the
        # keeper has done restarting its server.
        for try in $(seq 1 50); do
          "$here/scripts/bootstrap-db.sh" "host=127.0.0.1 port=$p1 user=postgres" sorvane 2>"$data/bootstrap.log" && break
          [ "$try" = 50 ] && { cat "$data/bootstrap.log" >&2; exit 1; }
          sleep 0.2
        done
      fi
    done
    wait_state primary 1 90
    wait_state secondary 1 90
    echo "postgres://postgres@127.0.0.1:$p1,127.0.0.1:$p2/sorvane?target_session_attrs=read-write&sslmode=disable" >"$state/url"
    echo "$monitor" >"$state/monitor"
    ;;
  stop)
    if [ -f "$state/data" ]; then
      data=$(cat "$state/data")
      for name in node1 node2 monitor; do
        signal_node "$name" CONT
        signal_node "$name" KILL
      done
      rm -rf "$data"
      rm -f "$state/data" "$state/url" "$state/monitor"
    fi
    ;;
  *)
    echo "usage: $0 start|stop|signal STATE_DIR [NODE SIGNAL]" >&2
    exit 2
    ;;
esac

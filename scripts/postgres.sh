# Shell functions for a project-local PostgreSQL cluster; sourced by the run and test scripts.
# Sourced by the scripts that start PostgreSQL. PostgreSQL refuses to run as root, so as
# root its commands run as the unprivileged system user "sorvane-pg" (created when missing).
as_pg_user() {
  if [ "$(id -u)" = 0 ]; then
    id sorvane-pg >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin sorvane-pg
    runuser -u sorvane-pg -- "$@"
  else
    "$@"
  fi
}

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] || { echo "PostgreSQL server binaries not found (apt-get install postgresql)" >&2; return 1; }
  echo "$dir"
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Creates a cluster in $1 (when missing) and starts it on 127.0.0.1:$2 with superuser
# "postgres"; $3 holds extra server options.
start_cluster() {
  local data=$1 port=$2 extra=${3:-} bin
  bin=$(pg_bin) || return 1
  mkdir -p "$data"
  if [ "$(id -u)" = 0 ]; then as_pg_user true && chown sorvane-pg "$data" && chmod 700 "$data"; fi
  if [ ! -f "$data/PG_VERSION" ]; then
    as_pg_user "$bin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >"$data.initdb.log" 2>&1 ||
      { cat "$data.initdb.log" >&2; return 1; }
  fi
  as_pg_user "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $data $extra" start >/dev/null ||
    { cat "$data/server.log" >&2; return 1; }
}

stop_cluster() {
  local data=$1 bin
  bin=$(pg_bin) || return 1
  [ -f "$data/postmaster.pid" ] && as_pg_user "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1
  return 0
}

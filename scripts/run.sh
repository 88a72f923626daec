#!/usr/bin/env bash
# Installs what is needed, builds the service in release mode and runs it in the foreground
# from the project folder (its working directory holds vertices.txt.gz, pds.env, oauth.env
# and static/). Without DATABASE_URL it uses a project-local PostgreSQL cluster in .local/,
# created on first use. The sign-in's secrets and who may sign in are made or asked for once
# (scripts/first-run-settings.sh). Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=OFF >/dev/null
cmake --build build/release

if [ -z "${DATABASE_URL:-}" ]; then
  . scripts/postgres.sh
  mkdir -p .local
  chmod 755 .local
  [ -f .local/pgport ] || free_port >.local/pgport
  port=$(cat .local/pgport)
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "Starting local PostgreSQL on 127.0.0.1:$port (data in .local/pgdata)"
    start_cluster "$top/.local/pgdata" "$port"
  fi
  scripts/bootstrap-db.sh "host=127.0.0.1 port=$port user=postgres" news_sorvane
  export DATABASE_URL="postgres://postgres@127.0.0.1:$port/news_sorvane?sslmode=disable"
fi

# Sign-in: the secrets made once, who may sign in, the loopback base URL (see the script).
. scripts/first-run-settings.sh
first_run_settings
echo "Dashboard: open $OAUTH_BASE_URL/, enter your Bluesky handle and approve on your PDS's page"
exec build/release/src/main/sorvane

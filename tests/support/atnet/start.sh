#!/usr/bin/env bash
# Installs (once) and starts a local AT Protocol network with the Bluesky AppView for the tests:
# @atproto/dev-env's TestNetwork (a did:plc directory, a PDS, the AppView @atproto/bsky and
# Ozone) in one Node process, every server on 127.0.0.1. The AppView indexes what the PDS
# writes through its event stream. Waits until the network is up, then writes
# $NET_RUN_DIR/network.env (PDS_URL, PDS_ADMIN_PASSWORD, APPVIEW_URL); stop.sh stops it.
#
#   NET_RUN_DIR       logs, process id, PDS data, network.env (required; every start wipes them)
#   NET_INSTALL_DIR   node_modules, installed with `npm ci` from package-lock.json here
#                     (default ~/.cache/sorvane-atnet; about 360 MB, the first install ~1 min)
#   DB_POSTGRES_URL   a PostgreSQL database the AppView and Ozone may drop and recreate
#                     (required; its server must allow CREATE DATABASE)
#   PLC_PORT, PDS_PORT, BSKY_PORT, OZONE_PORT   loopback ports (required)
#   HANDLE_DOMAINS    handle suffixes, comma-separated, each with its leading dot (default .test)
#
# Needs node 20 and npm (scripts/deps.sh installs them), a C++ toolchain for better-sqlite3, curl.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${NET_RUN_DIR:?NET_RUN_DIR must name a writable folder}"
: "${DB_POSTGRES_URL:?DB_POSTGRES_URL must name a database the network may recreate}"
: "${PLC_PORT:?}" "${PDS_PORT:?}" "${BSKY_PORT:?}" "${OZONE_PORT:?}"
export NET_INSTALL_DIR=${NET_INSTALL_DIR:-$HOME/.cache/sorvane-atnet}
timeout=${NET_START_TIMEOUT:-120}

die() { echo "[atnet] $*" >&2; exit 1; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

command -v node >/dev/null && command -v npm >/dev/null ||
  die "node and npm are needed to run the local AppView network; scripts/deps.sh installs them"

installed() {
  cmp -s "$here/package-lock.json" "$NET_INSTALL_DIR/package-lock.json" &&
    (cd "$NET_INSTALL_DIR" && node -e 'require("@atproto/dev-env"); new (require("better-sqlite3"))(":memory:").close()') >/dev/null 2>&1
}
if ! installed; then
  echo "[atnet] installing @atproto/dev-env into $NET_INSTALL_DIR (about a minute: better-sqlite3 is compiled)" >&2
  started=$(date +%s)
  mkdir -p "$NET_INSTALL_DIR"
  cp "$here/package.json" "$here/package-lock.json" "$NET_INSTALL_DIR/"
  # Install scripts are skipped, since sharp's and better-sqlite3's would download prebuilt
  # binaries from outside the npm registry; better-sqlite3 is then built against the installed
  # Node headers.
  nodedir=${npm_config_nodedir:-}
  [ -z "$nodedir" ] && [ -f /usr/include/node/node.h ] && nodedir=/usr
  (cd "$NET_INSTALL_DIR" && npm ci --no-audit --no-fund --ignore-scripts &&
    npm_config_nodedir=$nodedir npm rebuild --build-from-source better-sqlite3 &&
    npm rebuild sharp protobufjs) >"$NET_INSTALL_DIR/npm-install.log" 2>&1 ||
    { tail -40 "$NET_INSTALL_DIR/npm-install.log" >&2; die "install failed (log: $NET_INSTALL_DIR/npm-install.log)"; }
  installed || die "the installed packages do not load (log: $NET_INSTALL_DIR/npm-install.log)"
  echo "[atnet] installed in $(( $(date +%s) - started )) s" >&2
fi

mkdir -p "$NET_RUN_DIR"
if [ -f "$NET_RUN_DIR/net.pid" ] && alive "$(cat "$NET_RUN_DIR/net.pid")"; then
  die "the network already runs from $NET_RUN_DIR (pid $(cat "$NET_RUN_DIR/net.pid")); run stop.sh first"
fi
rm -f "$NET_RUN_DIR/network.env"

nohup node "$here/network.mjs" >"$NET_RUN_DIR/net.log" 2>&1 </dev/null &
echo $! >"$NET_RUN_DIR/net.pid"
deadline=$(( $(date +%s) + timeout ))
until [ -f "$NET_RUN_DIR/network.env" ]; do
  alive "$(cat "$NET_RUN_DIR/net.pid")" || { tail -40 "$NET_RUN_DIR/net.log" >&2; die "the network exited while starting"; }
  [ "$(date +%s)" -lt "$deadline" ] || { tail -40 "$NET_RUN_DIR/net.log" >&2; die "the network is not up after $timeout s"; }
  sleep 0.2
done
cat "$NET_RUN_DIR/network.env"

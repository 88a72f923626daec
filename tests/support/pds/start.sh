#!/usr/bin/env bash
# Installs (once) and starts the reference AT Protocol PDS, @atproto/pds, with a did:plc
# directory of its own (@did-plc/server, in memory), both on 127.0.0.1 only, for the tests.
# Waits until both answer their health checks, then writes $PDS_RUN_DIR/pds.env
# (PDS_URL, PDS_ADMIN_PASSWORD); stop.sh stops them.
#
#   PDS_RUN_DIR       data, logs, process ids, pds.env (required; every start wipes its data,
#                     since the directory forgets its DIDs)
#   PDS_INSTALL_DIR   node_modules, installed with `npm ci` from package-lock.json here
#                     (default ~/.cache/sorvane-pds; about 255 MB, the first install ~2 min)
#   PDS_PORT, PLC_PORT               loopback ports (default 2583, 2582)
#   PDS_SERVICE_HANDLE_DOMAINS       handle suffix, with its leading dot (default .test)
#
# Needs node >= 18.7 and npm (scripts/deps.sh installs them), a C++ toolchain for
# better-sqlite3, curl and openssl.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${PDS_RUN_DIR:?PDS_RUN_DIR must name a writable folder}"
install=${PDS_INSTALL_DIR:-$HOME/.cache/sorvane-pds}
pds_port=${PDS_PORT:-2583}
plc_port=${PLC_PORT:-2582}
handles=${PDS_SERVICE_HANDLE_DOMAINS:-.test}
host=127.0.0.1

die() { echo "[pds] $*" >&2; exit 1; }

command -v node >/dev/null && command -v npm >/dev/null ||
  die "node and npm are needed to run the local PDS; scripts/deps.sh installs them"
command -v curl >/dev/null || die "curl is needed to run the local PDS"

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
port_busy() { (exec 3<>/dev/tcp/$host/"$1") 2>/dev/null; }

installed() {
  cmp -s "$here/package-lock.json" "$install/package-lock.json" &&
    (cd "$install" && node -e 'new (require("better-sqlite3"))(":memory:").close()') >/dev/null 2>&1
}
if ! installed; then
  echo "[pds] installing @atproto/pds into $install (about 2 minutes: better-sqlite3 is compiled)" >&2
  started=$(date +%s)
  mkdir -p "$install"
  cp "$here/package.json" "$here/package-lock.json" "$install/"
  # Only the npm registry is reached: better-sqlite3 is built here rather than downloaded
  # prebuilt, against the installed Node headers rather than downloaded ones.
  export npm_config_build_from_source=true
  if [ -z "${npm_config_nodedir:-}" ] && [ -f /usr/include/node/node.h ]; then export npm_config_nodedir=/usr; fi
  (cd "$install" && npm ci --no-audit --no-fund) >"$install/npm-install.log" 2>&1 ||
    { tail -40 "$install/npm-install.log" >&2; die "npm ci failed (log: $install/npm-install.log)"; }
  # An npm that skips install scripts leaves the binding unbuilt.
  installed || (cd "$install" && npm rebuild --build-from-source better-sqlite3) >>"$install/npm-install.log" 2>&1 || true
  installed || die "the installed packages do not load (log: $install/npm-install.log)"
  echo "[pds] installed in $(( $(date +%s) - started )) s" >&2
fi

mkdir -p "$PDS_RUN_DIR"
for name in pds plc; do
  if [ -f "$PDS_RUN_DIR/$name.pid" ] && alive "$(cat "$PDS_RUN_DIR/$name.pid")"; then
    die "$name already runs from $PDS_RUN_DIR (pid $(cat "$PDS_RUN_DIR/$name.pid")); run stop.sh first"
  fi
done
port_busy "$pds_port" && die "port $host:$pds_port is already in use"
port_busy "$plc_port" && die "port $host:$plc_port is already in use"
rm -rf "$PDS_RUN_DIR/data" "$PDS_RUN_DIR/blobs"
mkdir -p "$PDS_RUN_DIR/data" "$PDS_RUN_DIR/blobs"

admin_password=admin-$(openssl rand -hex 8)
jwt_secret=$(openssl rand -hex 16)
umask 077
# PDS_HOSTNAME=localhost is the PDS's development mode (public URL http://localhost:PORT,
# service DID did:web:localhost); it refuses a public URL without https unless PDS_DEV_MODE is on.
cat >"$PDS_RUN_DIR/pds-server.env" <<ENV
PDS_HOSTNAME=localhost
PDS_PORT=$pds_port
PDS_BIND_HOST=$host
PDS_DEV_MODE=true
PDS_DATA_DIRECTORY=$PDS_RUN_DIR/data
PDS_BLOBSTORE_DISK_LOCATION=$PDS_RUN_DIR/blobs
PDS_DID_PLC_URL=http://$host:$plc_port
PDS_SERVICE_HANDLE_DOMAINS=$handles
PDS_JWT_SECRET=$jwt_secret
PDS_ADMIN_PASSWORD=$admin_password
PDS_PLC_ROTATION_KEY_K256_PRIVATE_KEY_HEX=$(openssl rand -hex 32)
PDS_INVITE_REQUIRED=true
PDS_RATE_LIMITS_ENABLED=false
PDS_CRAWLERS=
LOG_ENABLED=true
LOG_LEVEL=info
ENV
umask 022

wait_healthy() { # url name
  local deadline=$(( $(date +%s) + 60 ))
  until curl -fsS -m 2 "$1" >/dev/null 2>&1; do
    alive "$(cat "$PDS_RUN_DIR/$2.pid")" || { tail -30 "$PDS_RUN_DIR/$2.log" >&2; die "$2 exited while starting"; }
    [ "$(date +%s)" -lt "$deadline" ] || { tail -30 "$PDS_RUN_DIR/$2.log" >&2; die "$2 not healthy after 60 s"; }
    sleep 0.1
  done
}

export NODE_PATH="$install/node_modules"
PLC_HOST=$host PLC_PORT=$plc_port nohup node "$here/plc.js" >"$PDS_RUN_DIR/plc.log" 2>&1 </dev/null &
echo $! >"$PDS_RUN_DIR/plc.pid"
wait_healthy "http://$host:$plc_port/_health" plc
(set -a; . "$PDS_RUN_DIR/pds-server.env"; set +a; exec nohup node "$here/pds.js") >"$PDS_RUN_DIR/pds.log" 2>&1 </dev/null &
echo $! >"$PDS_RUN_DIR/pds.pid"
wait_healthy "http://$host:$pds_port/xrpc/_health" pds

umask 077
cat >"$PDS_RUN_DIR/pds.env" <<ENV
PDS_URL=http://$host:$pds_port
PDS_ADMIN_PASSWORD=$admin_password
ENV
cat "$PDS_RUN_DIR/pds.env"

#!/usr/bin/env bash
# scripts/first-run-settings.sh in an empty folder: the first run makes the cookie secret and
# a signing key the service takes, in .local/oauth.env of mode 0600; a later run reuses them;
# values the environment or ./oauth.env gives are neither made nor overridden.
set -euo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

run() { env -u OAUTH_COOKIE_SECRET -u OAUTH_PRIVATE_JWK -u OAUTH_BASE_URL "$@" bash -c \
  '. "$0"/scripts/first-run-settings.sh && first_run_settings </dev/null && printf "%s\n" "$OAUTH_COOKIE_SECRET" "$OAUTH_PRIVATE_JWK" "$OAUTH_BASE_URL" "${DASHBOARD_ALLOWED_HANDLES:-}" >values' "$source_dir"; }

out=$(run -u DASHBOARD_ALLOWED_HANDLES)
[ "$(stat -c %a .local/oauth.env)" = 600 ] || fail "mode $(stat -c %a .local/oauth.env)"
grep -q "made a cookie secret" <<<"$out" || fail "no line for the secret: $out"
grep -q "nobody may sign in yet: run DASHBOARD_ALLOWED_HANDLES=" <<<"$out" || fail "no hint for the handles: $out"
mapfile -t first <values
[[ ${first[0]} =~ ^[0-9a-f]{64}$ ]] || fail "cookie secret ${first[0]}"
[ "${first[2]}" = http://127.0.0.1:4321 ] || fail "base URL ${first[2]}"
[ -z "${first[3]}" ] || fail "handles ${first[3]}"
# A P-256 private JWK of unpadded base64url numbers, as OAUTH_PRIVATE_JWK takes.
python3 - "${first[1]}" <<'PY' || fail "key ${first[1]}"
import json, sys
key = json.loads(sys.argv[1])
assert key["kty"] == "EC" and key["crv"] == "P-256" and key["kid"]
assert all(len(key[n]) == 43 and "=" not in key[n] for n in ("x", "y", "d"))
PY

out=$(run DASHBOARD_ALLOWED_HANDLES=alice.example)
grep -q "made" <<<"$out" && fail "made again: $out"
grep -q "allowed for alice.example (from the environment" <<<"$out" || fail "handles: $out"
mapfile -t second <values
[ "${second[0]}" = "${first[0]}" ] && [ "${second[1]}" = "${first[1]}" ] || fail "secrets not reused"
out=$(run -u DASHBOARD_ALLOWED_HANDLES)
grep -q "allowed for alice.example (from .local/oauth.env)" <<<"$out" || fail "kept handles: $out"
mapfile -t third <values
[ "${third[3]}" = alice.example ] || fail "kept handles ${third[3]}"

# ./oauth.env and the environment come first: nothing of theirs is made or exported over them.
rm -rf .local
printf '# mine\nOAUTH_COOKIE_SECRET = %s\n' "$(printf 'ab%.0s' {1..32})" >oauth.env
out=$(run -u DASHBOARD_ALLOWED_HANDLES)
grep -q "made a cookie secret" <<<"$out" && fail "secret made beside oauth.env"
grep -q "^OAUTH_COOKIE_SECRET=" .local/oauth.env && fail "secret kept beside oauth.env"
grep -q "^OAUTH_PRIVATE_JWK=" .local/oauth.env || fail "key not made"
echo ok

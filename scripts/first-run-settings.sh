# The sign-in settings a first run needs to open the dashboard; sourced by scripts/run.sh,
# which calls first_run_settings in the project folder. What neither the environment nor
# ./oauth.env gives is made once and kept in .local/oauth.env (mode 0600): the cookie secret
# and the client's signing key; who may sign in (DASHBOARD_ALLOWED_HANDLES from the
# environment, else asked at a terminal) is kept there too. The kept values are exported for
# the service; OAUTH_BASE_URL defaults to the loopback address, where signing in needs no
# public address.

first_run_file=.local/oauth.env

# Whether a setting is given: a variable that is not empty, or a line of ./oauth.env with a value.
given() {
  [ -n "${!1:-}" ] || { [ -f oauth.env ] && grep -Eq "^[[:space:]]*$1[[:space:]]*=[[:space:]]*[^[:space:]]" oauth.env; }
}

kept() { grep -s "^$1=" "$first_run_file" | tail -n 1 | cut -d= -f2-; }

# Replaces the key's line of the kept file, which stays readable by its owner only.
keep() {
  local next
  next=$(mktemp .local/oauth.env.XXXXXX)
  grep -sv "^$1=" "$first_run_file" >"$next" || true
  printf '%s=%s\n' "$1" "$2" >>"$next"
  chmod 600 "$next"
  mv "$next" "$first_run_file"
}

# A P-256 private key as the JWK OAUTH_PRIVATE_JWK takes, its numbers read from openssl's text form.
new_signing_key() {
  openssl ecparam -name prime256v1 -genkey -noout | openssl ec -text -noout 2>/dev/null | python3 -c '
import base64, json, re, secrets, sys
text = sys.stdin.read()
def number(start, end):
    return bytes.fromhex(re.sub(r"[^0-9a-f]", "", text.split(start, 1)[1].split(end, 1)[0]))
d = number("priv:", "pub:")[-32:].rjust(32, b"\0")
point = number("pub:", "ASN1 OID")
assert point[0] == 4 and len(point) == 65
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
print(json.dumps({"kty": "EC", "crv": "P-256", "x": b64(point[1:33]), "y": b64(point[33:]), "d": b64(d),
                  "kid": secrets.token_hex(8)}, separators=(",", ":")))'
}

first_run_settings() {
  mkdir -p .local
  if ! given OAUTH_COOKIE_SECRET && [ -z "$(kept OAUTH_COOKIE_SECRET)" ]; then
    keep OAUTH_COOKIE_SECRET "$(openssl rand -hex 32)"
    echo "Sign-in: made a cookie secret, kept in $first_run_file"
  fi
  if ! given OAUTH_PRIVATE_JWK && [ -z "$(kept OAUTH_PRIVATE_JWK)" ]; then
    keep OAUTH_PRIVATE_JWK "$(new_signing_key)"
    echo "Sign-in: made the client's signing key, kept in $first_run_file"
  fi

  local handles
  if [ -n "${DASHBOARD_ALLOWED_HANDLES:-}" ]; then
    keep DASHBOARD_ALLOWED_HANDLES "$DASHBOARD_ALLOWED_HANDLES"
    echo "Sign-in: allowed for $DASHBOARD_ALLOWED_HANDLES (from the environment, kept in $first_run_file)"
  elif given DASHBOARD_ALLOWED_HANDLES; then
    echo "Sign-in: allowed for the handles of DASHBOARD_ALLOWED_HANDLES in oauth.env"
  elif handles=$(kept DASHBOARD_ALLOWED_HANDLES) && [ -n "$handles" ]; then
    echo "Sign-in: allowed for $handles (from $first_run_file)"
  elif [ -t 0 ] && read -r -p "Your Bluesky handle, the one allowed to sign in to the dashboard (e.g. alice.bsky.social): " handles &&
       handles=$(printf '%s' "$handles" | tr -d ' @' | tr '[:upper:]' '[:lower:]') && [ -n "$handles" ]; then
    keep DASHBOARD_ALLOWED_HANDLES "$handles"
    echo "Sign-in: allowed for $handles (as answered, kept in $first_run_file)"
  else
    echo "Sign-in: nobody may sign in yet: run DASHBOARD_ALLOWED_HANDLES=your.handle scripts/run.sh" \
         "(e.g. alice.bsky.social), or run scripts/run.sh at a terminal to be asked"
  fi

  local line key value
  while IFS= read -r line; do
    key=${line%%=*}
    value=${line#*=}
    given "$key" || export "$key=$value"
  done < <(grep -s '^[A-Z_]*=' "$first_run_file")
  given OAUTH_BASE_URL || export OAUTH_BASE_URL=http://127.0.0.1:4321
  return 0
}

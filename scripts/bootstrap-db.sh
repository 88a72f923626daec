#!/usr/bin/env bash
# Prepares a database for the service: creates it when missing, with the tld_enum type
# (from the shipped TLD list, lower-cased) and the pg_trgm extension. Safe to run again.
# Usage: bootstrap-db.sh SERVER DATABASE
#   SERVER: libpq keyword/value settings that reach the server as a superuser,
#   e.g. "host=127.0.0.1 port=5432 user=postgres"
set -euo pipefail
server=$1
db=$2
admin_url="$server dbname=postgres"
# Quiet the "already exists, skipping" notices of a repeated run.
export PGOPTIONS="-c client_min_messages=warning"
here=$(cd "$(dirname "$0")/.." && pwd)
tlds="$here/data/tlds-alpha-by-domain.txt"

exists=$(psql "$admin_url" -XAtq -v ON_ERROR_STOP=1 -v db="$db" <<'SQL'
SELECT 1 FROM pg_database WHERE datname = :'db';
SQL
)
[ "$exists" = 1 ] || psql "$admin_url" -Xq -v ON_ERROR_STOP=1 -v db="$db" <<'SQL'
CREATE DATABASE :"db";
SQL

db_url="$server dbname='$db'"

labels=$(grep -v '^#' "$tlds" | tr 'A-Z' 'a-z' | grep -E '^[a-z0-9-]+$' | sed "s/.*/'&'/" | paste -sd, -)
psql "$db_url" -Xq -v ON_ERROR_STOP=1 <<SQL
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'tld_enum') THEN
    CREATE TYPE tld_enum AS ENUM ($labels);
  END IF;
END
\$\$;
CREATE EXTENSION IF NOT EXISTS pg_trgm;
SQL

#!/usr/bin/env bash
# Round trips per second through ravo-db's protocol server, measured with pgbench (simple
# query mode): a trivial statement (protocol and scheduling cost) and a one-row synced insert
# with SHOW SYNC in the same request (plus storage), on 1 and 8 connections.
#
#   bench/pgwire_roundtrips.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [SECONDS]}
secs=${2:-5}
dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$dir/pw"
"$build/engine/app/ravo-db" --listen 127.0.0.1:0 --data "$dir/data" --user ravo \
  --password-file "$dir/pw" --port-file "$dir/port" 2> "$dir/log" &
pid=$!
for _ in $(seq 1 500); do [ -s "$dir/port" ] && break; sleep 0.01; done
port=$(cat "$dir/port")
export PGPASSWORD=$(cat "$dir/pw") PGHOST=127.0.0.1 PGPORT=$port PGUSER=ravo PGDATABASE=ravo

psql -X -q -c "CREATE TABLE q_bench (subject TEXT, body BYTES) WITH (RETENTION 1 d, SYNC)"
echo "SHOW DURABILITY;" > "$dir/show.sql"
echo "INSERT INTO q_bench (subject, body) VALUES ('s', '\x00112233'); SHOW SYNC FROM q_bench;" > "$dir/insert.sql"

for script in show insert; do
  for clients in 1 8; do
    tps=$(pgbench -n -M simple -f "$dir/$script.sql" -T "$secs" -c "$clients" -j "$(( clients < 2 ? 1 : 2 ))" 2>&1 |
      sed -n 's/^tps = \([0-9.]*\).*/\1/p')
    printf '%-7s connections=%-2d round_trips_per_s=%s\n' "$script" "$clients" "$tps"
  done
done

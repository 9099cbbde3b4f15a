#!/usr/bin/env bash
# Starts ravo-db and ravo-murl (with the AMQP listener) on loopback with a fresh data
# directory and runs the AMQP load client against them, printing its figures.
#
#   bench/amqp/run.sh [build-dir]                 (default: build/release)
#   SHAPE=window256 SECONDS_RUN=5 bench/amqp/run.sh
set -euo pipefail

BUILD=${1:-${RAVO_BUILD_DIR:-build/release}}
SHAPE=${SHAPE:-all}
SECONDS_RUN=${SECONDS_RUN:-10}
BACKLOG=${BACKLOG:-100000}

for bin in engine/app/ravo-db src/app/ravo-murl bench/loadgen_setup bench/amqp/amqp_bench; do
  if [ ! -x "$BUILD/$bin" ]; then
    echo "amqp bench: $BUILD/$bin is missing; build ravo-db ravo-murl loadgen_setup amqp_bench" >&2
    exit 1
  fi
done

tmp=$(mktemp -d /tmp/ravo-amqp-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -z "${KEEP:-}" ]; then rm -rf "$tmp"; else echo "kept $tmp"; fi
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

head -c 24 /dev/urandom | base64 > "$tmp/engine-password"
chmod 600 "$tmp/engine-password"
mkdir -p "$tmp/data"
"$BUILD/engine/app/ravo-db" --data "$tmp/data" --user ravo --password-file "$tmp/engine-password" \
  --listen 127.0.0.1:0 --port-file "$tmp/engine-port" --log-level warn ${DB_FLAGS:-} 2>"$tmp/ravo-db.log" &
pids+=($!)
dbpid=$!
for _ in $(seq 1 300); do [ -s "$tmp/engine-port" ] && break; sleep 0.1; done
dbport=$(cat "$tmp/engine-port")
wait_port "$dbport" "$dbpid" || { echo "ravo-db did not start:"; cat "$tmp/ravo-db.log"; exit 1; }

httpport=$(free_port)
amqpport=$(free_port)
token=$("$BUILD/bench/loadgen_setup" --engine "127.0.0.1:$dbport" --password-file "$tmp/engine-password" \
  --config "$tmp/murl.json" --listen "127.0.0.1:$httpport" --topic bench)
/usr/bin/python3 - "$tmp/murl.json" "127.0.0.1:$amqpport" <<'PY'
import json, sys
path, addr = sys.argv[1], sys.argv[2]
cfg = json.load(open(path))
cfg["amqp_listen"] = addr
json.dump(cfg, open(path, "w"), indent=2)
PY

"$BUILD/src/app/ravo-murl" -config "$tmp/murl.json" 2>"$tmp/ravo-murl.log" &
pids+=($!)
murlpid=$!
wait_port "$amqpport" "$murlpid" || { echo "ravo-murl did not start:"; cat "$tmp/ravo-murl.log"; exit 1; }
echo "ravo-murl pid $murlpid, AMQP on 127.0.0.1:$amqpport, ravo-db pid $dbpid; ${SECONDS_RUN}s per shape, 1 KiB bodies"
"$BUILD/bench/amqp/amqp_bench" --port "$amqpport" --token "$token" --pid "$murlpid" --dbpid "$dbpid" --shape "$SHAPE" \
  --seconds "$SECONDS_RUN" --backlog "$BACKLOG"

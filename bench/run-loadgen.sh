#!/usr/bin/env bash
# Starts ravo-db and ravo-murl on loopback with a fresh data directory, installs a registry
# with one topic and a token, and runs the load generator twice: flat out, then at a steady
# 1,000 msgs/s for latency, then with one sequential publisher. Prints the figures, the CPU
# each server spent per message in each phase (from /proc/PID/stat), and peak resident memory.
#
#   bench/run-loadgen.sh [build-dir]          (default: build)
#   PUBLISHERS=64 CONSUMERS=4 SIZE=1024 DURATION=10 bench/run-loadgen.sh
#   DB_FLAGS="--io-threads 1 --workers 2" adds flags to the ravo-db command line
#   MODE=abuse bench/run-loadgen.sh build     runs tests/http/abuse.py against ravo-murl instead
set -euo pipefail

BUILD=${1:-${RAVO_BUILD_DIR:-build}}
MODE=${MODE:-loadgen}
# The abuse checks hold 10,000 connections open: the server needs the descriptors.
ulimit -n "$(ulimit -Hn)"
PUBLISHERS=${PUBLISHERS:-64}
CONSUMERS=${CONSUMERS:-4}
SIZE=${SIZE:-1024}
SECONDS_RUN=${DURATION:-10}
STEADY_RATE=${STEADY_RATE:-1000}

for bin in engine/app/ravo-db src/app/ravo-murl bench/loadgen bench/loadgen_setup; do
  if [ ! -x "$BUILD/$bin" ]; then
    echo "run-loadgen: $BUILD/$bin is missing; build the targets ravo-db ravo-murl loadgen loadgen_setup" >&2
    exit 1
  fi
done

tmp=$(mktemp -d /tmp/ravo-loadgen-XXXXXX)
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
token=$("$BUILD/bench/loadgen_setup" --engine "127.0.0.1:$dbport" --password-file "$tmp/engine-password" \
  --config "$tmp/murl.json" --listen "127.0.0.1:$httpport" --topic bench)

"$BUILD/src/app/ravo-murl" -config "$tmp/murl.json" 2>"$tmp/ravo-murl.log" &
pids+=($!)
murlpid=$!
wait_port "$httpport" "$murlpid" || { echo "ravo-murl did not start:"; cat "$tmp/ravo-murl.log"; exit 1; }
echo "ravo-db pid $dbpid on 127.0.0.1:$dbport, ravo-murl pid $murlpid on 127.0.0.1:$httpport"

if [ "$MODE" = abuse ]; then
  /usr/bin/python3 "$(dirname "$0")/../tests/http/abuse.py" --addr "127.0.0.1:$httpport" --pid "$murlpid" \
    --pub-path /v1/pub/main/bench --ws-path "/v1/sub/main/bench/abuse?create=1" --token "$token" \
    --credit --feed ${ABUSE_ARGS:-}
  exit $?
fi

rss() { awk '/VmHWM|VmRSS/ {printf "%s %.1f MiB  ", $1, $2/1024} END {print ""}' "/proc/$1/status"; }
# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)

# run_phase LABEL LOADGEN-ARGS...: runs the load generator and prints, next to its rates, the
# CPU each server spent per message during the run (published and delivered once each).
run_phase() {
  local label=$1
  shift
  echo
  echo "== $label"
  local m0 d0 m1 d1 out
  m0=$(ticks "$murlpid")
  d0=$(ticks "$dbpid")
  out=$("$BUILD/bench/loadgen" --addr "127.0.0.1:$httpport" --token "$token" --topic bench \
    --size "$SIZE" --seconds "$SECONDS_RUN" "$@" || true)
  m1=$(ticks "$murlpid")
  d1=$(ticks "$dbpid")
  echo "$out"
  local n
  n=$(sed -n 's/^published=\([0-9]*\).*/\1/p' <<<"$out")
  awk -v n="${n:-0}" -v hz="$HZ" -v m=$((m1 - m0)) -v d=$((d1 - d0)) 'BEGIN {
    if (n <= 0) { print "cpu per message: no messages"; exit }
    printf "cpu per message (publish + delivery + ack): ravo-murl %.1f us, ravo-db %.1f us  (cpu s: %.2f, %.2f; %d msgs)\n",
      m * 1e6 / hz / n, d * 1e6 / hz / n, m / hz, d / hz, n
  }'
}

run_phase "flat out: $PUBLISHERS publishers, $CONSUMERS consumers, $SIZE-byte bodies, ${SECONDS_RUN}s" \
  --sub flat --publishers "$PUBLISHERS" --consumers "$CONSUMERS"
echo "ravo-murl: $(rss "$murlpid")"

run_phase "steady $STEADY_RATE msgs/s: $PUBLISHERS publishers, $CONSUMERS consumers, $SIZE-byte bodies, ${SECONDS_RUN}s" \
  --sub steady --publishers "$PUBLISHERS" --consumers "$CONSUMERS" --rate "$STEADY_RATE"

run_phase "one sequential publisher (keep-alive, waits for each answer), 1 consumer, $SIZE-byte bodies, ${SECONDS_RUN}s" \
  --sub sequential --publishers 1 --consumers 1

echo
echo "ravo-murl: $(rss "$murlpid")"
echo "ravo-db:   $(rss "$dbpid")"

#!/usr/bin/env bash
# holvo's instructions per new visitor, counted by callgrind over the
# visitors alone: holvo starts with instrumentation off, its tunnel comes
# up, three visitors warm it, and only then is counting switched on for N
# `Connection: close` visitors (PAR curl processes of N each, one after
# another within a process) through an http tunnel with the inspector on
# and INFO logging, over holvod's multiplexed streams. holvod runs
# natively. Start-up, TLS handshakes and the tunnel's set-up stay out of
# the figure, which bench/instructions.sh's close load divides among a
# few hundred requests.
#
#   bench/visitor_instructions.sh BIN_DIR TAG [N=1000] [PAR=1] [LEVEL=INFO]
# Output (callgrind file, logs) in $BENCH_RUN/visitor-instructions/.
set -uo pipefail
BIN=$1 TAG=$2 N=${3:-1000} PAR=${PAR:-1}
OUT=${BENCH_RUN:-/tmp/holvo-bench}/visitor-instructions
mkdir -p "$OUT/home"
base=$((24911 + ${BENCH_PORT_OFFSET:-0}))
TUN=$base HTTP=$((base + 1)) HTTPS=$((base + 2)) LOCAL=$((base + 3)) INS=$((base + 4))
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null' EXIT
node -e 'require("http").createServer((q, r) => r.end("x".repeat(1024))).listen(+process.argv[1], "127.0.0.1")' \
  "$LOCAL" &
PIDS+=($!)
"$BIN/holvod" -tunnelAddr 127.0.0.1:$TUN -httpAddr 127.0.0.1:$HTTP -httpsAddr 127.0.0.1:$HTTPS -domain localhost \
  -log stdout >"$OUT/$TAG.holvod.log" 2>&1 &
PIDS+=($!)
sleep 0.5
env HOME="$OUT/home" valgrind -q --tool=callgrind --instr-atstart=no --callgrind-out-file="$OUT/$TAG.cg" \
  "$BIN/holvo" -log=stdout -log-level="${LEVEL:-INFO}" -inspectaddr=127.0.0.1:$INS -serveraddr 127.0.0.1:$TUN \
  -subdomain=in $LOCAL >"$OUT/$TAG.holvo.log" 2>&1 &
HOLVO=$!
for _ in $(seq 900); do
  grep -q "Multiplexed connection up" "$OUT/$TAG.holvod.log" && grep -q "Tunnel established" "$OUT/$TAG.holvo.log" && break
  sleep 0.1
done
for _ in 1 2 3; do curl -s -o /dev/null -H "Host: in.localhost:$HTTP" -H "Connection: close" "http://127.0.0.1:$HTTP/"; done
sleep 1
callgrind_control -i on $HOLVO >/dev/null
urls=()
for _ in $(seq "$N"); do urls+=(-o /dev/null "http://127.0.0.1:$HTTP/"); done
curls=()
for _ in $(seq "$PAR"); do
  curl -s -H "Host: in.localhost:$HTTP" -H "Connection: close" "${urls[@]}" &
  curls+=($!)
done
wait "${curls[@]}"
sleep 0.5
callgrind_control -i off $HOLVO >/dev/null
kill -TERM $HOLVO
wait $HOLVO 2>/dev/null
awk -v n=$((N * PAR)) -v t="$TAG" '/^totals:/ {printf "%s: holvo instructions per visitor %.0f\n", t, $2 / n}' "$OUT/$TAG.cg"

#!/usr/bin/env bash
# Multiplexed connections against a proxy connection per visitor, on the
# same binaries (holvod -multiplex=false for the second), interleaved:
#   firstbyte  first byte of a new visitor (curl, Connection: close) through
#              an http tunnel: p50 and p99 over N requests
#   tcp        one stream of SIZE MiB through a tcp tunnel: MB/s
#
#   BIN=build/dir [N=500] [SIZE=1024] [REPS=2] bench/streams_ab.sh
set -uo pipefail
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
N=${N:-500} SIZE=${SIZE:-1024} REPS=${REPS:-2}
RUN=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$RUN"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

HTTP_LOCAL=$(free_port) TCP_LOCAL=$(free_port)
# A tiny page, and a source of SIZE MiB per connection.
node -e 'require("http").createServer((q, r) => r.end("hi")).listen(+process.argv[1], "127.0.0.1")' "$HTTP_LOCAL" &
PIDS+=($!)
node -e '
  const chunk = Buffer.alloc(1 << 20), [port, size] = process.argv.slice(1);
  require("net").createServer((s) => {
    let left = +size;
    const more = () => { while (left > 0) { left--; if (!s.write(chunk)) return s.once("drain", more); } s.end(); };
    s.on("error", () => {}); more();
  }).listen(+port, "127.0.0.1");' "$TCP_LOCAL" "$SIZE" &
PIDS+=($!)
wait_port "$HTTP_LOCAL" && wait_port "$TCP_LOCAL" || { echo "local services did not start"; exit 1; }

# up MODE: holvod (multiplexed or not) and holvo with an http and a tcp
# tunnel; sets HTTP_PORT and TCP_PORT; the holvod log tells when the
# multiplexed connections are up.
up() {
  local mode=$1 tunnel http https
  tunnel=$(free_port) http=$(free_port) https=$(free_port)
  "$BIN/holvod" -tunnelAddr 127.0.0.1:$tunnel -httpAddr 127.0.0.1:$http -httpsAddr 127.0.0.1:$https \
    -multiplex=$([ "$mode" = streams ] && echo true || echo false) >"$RUN/holvod-$mode.log" 2>&1 &
  PIDS+=($!)
  wait_port "$tunnel" || return 1
  cat >"$RUN/tunnels.yml" <<YAML
tunnels:
  web: {subdomain: ab, proto: {http: 127.0.0.1:$HTTP_LOCAL}}
  raw: {proto: {tcp: 127.0.0.1:$TCP_LOCAL}}
YAML
  "$BIN/holvo" -log=stdout -inspectaddr=disabled -serveraddr 127.0.0.1:$tunnel -config="$RUN/tunnels.yml" \
    start-all >"$RUN/holvo-$mode.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 200); do
    TCP_PORT=$(sed -n 's/.*Tunnel established at tcp:\/\/[^:]*:\([0-9]*\).*/\1/p' "$RUN/holvo-$mode.log" | head -1)
    [ -n "$TCP_PORT" ] && grep -q "Tunnel established at http://" "$RUN/holvo-$mode.log" && break
    sleep 0.05
  done
  [ "$mode" = streams ] && until grep -q "Multiplexed connection up" "$RUN/holvod-$mode.log"; do sleep 0.05; done
  HTTP_PORT=$http
  curl -s -H "Host: ab.localhost:$HTTP_PORT" "http://127.0.0.1:$HTTP_PORT/" | grep -q hi || { echo "no answer through $mode"; return 1; }
  # One visitor first, so that no measurement waits for a spare.
  curl -s -o /dev/null -H "Host: ab.localhost:$HTTP_PORT" "http://127.0.0.1:$HTTP_PORT/"
}

down() { for p in "${PIDS[@]:2}"; do kill "$p" 2>/dev/null; done; wait "${PIDS[@]:2}" 2>/dev/null; PIDS=("${PIDS[@]:0:2}"); }

firstbyte() {
  local urls=()
  for _ in $(seq "$N"); do urls+=(-o /dev/null "http://127.0.0.1:$HTTP_PORT/"); done
  curl -s -H "Host: ab.localhost:$HTTP_PORT" -H "Connection: close" -w '%{time_starttransfer}\n' "${urls[@]}" |
    sort -n | awk '{ v[NR] = $1 } END { printf "p50 %.3f ms  p99 %.3f ms", v[int(NR * 0.5)] * 1000, v[int(NR * 0.99)] * 1000 }'
}

tcp() {
  local start end
  start=$(date +%s.%N)
  timeout 120 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"; cat <&3 >/dev/null' _ "$TCP_PORT"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v m="$SIZE" 'BEGIN { printf "%.0f MB/s", m * 1.048576 / (e - s) }'
}

for rep in $(seq "$REPS"); do
  for mode in streams proxies; do
    up "$mode" || { echo "$mode did not come up"; exit 1; }
    echo "rep $rep $mode: first byte $(firstbyte); tcp 1 stream $(tcp)"
    down
  done
done

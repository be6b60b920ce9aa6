#!/usr/bin/env bash
# The two data-path memory figures on their own, quickly, with ports of
# their own (255xx) so that it can run beside scripts/bench:
#   idle  N idle visitor connections through holvod and a tcp tunnel of
#         holvo: VmRSS of both before and while they are held, per
#         connection, for both ways holvod hands visitors to holvo (streams
#         of a multiplexed connection, and a proxy connection each)
#   big   one 1 GiB response (sparse file from nginx) through an http tunnel
#         with the inspector on: seconds, the CPU time of holvo and holvod
#         during it, and their peak VmRSS sampled every 20 ms
#
#   BIN=build/dir bench/datapath.sh [idle] [big]     (N=1000 by default)
# Raw logs stay in $DATAPATH_RUN (default /tmp/holvo-datapath).
set -uo pipefail
BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
RUN=${DATAPATH_RUN:-/tmp/holvo-datapath}
N=${N:-1000}
CASES=${*:-idle big}
P_TUNNEL=$((25543 + ${BENCH_PORT_OFFSET:-0})) P_HTTP=$((25580 + ${BENCH_PORT_OFFSET:-0})) P_HTTPS=$((25583 + ${BENCH_PORT_OFFSET:-0})) P_HOLD=$((25590 + ${BENCH_PORT_OFFSET:-0})) P_NGINX=$((25581 + ${BENCH_PORT_OFFSET:-0})) P_INSPECT=$((25541 + ${BENCH_PORT_OFFSET:-0}))
mkdir -p "$RUN/home" "$RUN/nginx/html" "$RUN/nginx/logs" "$RUN/nginx/tmp"
ulimit -n "$(ulimit -Hn)"

PIDS=()
start() { # NAME CMD... : in the background under a 10-minute timeout; sets PID
  local name=$1; shift
  timeout 600 "$@" >"$RUN/$name.log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
}
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  PIDS=()
}
trap stop_all EXIT
child_of() { # PID of the timeout process -> PID of its command
  local i c
  for ((i = 0; i < 200; i++)); do
    c=$(awk '{print $1}' "/proc/$1/task/$1/children" 2>/dev/null)
    [ -n "$c" ] && { echo "$c"; return; }
    sleep 0.01
  done
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_log() { # FILE REGEX : print the first match, waiting at most 20 s
  local i m
  for ((i = 0; i < 1000; i++)); do
    m=$(grep -m1 -oE -- "$2" "$1" 2>/dev/null) && { echo "$m"; return 0; }
    sleep 0.02
  done
  echo "no '$2' in $1" >&2
  return 1
}
wait_port() {
  local i
  for ((i = 0; i < 500; i++)); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.02; done
  return 1
}
# up MULTIPLEX ARGS... of holvo: starts holvod (-multiplex=MULTIPLEX) and
# holvo; sets HOLVOD HOLVO URL. With streams, waits until the multiplexed
# connection is up, so that no visitor falls back to a proxy connection.
up() {
  local multiplex=$1
  shift
  start holvod "$BIN/holvod" -tunnelAddr 127.0.0.1:$P_TUNNEL -httpAddr 127.0.0.1:$P_HTTP \
    -httpsAddr 127.0.0.1:$P_HTTPS -domain localhost -log stdout -multiplex="$multiplex"
  HOLVOD=$(child_of "$PID")
  wait_port $P_TUNNEL || return 1
  start holvo env HOME="$RUN/home" "$BIN/holvo" -log=stdout -log-level=INFO -serveraddr 127.0.0.1:$P_TUNNEL "$@"
  HOLVO=$(child_of "$PID")  # env execs holvo
  URL=$(wait_log "$RUN/holvo.log" 'Tunnel established at [a-z]+://[^ ]+') || return 1
  URL=${URL##* }
  if [ "$multiplex" = true ]; then wait_log "$RUN/holvod.log" 'Multiplexed connection up' >/dev/null || return 1; fi
}

case_idle() {
  idle_in true streams
  idle_in false "proxy connections"
}

idle_in() { # MULTIPLEX LABEL
  start hold python3 "$BENCH_DIR/hold.py" server $P_HOLD "$RUN/hold.status" 300
  wait_port $P_HOLD || return 1
  up "$1" -inspectaddr=disabled -proto=tcp $P_HOLD || return 1
  local port=${URL##*:}
  sleep 1
  local a1 a2 b1 b2
  a1=$(rss "$HOLVO") a2=$(rss "$HOLVOD")
  rm -f "$RUN/hold.status.ready"
  timeout 120 python3 "$BENCH_DIR/hold.py" client "$port" "$N" 4 "$RUN/hold.status" >"$RUN/hold-client.log" 2>&1 &
  local client=$! i
  for ((i = 0; i < 1500; i++)); do [ -f "$RUN/hold.status.ready" ] && break; sleep 0.05; done
  sleep 1
  b1=$(rss "$HOLVO") b2=$(rss "$HOLVOD")
  wait "$client"
  grep -q "holds $N " "$RUN/hold-client.log" || echo "idle: not all $N connections reached the service"
  awk -v n="$N" -v m="$2" -v a1="$a1" -v b1="$b1" -v a2="$a2" -v b2="$b2" 'BEGIN {
    printf "idle %d conns, %s: holvo %d -> %d KiB (%.1f KiB/conn); holvod %d -> %d KiB (%.1f KiB/conn)\n",
      n, m, a1, b1, (b1 - a1) / n, a2, b2, (b2 - a2) / n }'
  stop_all
}

case_big() {
  [ -f "$RUN/nginx/html/1g.bin" ] || truncate -s 1G "$RUN/nginx/html/1g.bin"
  cat >"$RUN/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $RUN/nginx/nginx.pid;
error_log $RUN/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off; sendfile on; tcp_nodelay on;
  client_body_temp_path $RUN/nginx/tmp/body; proxy_temp_path $RUN/nginx/tmp/proxy;
  fastcgi_temp_path $RUN/nginx/tmp/fcgi; uwsgi_temp_path $RUN/nginx/tmp/uwsgi; scgi_temp_path $RUN/nginx/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$P_NGINX; root $RUN/nginx/html; }
}
CONF
  start nginx nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
  wait_port $P_NGINX || return 1
  up true -inspectaddr=127.0.0.1:$P_INSPECT -subdomain=big $P_NGINX || return 1
  local host=${URL#*://}
  python3 "$BENCH_DIR/procstat.py" peak "$RUN/peak-big.txt" 0.02 "$HOLVO" "$HOLVOD" &
  local sampler=$!
  local out c0 c1
  c0=$(python3 "$BENCH_DIR/procstat.py" cpu "$HOLVO" "$HOLVOD" | tr '\n' ' ')
  out=$(timeout 300 curl -s -o /dev/null -H "Host: ${host%%/*}" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:$P_HTTP/1g.bin")
  c1=$(python3 "$BENCH_DIR/procstat.py" cpu "$HOLVO" "$HOLVOD" | tr '\n' ' ')
  sleep 0.2
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null
  local p1 p2
  p1=$(sed -n 1p "$RUN/peak-big.txt" | awk '{print $1}') p2=$(sed -n 2p "$RUN/peak-big.txt" | awk '{print $1}')
  echo "big 1 GiB: HTTP ${out% *} in ${out#* } s; peak holvo $((p1 / 1024)) MiB ($p1 KiB), holvod $((p2 / 1024)) MiB ($p2 KiB)"
  awk -v a="$c0" -v b="$c1" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "big 1 GiB: CPU seconds (user+system) holvo %.2f, holvod %.2f\n", y[1] - x[1], y[2] - x[2] }'
  stop_all
}

for c in $CASES; do "case_$c"; done

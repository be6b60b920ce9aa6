#!/usr/bin/env bash
# Instructions per byte and per request, counted by callgrind: a figure
# that does not move with the load of a shared machine, so that two builds
# can be told apart where their timings cannot. For each build and each
# way of handing visitors to holvo (holvod's multiplexed streams, a proxy
# connection per visitor), holvod and holvo run under callgrind while
#   tcp   SIZE MiB go each way over one iperf3 stream through a tcp tunnel
#   http  wrk sends 1 KiB keep-alive requests for SECS seconds through an
#         http tunnel with the inspector on
#   close the same with `Connection: close`: a new visitor per request
# and the instructions each process executed are divided by the bytes or
# requests. FROM_LOAD=1 zeroes both counts once the tunnel is up, so that
# start-up and the first handshakes, which no request pays again, are left
# out of the figures.
#
#   bench/instructions.sh BIN_DIR... [SIZE=128] [SECS=5] [MODES="true false"] [LOADS="tcp http"] (close too) [FROM_LOAD=0]   (after bench/setup.sh)
set -uo pipefail
COMMANDS=${BENCH_RUN:-/tmp/holvo-bench}/commands-instructions.txt
source "$(dirname "$0")/lib.sh"
SIZE=${SIZE:-128} SECS=${SECS:-5} MODES=${MODES:-true false} LOADS=${LOADS:-tcp http} FROM_LOAD=${FROM_LOAD:-0}
MAXS=900
trap stop_all EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"
OUT="$RUN/instructions"
mkdir -p "$OUT" "$RUN/home"

bg_start iperf3 $MAXS iperf3 -s -B 127.0.0.1 -p $P_IPERF
bg_start nginx $MAXS nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
wait_listen $P_IPERF && wait_listen $P_NGINX || exit 1

# up BIN MULTIPLEX TAG HOLVO_ARGS... : holvod and holvo under callgrind; sets URL
up() {
  local bin=$1 mux=$2 tag=$3 line
  shift 3
  bg_start in-holvod $MAXS valgrind -q --tool=callgrind --callgrind-out-file="$OUT/$tag.holvod" "$bin/holvod" \
    -tunnelAddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -httpAddr "127.0.0.1:$P_HOLVOD2_HTTP" \
    -httpsAddr "127.0.0.1:$P_HOLVOD2_HTTPS" -domain localhost -log stdout -multiplex="$mux"
  wait_listen $P_HOLVOD2_TUNNEL 60 || return 1
  bg_start in-holvo $MAXS env HOME="$RUN/home" valgrind -q --tool=callgrind --callgrind-out-file="$OUT/$tag.holvo" \
    "$bin/holvo" -log=stdout -log-level=INFO -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" "$@"
  line=$(wait_log "$RUN/in-holvo.log" 'Tunnel established at [a-z]+://[^ ]+' 90) || return 1
  URL=${line##* }
  [ "$mux" = false ] || wait_log "$RUN/in-holvod.log" 'Multiplexed connection up' 60 >/dev/null
  [ "$FROM_LOAD" = 1 ] && { callgrind_control -z "$CPID_in_holvod" && callgrind_control -z "$CPID_in_holvo"; } >/dev/null
  return 0
}

# The instructions of a finished callgrind run ("totals:" line).
total() { awk '/^totals:/ {print $2}' "$1" 2>/dev/null; }

down_and_count() { # TAG UNITS WHAT
  stop_pid "$PID_in_holvo"
  stop_pid "$PID_in_holvod"
  local a b
  a=$(total "$OUT/$1.holvo") b=$(total "$OUT/$1.holvod")
  awk -v a="$a" -v b="$b" -v n="$2" -v t="$1" -v w="$3" 'BEGIN {
    if (n > 0 && a > 0 && b > 0) printf "%s: instructions per %s holvo %.1f holvod %.1f\n", t, w, a / n, b / n
    else printf "%s: no count\n", t }'
}

# iperf3 of SIZE MiB through PORT into OUT; under callgrind the server may
# still be finishing the previous test, and then says so and is asked again.
iperf_sized() { # PORT OUT [-R]
  local try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    timeout 300 iperf3 -c 127.0.0.1 -p "$1" -n "${SIZE}M" -l 128K "${@:3}" -J >"$2" 2>&1
    grep -q 'server is busy' "$2" || return 0
    sleep 1
  done
}

# One load of one build in one mode: tcp, http (keep-alive) or close
# (Connection: close, a new visitor per request).
measure() { # BIN MULTIPLEX NAME LOAD
  local bin=$1 mux=$2 load=$4 tag="$3-mux$2-$4" port host n=0 close=()
  if [ "$load" = tcp ]; then
    if up "$bin" "$mux" "$tag" -inspectaddr=disabled -proto=tcp $P_IPERF; then
      port=${URL##*:}
      iperf_sized "$port" "$OUT/$tag.up.json"
      iperf_sized "$port" "$OUT/$tag.down.json" -R
    fi
    down_and_count "$tag" $((2 * SIZE * 1024 * 1024)) byte
    return
  fi
  [ "$load" = close ] && close=(-H "Connection: close")
  if up "$bin" "$mux" "$tag" -inspectaddr="127.0.0.1:$P_INSPECT2" -subdomain=in $P_NGINX; then
    host=${URL#*://}
    timeout $((SECS + 60)) wrk -t1 -c8 -d"${SECS}s" -H "Host: $host" "${close[@]}" \
      "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >"$OUT/$tag.wrk" 2>&1
    n=$(python3 "$BENCH_DIR/parse.py" wrk "$OUT/$tag.wrk" | awk '{print $6}')
  fi
  down_and_count "$tag" "${n:-0}" request
}

for bin in "$@"; do
  name=$(basename "$(dirname "$bin")")-$(basename "$bin")
  for mux in $MODES; do
    for load in $LOADS; do measure "$bin" "$mux" "$name" "$load"; done
  done
done

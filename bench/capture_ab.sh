#!/usr/bin/env bash
# Two builds taking turns on the capture's own load: 1 KiB keep-alive
# requests through an http tunnel with the inspector on (holvod's
# multiplexed streams), at 32 and at 1,000 connections, with the CPU seconds
# of holvo and holvod per request. INSPECTOR_A / INSPECTOR_B=off run that
# side with the inspector (and so the capture) off, to tell the capture's
# cost on one build (BIN_B=BIN).
#
#   BIN=build/dir BIN_B=other/dir [REPS=3] [SECS=4] [CONNS="32 1000"] [INSPECTOR_A=on] [INSPECTOR_B=on] bench/capture_ab.sh   (after bench/setup.sh)
set -uo pipefail
COMMANDS=${BENCH_RUN:-/tmp/holvo-bench}/commands-capture-ab.txt
source "$(dirname "$0")/lib.sh"
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
BIN_B=${BIN_B:?set BIN_B to the second build}
REPS=${REPS:-3} SECS=${SECS:-4} CONNS=${CONNS:-32 1000} INSPECTOR_A=${INSPECTOR_A:-on} INSPECTOR_B=${INSPECTOR_B:-on}
MAXS=300
trap stop_all EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

bg_start nginx $MAXS nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
wait_listen $P_NGINX || exit 1

up() { # BIN on|off : a fresh holvod and holvo, the inspector on or off; sets URL
  local inspect="127.0.0.1:$P_INSPECT2"
  [ "$2" = off ] && inspect=disabled
  bg_start cab-holvod $MAXS "$1/holvod" -tunnelAddr "127.0.0.1:$P_HOLVOD2_TUNNEL" \
    -httpAddr "127.0.0.1:$P_HOLVOD2_HTTP" -httpsAddr "127.0.0.1:$P_HOLVOD2_HTTPS" -domain localhost -log stdout
  wait_listen $P_HOLVOD2_TUNNEL || return 1
  bg_start cab-holvo $MAXS env HOME="$RUN/home" "$1/holvo" -log=stdout -log-level=INFO \
    -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -inspectaddr="$inspect" -subdomain=cab $P_NGINX
  local line
  line=$(wait_log "$RUN/cab-holvo.log" 'Tunnel established at [a-z]+://[^ ]+' 20) || return 1
  URL=${line##* }
  wait_log "$RUN/cab-holvod.log" 'Multiplexed connection up' 20 >/dev/null
}
down() {
  stop_pid "$PID_cab_holvo"
  stop_pid "$PID_cab_holvod"
}
cpu_pair() { cpu_of "$CPID_cab_holvo" "$CPID_cab_holvod" | paste -sd' '; }

mkdir -p "$RUN/home"
log "load $(loadavg)"
for ((rep = 1; rep <= REPS; rep++)); do
  for conns in $CONNS; do
    for which in A B; do
      bin=$BIN inspector=$INSPECTOR_A
      [ $which = B ] && bin=$BIN_B inspector=$INSPECTOR_B
      up "$bin" "$inspector" || { down; continue; }
      host=${URL#*://}
      out="$RAW/capture-ab-$which-$conns-$rep.txt"
      threads=2
      [ "$conns" -ge 100 ] && threads=4
      read -r c0 s0 < <(cpu_pair)
      timeout $((SECS + 30)) wrk -t$threads -c"$conns" -d"${SECS}s" --latency -H "Host: $host" \
        "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >"$out" 2>&1
      read -r c1 s1 < <(cpu_pair)
      read -r req _ _ _ err n < <(python3 "$BENCH_DIR/parse.py" wrk "$out")
      echo "rep $rep $which c$conns inspector $inspector: $req req/s, errors $err, CPU µs per request" \
        "holvo $(us_per_request "$c0" "$c1" "$n")" \
        "holvod $(us_per_request "$s0" "$s1" "$n")"
      down
    done
  done
done
log "load $(loadavg)"

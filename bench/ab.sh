#!/usr/bin/env bash
# Two A/B checks behind the findings of bench/REPORT.md, on the same binaries:
#   pinned     holvo and holvod as they run, against each pinned to one CPU
#              (taskset), so that their threads cannot hand work to one
#              another across CPUs: TCP throughput (iperf3, 1 and 8 streams),
#              first byte of a new visitor (curl) and 1 KiB keep-alive (wrk)
#   inspector  peak RSS (VmHWM) of a fresh holvo while one 1 GiB response
#              streams through an http tunnel, inspector off and on
#   firstbyte  first byte of a new visitor (curl, Connection: close) through
#              an http tunnel and through a tcp tunnel to the same nginx, so
#              that holvod's HTTP front (reading the head, finding the
#              tunnel) shows apart from the proxy connection's own cost
#   close      two builds taking turns (BIN against BIN_B) on multiplexed
#              streams: 1 KiB `Connection: close` with the inspector on
#              (wrk), req/s and CPU µs per request of holvo and holvod
#   builds     two builds taking turns (BIN against BIN_B), each with
#              holvod's multiplexed streams and with a proxy connection per
#              visitor: TCP throughput on one stream both ways (iperf3) and
#              1 KiB keep-alive with the inspector on (wrk), with the CPU
#              seconds of holvo and holvod per run (MODES picks the
#              modes, STREAMS the iperf3 stream counts, WRK=0 leaves out
#              the keep-alive load)
#
#   BIN=build/dir [BIN_B=other/dir] bench/ab.sh [pinned] [inspector] [firstbyte] [close] [builds]   (after bench/setup.sh)
set -uo pipefail
COMMANDS=${BENCH_RUN:-/tmp/holvo-bench}/commands-ab.txt
source "$(dirname "$0")/lib.sh"
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
REPS=${REPS:-2}
MAXS=600
trap stop_all EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

bg_start iperf3 $MAXS iperf3 -s -B 127.0.0.1 -p $P_IPERF
bg_start nginx $MAXS nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
wait_listen $P_IPERF && wait_listen $P_NGINX || exit 1

# up CLIENT_WRAPPER SERVER_WRAPPER HOLVO_ARGS... : a fresh holvod and holvo
# (from $AB_BIN, default BIN; holvod with $AB_HOLVOD_ARGS); sets URL to
# the tunnel's public URL. A wrapper "-" means none.
up() {
  local -a cw=() sw=() hd=()
  [ "$1" != - ] && read -ra cw <<<"$1"
  [ "$2" != - ] && read -ra sw <<<"$2"
  read -ra hd <<<"${AB_HOLVOD_ARGS:-}"
  shift 2
  local bin=${AB_BIN:-$BIN}
  bg_start ab-holvod $MAXS "${sw[@]}" "$bin/holvod" -tunnelAddr "127.0.0.1:$P_HOLVOD2_TUNNEL" \
    -httpAddr "127.0.0.1:$P_HOLVOD2_HTTP" -httpsAddr "127.0.0.1:$P_HOLVOD2_HTTPS" -domain localhost -log stdout "${hd[@]}"
  wait_listen $P_HOLVOD2_TUNNEL || return 1
  bg_start ab-holvo $MAXS "${cw[@]}" "$bin/holvo" -log=stdout -log-level=INFO \
    -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" "$@"
  local line
  line=$(wait_log "$RUN/ab-holvo.log" 'Tunnel established at [a-z]+://[^ ]+' 20) || return 1
  URL=${line##* }
  [[ " ${hd[*]} " == *" -multiplex=false "* ]] || wait_log "$RUN/ab-holvod.log" 'Multiplexed connection up' 20 >/dev/null
}
down() { stop_pid "$PID_ab_holvo"; stop_pid "$PID_ab_holvod"; }

pinned() {
  local rep mode cw sw port p out i host
  for ((rep = 1; rep <= REPS; rep++)); do
    for mode in free pinned; do
      cw=- sw=-
      [ $mode = pinned ] && cw="taskset -c 2" sw="taskset -c 3"
      up "$cw" "$sw" -inspectaddr=disabled -proto=tcp $P_IPERF || { down; continue; }
      port=${URL##*:}
      for p in 1 8; do
        out="$RAW/ab-iperf-$mode-$p-$rep.json"
        timeout 40 iperf3 -c 127.0.0.1 -p "$port" -t 3 -O 1 -P $p -J >"$out" 2>&1
        echo "pinned-check rep $rep $mode: tcp $p stream(s) $(python3 "$BENCH_DIR/parse.py" iperf "$out" | cut -d' ' -f1) Gbit/s"
      done
      down
      up "$cw" "$sw" -inspectaddr=disabled -subdomain=ab $P_NGINX || { down; continue; }
      host=${URL#*://}
      out="$RAW/ab-ttfb-$mode-$rep.txt"
      : >"$out"
      for ((i = 0; i < 200; i++)); do
        timeout 10 curl -s -o /dev/null -H 'Connection: close' -H "Host: $host" -w '%{http_code} %{time_starttransfer}\n' \
          "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >>"$out"
      done
      echo "pinned-check rep $rep $mode: first byte median/p99/failed $(python3 "$BENCH_DIR/parse.py" ttfb "$out") ms"
      out="$RAW/ab-wrk-$mode-$rep.txt"
      timeout 30 wrk -t2 -c32 -d3s --latency -H "Host: $host" "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >"$out" 2>&1
      echo "pinned-check rep $rep $mode: 1 KiB keep-alive $(python3 "$BENCH_DIR/parse.py" wrk "$out" | cut -d' ' -f1) req/s"
      down
    done
  done
}

inspector() {
  local rep mode addr host t
  for ((rep = 1; rep <= REPS; rep++)); do
    for mode in off on; do
      addr=disabled
      [ $mode = on ] && addr="127.0.0.1:$P_INSPECT2"
      up - - -inspectaddr="$addr" -subdomain=ab $P_NGINX || { down; continue; }
      host=${URL#*://}
      t=$(timeout 120 curl -s -o /dev/null -H "Host: $host" -w '%{time_total}' "http://127.0.0.1:$P_HOLVOD2_HTTP/1g.bin")
      echo "inspector-check rep $rep inspector $mode: 1 GiB in $t s, holvo RSS/VmHWM $(python3 "$BENCH_DIR/procstat.py" rss "$CPID_ab_holvo") KiB"
      down
    done
  done
}

ttfb_loop() { # OUT URL [curl options] : 200 sequential requests
  local out=$1 url=$2 i
  shift 2
  : >"$out"
  for ((i = 0; i < 200; i++)); do
    timeout 10 curl -s -o /dev/null -H 'Connection: close' "$@" -w '%{http_code} %{time_starttransfer}\n' "$url" >>"$out"
  done
  python3 "$BENCH_DIR/parse.py" ttfb "$out"
}

firstbyte() {
  local rep
  for ((rep = 1; rep <= REPS; rep++)); do
    up - - -inspectaddr=disabled -subdomain=ab $P_NGINX || { down; continue; }
    echo "firstbyte-check rep $rep http tunnel: median/p99/failed $(ttfb_loop "$RAW/ab-fb-http-$rep.txt" \
      "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" -H "Host: ${URL#*://}") ms"
    down
    up - - -inspectaddr=disabled -proto=tcp $P_NGINX || { down; continue; }
    echo "firstbyte-check rep $rep tcp tunnel: median/p99/failed $(ttfb_loop "$RAW/ab-fb-tcp-$rep.txt" \
      "http://127.0.0.1:${URL##*:}/1k.bin") ms"
    down
    echo "firstbyte-check rep $rep direct: median/p99/failed $(ttfb_loop "$RAW/ab-fb-direct-$rep.txt" \
      "http://127.0.0.1:$P_NGINX/1k.bin") ms"
  done
}

cpu_pair() { cpu_of "$CPID_ab_holvo" "$CPID_ab_holvod" | paste -sd' '; }

builds() {
  local rep which mode out c0 s0 c1 s1 port host dir
  local -a extra
  for ((rep = 1; rep <= REPS; rep++)); do
    for mode in ${MODES:-true false}; do
      for which in A B; do
        AB_BIN=$BIN
        [ $which = B ] && AB_BIN=${BIN_B:?set BIN_B to the second build}
        AB_HOLVOD_ARGS="-multiplex=$mode"
        export AB_BIN AB_HOLVOD_ARGS
        up - - -inspectaddr=disabled -proto=tcp $P_IPERF || { down; continue; }
        port=${URL##*:}
        for streams in ${STREAMS:-1}; do
          for dir in up down; do
            extra=()
            [ $dir = down ] && extra=(-R)
            out="$RAW/ab-builds-iperf-$which-$mode-$streams-$dir-$rep.json"
            read -r c0 s0 < <(cpu_pair)
            timeout 40 iperf3 -c 127.0.0.1 -p "$port" -t 3 -O 1 -P "$streams" "${extra[@]}" -J >"$out" 2>&1
            read -r c1 s1 < <(cpu_pair)
            echo "builds rep $rep $which multiplex=$mode: tcp $streams stream $dir $(python3 "$BENCH_DIR/parse.py" iperf "$out" | cut -d' ' -f1) Gbit/s," \
              "CPU s holvo $(awk -v a="$c0" -v b="$c1" 'BEGIN{printf "%.2f", b-a}') holvod $(awk -v a="$s0" -v b="$s1" 'BEGIN{printf "%.2f", b-a}')"
          done
        done
        down
        [ "${WRK:-1}" = 1 ] || continue
        up - - -inspectaddr="127.0.0.1:$P_INSPECT2" -subdomain=ab $P_NGINX || { down; continue; }
        host=${URL#*://}
        out="$RAW/ab-builds-wrk-$which-$mode-$rep.txt"
        read -r c0 s0 < <(cpu_pair)
        timeout 30 wrk -t2 -c32 -d3s --latency -H "Host: $host" "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >"$out" 2>&1
        read -r c1 s1 < <(cpu_pair)
        local req n
        read -r req _ _ _ _ n < <(python3 "$BENCH_DIR/parse.py" wrk "$out")
        echo "builds rep $rep $which multiplex=$mode: 1 KiB keep-alive, inspector on, $req req/s," \
          "CPU µs per request holvo $(us_per_request "$c0" "$c1" "$n")" \
          "holvod $(us_per_request "$s0" "$s1" "$n")"
        down
      done
    done
  done
}

# Two builds taking turns (BIN against BIN_B) on holvod's multiplexed
# streams: 1 KiB `Connection: close` (a new visitor per request) with the
# inspector on, req/s and the CPU µs of holvo and holvod per request.
close() {
  local rep which out c0 s0 c1 s1 host req n
  for ((rep = 1; rep <= REPS; rep++)); do
    for which in A B; do
      AB_BIN=$BIN
      [ $which = B ] && AB_BIN=${BIN_B:?set BIN_B to the second build}
      AB_HOLVOD_ARGS="-multiplex=true"
      export AB_BIN AB_HOLVOD_ARGS
      up - - -inspectaddr="127.0.0.1:$P_INSPECT2" -subdomain=ab $P_NGINX || { down; continue; }
      host=${URL#*://}
      out="$RAW/ab-close-$which-$rep.txt"
      read -r c0 s0 < <(cpu_pair)
      timeout 30 wrk -t2 -c32 -d3s --latency -H "Host: $host" -H "Connection: close" \
        "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" >"$out" 2>&1
      read -r c1 s1 < <(cpu_pair)
      read -r req _ _ _ _ n < <(python3 "$BENCH_DIR/parse.py" wrk "$out")
      echo "close rep $rep $which: 1 KiB Connection: close, inspector on, $req req/s," \
        "CPU µs per request holvo $(us_per_request "$c0" "$c1" "$n")" \
        "holvod $(us_per_request "$s0" "$s1" "$n")"
      down
    done
  done
}

for check in ${*:-pinned inspector firstbyte}; do "$check"; done

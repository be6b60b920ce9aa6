#!/usr/bin/env bash
# Profiles holvo and holvod under the loads of the benchmark, to explain
# the figures of bench/REPORT.md. Results go to $RUN/profile/:
#   NAME.syscalls-PROC.txt   strace -c of the process during the load
#   NAME.perf-PROC.txt       perf (cpu-clock samples; this machine has no
#                            hardware counters) hottest symbols
#   NAME.callgrind-PROC.txt  callgrind_annotate of the process run under
#                            valgrind (slow: the load is shorter and smaller)
# Loads: tcp (iperf3, 1 stream, visitor->service), http (wrk 1 KiB
# keep-alive, inspector on), close (wrk 1 KiB Connection: close, inspector
# on), big (wrk 1 MiB keep-alive, inspector on).
#
# MULTIPLEX=false profiles holvod's proxy connection per visitor instead of
# its multiplexed streams; CALLGRIND=0 skips the (slow) callgrind runs.
#
#   BIN=build/dir [MULTIPLEX=true] [CALLGRIND=1] bench/profile.sh [tcp http close big]
set -uo pipefail
COMMANDS=${BENCH_RUN:-/tmp/holvo-bench}/commands-profile.txt
source "$(dirname "$0")/lib.sh"
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
HOLVO="$BIN/holvo" HOLVOD="$BIN/holvod"
MULTIPLEX=${MULTIPLEX:-true} CALLGRIND=${CALLGRIND:-1}
OUT="$RUN/profile$([ "$MULTIPLEX" = true ] || echo -proxies)"
mkdir -p "$OUT" "$RUN/home"
trap stop_all EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"
MAXS=900
LOADS=${*:-tcp http close}

bg_start iperf3 $MAXS iperf3 -s -B 127.0.0.1 -p $P_IPERF
bg_start nginx $MAXS nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
wait_listen $P_IPERF && wait_listen $P_NGINX || exit 1

# up WRAPPER... : holvod and one holvo for the load, each started under the
# wrapper (empty for none); sets TARGET (visitor port or URL) and HOSTHDR.
up() {
  local load=$1 line
  shift
  bg_start prof-holvod $MAXS "$@" "$HOLVOD" -tunnelAddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -httpAddr "127.0.0.1:$P_HOLVOD2_HTTP" \
    -httpsAddr "127.0.0.1:$P_HOLVOD2_HTTPS" -domain localhost -log stdout -multiplex="$MULTIPLEX"
  wait_listen $P_HOLVOD2_TUNNEL 60 || return 1
  if [ "$load" = tcp ]; then
    bg_start prof-holvo $MAXS env HOME="$RUN/home" "$@" "$HOLVO" -log=stdout -log-level=INFO -inspectaddr=disabled \
      -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -proto=tcp $P_IPERF
  else
    bg_start prof-holvo $MAXS env HOME="$RUN/home" "$@" "$HOLVO" -log=stdout -log-level=INFO -inspectaddr="127.0.0.1:$P_INSPECT2" \
      -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -subdomain=prof $P_NGINX
  fi
  line=$(wait_log "$RUN/prof-holvo.log" 'Tunnel established at [a-z]+://[^ ]+' 90) || return 1
  TARGET=${line##* }
  HOSTHDR=${TARGET#*://}
  sleep 1
}

threads_of() { # PID : "tid name ticks" of each thread (user+system), sorted by tid
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(tr ' ' _ <"$t/comm")" '{ sub(/.*\) /, ""); print tid, name, $12 + $13 }' "$t/stat"
  done | sort -k1,1
}

down() { stop_pid "$PID_prof_holvo"; stop_pid "$PID_prof_holvod"; }

load() { # LOAD SECS : the load against the current tunnel
  local port
  case $1 in
    tcp)
      port=${TARGET##*:}
      timeout $(($2 + 60)) iperf3 -c 127.0.0.1 -p "$port" -t "$2" -P 1 -J >"$OUT/last-iperf.json" 2>&1
      python3 "$BENCH_DIR/parse.py" iperf "$OUT/last-iperf.json"
      ;;
    http) timeout $(($2 + 60)) wrk -t2 -c32 -d"$2s" -H "Host: $HOSTHDR" "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" | grep -E 'Requests/sec|Transfer' ;;
    big) timeout $(($2 + 60)) wrk -t2 -c32 -d"$2s" -H "Host: $HOSTHDR" "http://127.0.0.1:$P_HOLVOD2_HTTP/1m.bin" | grep -E 'Requests/sec|Transfer' ;;
    close) timeout $(($2 + 60)) wrk -t2 -c32 -d"$2s" -H "Host: $HOSTHDR" -H 'Connection: close' "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin" | grep -E 'Requests/sec|Transfer' ;;
  esac
}

for l in $LOADS; do
  log "profile $l: strace -c and perf"
  up "$l" || { log "tunnel did not come up"; down; continue; }
  echo "plain: $(load "$l" 3 | tr '\n' ' ')" >"$OUT/$l.figures.txt"
  for who in holvo holvod; do
    pidvar=CPID_prof_$who
    timeout 30 strace -c -f -p "${!pidvar}" -o "$OUT/$l.syscalls-$who.txt" &
    st=$!
    sleep 0.5
    echo "under strace ($who): $(load "$l" 3 | tr '\n' ' ')" >>"$OUT/$l.figures.txt"
    kill -INT "$st" 2>/dev/null
    wait "$st"
    timeout 30 perf record -q -e cpu-clock -F 1999 -g -p "${!pidvar}" -o "$OUT/$l.perf-$who.data" -- sleep 4 >/dev/null 2>&1 &
    st=$!
    sleep 0.3
    load "$l" 3 >/dev/null
    wait "$st"
    timeout 120 perf report -i "$OUT/$l.perf-$who.data" --stdio --no-children --percent-limit 0.7 -g none \
      --sort symbol 2>/dev/null | grep -v '^$' | head -60 >"$OUT/$l.perf-$who.txt"
    timeout 120 perf report -i "$OUT/$l.perf-$who.data" --stdio --children --percent-limit 3 -g caller,0.5,callee,function,percent \
      --sort symbol 2>/dev/null | head -400 >"$OUT/$l.perf-callers-$who.txt"
  done
  # Where the CPU goes, thread by thread, over one more load.
  for who in holvo holvod; do
    pidvar=CPID_prof_$who
    threads_of "${!pidvar}" >"$OUT/$l.threads-$who.before"
  done
  load "$l" 3 >/dev/null
  for who in holvo holvod; do
    pidvar=CPID_prof_$who
    threads_of "${!pidvar}" >"$OUT/$l.threads-$who.after"
    join "$OUT/$l.threads-$who.before" "$OUT/$l.threads-$who.after" |
      awk -v hz="$(getconf CLK_TCK)" '{printf "%s %s %.2f CPU s\n", $1, $2, ($5 - $3) / hz}' >"$OUT/$l.threads-$who.txt"
  done
  down

  ((CALLGRIND)) || continue
  log "profile $l: callgrind"
  up "$l" valgrind --tool=callgrind --callgrind-out-file="$OUT/$l.callgrind.%p" || { down; continue; }
  echo "under callgrind: $(load "$l" 4 | tr '\n' ' ')" >>"$OUT/$l.figures.txt"
  holvo_vg=$CPID_prof_holvo holvod_vg=$CPID_prof_holvod
  down
  for who in holvo holvod; do
    v=${who}_vg
    f=$(ls "$OUT/$l.callgrind."* 2>/dev/null | grep -E "\.${!v}$" | head -1)
    [ -n "$f" ] && timeout 120 callgrind_annotate --inclusive=no "$f" 2>/dev/null | head -60 >"$OUT/$l.callgrind-$who.txt"
    [ -n "$f" ] && timeout 120 callgrind_annotate --inclusive=yes "$f" 2>/dev/null | head -80 >"$OUT/$l.callgrind-incl-$who.txt"
  done
done
log "profiles in $OUT"

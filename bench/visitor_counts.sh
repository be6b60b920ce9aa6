#!/usr/bin/env bash
# What one new visitor costs holvod over multiplexed streams, counted
# rather than timed: N visitors (one curl, `Connection: close`, 1 KiB from
# nginx through an http tunnel) after a warm-up, with holvod under
#   syscalls  strace -c -f attached after the warm-up: syscalls per visitor
#             (futex and eventfd writes are the cross-thread wake-ups)
#   sequence  strace -f of the same, every call in order (use a small N)
#   allocs    heaptrack, run twice (N and 2N visitors): allocations per
#             visitor from the difference, so start-up cancels out
#   logs      holvod's log lines per visitor at its default level
#   idle      heaptrack of holvod, stopped while N idle visitors of a tcp
#             tunnel are held open: what the heap holds then, by site
#   idlehttp  N keep-alive visitors of the http tunnel, each idle after one
#             answer: holvod's RSS per visitor, then the same under
#             heaptrack, stopped while they are held
#
#   BIN=DIR [N=500] [WHAT="syscalls allocs logs"] bench/visitor_counts.sh   (after bench/setup.sh)
set -uo pipefail
COMMANDS=${BENCH_RUN:-/tmp/holvo-bench}/commands-visitor-counts.txt
source "$(dirname "$0")/lib.sh"
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
N=${N:-500} WHAT=${WHAT:-syscalls allocs logs}
OUT="$RUN/visitor-counts"
trap stop_all EXIT
trap 'exit 130' INT TERM
mkdir -p "$OUT" "$RUN/home"

bg_start nginx 900 nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
wait_listen $P_NGINX || exit 1

# up [WRAPPER...]: holvod (under the wrapper) and holvo; sets HOST
# (TUNNEL="-proto=tcp PORT" for a tcp tunnel instead; then HOST is the
# tunnel's host:port)
up() {
  bg_start vc-holvod 900 "$@" "$BIN/holvod" -tunnelAddr "127.0.0.1:$P_HOLVOD2_TUNNEL" \
    -httpAddr "127.0.0.1:$P_HOLVOD2_HTTP" -httpsAddr "127.0.0.1:$P_HOLVOD2_HTTPS" -domain localhost -log stdout
  wait_listen $P_HOLVOD2_TUNNEL 60 || return 1
  bg_start vc-holvo 900 env HOME="$RUN/home" "$BIN/holvo" -log=stdout -log-level=INFO \
    -serveraddr "127.0.0.1:$P_HOLVOD2_TUNNEL" -inspectaddr=disabled ${TUNNEL:--subdomain=vc $P_NGINX}
  local line
  line=$(wait_log "$RUN/vc-holvo.log" 'Tunnel established at [a-z]+://[^ ]+' 90) || return 1
  HOST=${line##*://}
  wait_log "$RUN/vc-holvod.log" 'Multiplexed connection up' 60 >/dev/null
}

down() {
  stop_pid "$PID_vc_holvo"
  stop_pid "$PID_vc_holvod"
}

visitors() { # COUNT: sequential new visitors; fails unless every one got 200
  local urls=() i codes
  for ((i = 0; i < $1; i++)); do urls+=(-o /dev/null "http://127.0.0.1:$P_HOLVOD2_HTTP/1k.bin"); done
  codes=$(curl -s -H "Host: $HOST" -H "Connection: close" -w '%{http_code}\n' "${urls[@]}" | sort | uniq -c)
  [ "$(awk '$2 == 200 {print $1}' <<<"$codes")" = "$1" ] || { log "visitors: $codes"; return 1; }
}

traced() { # STRACE_ARGS... : holvod under strace while N visitors come, after a warm-up
  up || return 1
  visitors 50 || return 1
  strace -f -p "$CPID_vc_holvod" "$@" &
  local tracer=$!
  sleep 1  # strace attaches to every thread before the first visitor
  visitors "$N"
  kill -INT "$tracer"
  wait "$tracer"
  down
}

# Each syscall of the last visitors, by thread, in order (N=3 or so).
sequence() { traced -tt -o "$OUT/sequence.txt"; }

syscalls() {
  traced -c -o "$OUT/strace.txt"
  awk -v n="$N" '/^-/ {next} $NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ {
      printf "syscalls per visitor: %-16s %6.2f\n", $NF, $4 / n }' "$OUT/strace.txt"
}

allocations_of() { # COUNT: heaptrack's allocation calls of a holvod that served COUNT visitors
  rm -f "$OUT"/heaptrack.$1.*
  up heaptrack -o "$OUT/heaptrack.$1" || return 1
  visitors 50 && visitors "$1"
  stop_pid "$PID_vc_holvo"
  # holvod itself ends, so that heaptrack writes out what it saw.
  local p
  p=$(pgrep -P "$CPID_vc_holvod" -x holvod)
  kill "$p"
  wait "$PID_vc_holvod" 2>/dev/null
  heaptrack_print -f "$OUT"/heaptrack.$1.* 2>/dev/null | awk '/^calls to allocation functions:/ {print $5}'
}

allocs() {
  local a b
  a=$(allocations_of "$N") b=$(allocations_of $((2 * N)))
  awk -v a="$a" -v b="$b" -v n="$N" 'BEGIN { printf "allocations per visitor: %.1f\n", (b - a) / n }'
}

logs() {
  up || return 1
  local before
  visitors 50 || return 1
  before=$(wc -l <"$RUN/vc-holvod.log")
  visitors "$N"
  head -n "$(wc -l <"$RUN/vc-holvod.log")" "$RUN/vc-holvod.log" >"$OUT/holvod.log"
  down
  awk -v b="$before" -v n="$N" 'NR > b {
      line = $0; sub(/^[^[]*\[[^]]*\] */, "", line); gsub(/[0-9a-f]{4,}/, "#", line); ++seen[line]; ++all }
    END { printf "log lines per visitor: %.2f\n", all / n
          for (l in seen) printf "log lines per visitor: %.2f  %s\n", seen[l] / n, l }' "$OUT/holvod.log"
}

idle() {
  rm -f "$OUT"/heaptrack.idle.*
  bg_start vc-hold 300 python3 "$BENCH_DIR/hold.py" server $P_HOLD "$OUT/hold.status" 300
  wait_listen $P_HOLD || return 1
  TUNNEL="-proto=tcp $P_HOLD" up heaptrack -o "$OUT/heaptrack.idle" || return 1
  rm -f "$OUT/hold.status.ready"
  timeout 120 python3 "$BENCH_DIR/hold.py" client "${HOST##*:}" "$N" 10 "$OUT/hold.status" >"$OUT/hold-client.log" 2>&1 &
  local client=$! i
  for ((i = 0; i < 1500; i++)); do [ -f "$OUT/hold.status.ready" ] && break; sleep 0.05; done
  sleep 2  # the visitors settle into waiting
  # Killed while they are held: what heaptrack then calls leaked is what
  # holvod held at that moment.
  kill -KILL "$(pgrep -P "$CPID_vc_holvod" -x holvod)"
  wait "$PID_vc_holvod" 2>/dev/null
  wait "$client"
  grep -q "holds $N " "$OUT/hold-client.log" || log "idle: not all $N connections reached the service"
  stop_pid "$PID_vc_holvo"
  heaptrack_print -f "$OUT"/heaptrack.idle.* --print-allocators 0 --print-temporary 0 --print-peaks 0 \
    --print-leaks 1 -n 30 >"$OUT/idle-held.txt" 2>/dev/null
  awk '/^total memory leaked/ {print "held by holvod with " n " idle visitors: " $4}' n="$N" "$OUT/idle-held.txt"
}

# keepalive COUNT SECS READY: COUNT visitors that each get one answer and
# then stay, idle, SECS seconds; READY is created once all have theirs.
keepalive() {
  python3 - "$P_HOLVOD2_HTTP" "$HOST" "$1" "$2" "$3" <<'PY'
import socket, sys, time
port, host, n, secs, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
request = f"GET /1k.bin HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 1024:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"visitor {i}: closed after {len(got)} bytes")
        got += chunk
    socks.append(s)
open(ready, "w").close()
print(f"{n} idle keep-alive visitors", flush=True)
time.sleep(secs)
PY
}

rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

idlehttp() {
  up || return 1
  visitors 20 || return 1
  local before after client i
  before=$(rss_of "$CPID_vc_holvod")
  rm -f "$OUT/keepalive.ready"
  keepalive "$N" 4 "$OUT/keepalive.ready" >"$OUT/keepalive.log" 2>&1 &
  client=$!
  for ((i = 0; i < 1500; i++)); do [ -f "$OUT/keepalive.ready" ] && break; sleep 0.05; done
  sleep 1
  after=$(rss_of "$CPID_vc_holvod")
  wait "$client"
  down
  awk -v n="$N" -v a="$before" -v b="$after" 'BEGIN {
    printf "idle keep-alive http visitors: holvod %d -> %d KiB (%.1f KiB per visitor)\n", a, b, (b - a) / n }'
  rm -f "$OUT"/heaptrack.idlehttp.* "$OUT/keepalive.ready"
  up heaptrack -o "$OUT/heaptrack.idlehttp" || return 1
  keepalive "$N" 10 "$OUT/keepalive.ready" >"$OUT/keepalive.log" 2>&1 &
  client=$!
  for ((i = 0; i < 3000; i++)); do [ -f "$OUT/keepalive.ready" ] && break; sleep 0.05; done
  sleep 2
  kill -KILL "$(pgrep -P "$CPID_vc_holvod" -x holvod)"
  wait "$PID_vc_holvod" 2>/dev/null
  wait "$client"
  stop_pid "$PID_vc_holvo"
  heaptrack_print -f "$OUT"/heaptrack.idlehttp.* --print-allocators 0 --print-temporary 0 --print-peaks 0 \
    --print-leaks 1 -n 30 >"$OUT/idlehttp-held.txt" 2>/dev/null
  awk '/^total memory leaked/ {print "held by holvod with " n " idle keep-alive visitors: " $4}' n="$N" \
    "$OUT/idlehttp-held.txt"
}

for what in $WHAT; do "$what"; done

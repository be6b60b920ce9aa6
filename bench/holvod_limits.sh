#!/usr/bin/env bash
# holvod under many visitors and many strangers, through a real holvo:
#   visitors  N keep-alive visitors held at once through an http tunnel,
#             each asking once a second for 20 s: errors and latency, and
#             holvod's and holvo's descriptors and VmRSS before, at the
#             peak, and 10 s after the visitors left (for N in $VISITORS)
#   strangers $UNAUTH TLS connections on the tunnel port that each send
#             only the length of a 1 MiB frame, then $UNAUTH that send
#             nothing after their handshake: holvod's VmRSS before, at the
#             peak and 10 s after
#   registry  tunnels handed out per second as the registry fills to
#             20,000 (bench/registry_bench, built with -DHOLVO_BENCH=ON)
#
#   BIN=build/release bench/holvod_limits.sh [visitors] [strangers] [registry]
# Prints a Markdown table per case; raw logs stay in $LIMITS_RUN.
set -uo pipefail
BENCH_DIR="$(cd "$(dirname "$0")" && pwd)"
BIN=${BIN:?set BIN to a build directory (holding src/holvo, src/holvod and bench/)}
RUN=${LIMITS_RUN:-/tmp/holvo-limits}
VISITORS=${VISITORS:-1000 5000 20000}
UNAUTH=${UNAUTH:-10000}
CASES=${*:-visitors strangers registry}
P_TUNNEL=25743 P_HTTP=25780 P_LOCAL=25790
mkdir -p "$RUN/home"
ulimit -n "$(ulimit -Hn)"

PIDS=()
start() { # NAME CMD... : in the background under a 10-minute timeout; sets PID
  local name=$1; shift
  timeout 600 "$@" >"$RUN/$name.log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
}
stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_all EXIT
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# The process that `timeout` runs.
child() { pgrep -P "$1" | head -1; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_mib() { awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$1/status" 2>/dev/null; }

start holvod "$BIN/src/holvod" -tunnelAddr "127.0.0.1:$P_TUNNEL" -httpAddr "127.0.0.1:$P_HTTP" -httpsAddr "" \
  -domain localhost
HOLVOD=$PID
wait_port "$P_TUNNEL" || { echo "holvod did not start"; exit 1; }
HOLVOD=$(child "$HOLVOD")

visitors_case() {
  start local node -e '
    require("http").createServer({ keepAliveTimeout: 60000 }, (q, s) => s.end("hello")).listen(+process.argv[1], "127.0.0.1");
  ' "$P_LOCAL"
  wait_port "$P_LOCAL" || { echo "local service did not start"; return; }
  HOME="$RUN/home" start holvo "$BIN/src/holvo" -log=stdout -inspectaddr=disabled \
    -log-level=INFO -serveraddr "127.0.0.1:$P_TUNNEL" -proto=http -subdomain=load "$P_LOCAL"
  local holvo
  holvo=$(child "$PID")
  for _ in $(seq 100); do grep -q "Tunnel established" "$RUN/holvo.log" && break; sleep 0.1; done
  echo "| visitors | answered | errors | p50 ms | p99 ms | holvod fds before / peak / 10 s after | holvod MiB before / peak / after | holvo fds before / peak / after | holvo MiB before / peak / after |"
  echo "|---|---|---|---|---|---|---|---|---|"
  local n
  for n in $VISITORS; do
    # Each visitor costs holvod two descriptors and holvo two.
    if ((2 * n + 100 > $(ulimit -Hn))); then
      echo "| $n | not run: the hard limit of open files here is $(ulimit -Hn), and each visitor needs two in each program | | | | | | | |"
      continue
    fi
    local d0 r0 h0 s0 dmax=0 rmax=0 hmax=0 smax=0
    d0=$(fds "$HOLVOD") r0=$(rss_mib "$HOLVOD") h0=$(fds "$holvo") s0=$(rss_mib "$holvo")
    timeout 120 python3 "$BENCH_DIR/visitors.py" "127.0.0.1:$P_HTTP" "load.localhost:$P_HTTP" "$n" 20 \
      >"$RUN/visitors-$n.json" 2>"$RUN/visitors-$n.err" &
    local load=$!
    while kill -0 "$load" 2>/dev/null; do
      local d r h s
      d=$(fds "$HOLVOD") r=$(rss_mib "$HOLVOD") h=$(fds "$holvo") s=$(rss_mib "$holvo")
      ((d > dmax)) && dmax=$d; ((r > rmax)) && rmax=$r; ((h > hmax)) && hmax=$h; ((s > smax)) && smax=$s
      sleep 0.5
    done
    sleep 10
    python3 - "$RUN/visitors-$n.json" "$n" "$d0/$dmax/$(fds "$HOLVOD")" "$r0/$rmax/$(rss_mib "$HOLVOD")" \
      "$h0/$hmax/$(fds "$holvo")" "$s0/$smax/$(rss_mib "$holvo")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
cells = [sys.argv[2], r['answered'], '%d %s' % (r['errors'], r['error_kinds'] or ''), r['p50_ms'], r['p99_ms']]
cells += [c.replace('/', ' / ') for c in sys.argv[3:]]
print('| ' + ' | '.join(str(c) for c in cells) + ' |')
PY
  done
}

strangers_case() {
  echo "| strangers | outcome | holvod MiB before | peak | 10 s after |"
  echo "|---|---|---|---|---|"
  local mode
  for mode in announce silent; do
    local r0 rmax=0
    r0=$(rss_mib "$HOLVOD")
    timeout 120 python3 "$BENCH_DIR/unauth.py" "127.0.0.1:$P_TUNNEL" "$UNAUTH" "$mode" >"$RUN/unauth-$mode.log" 2>&1 &
    local load=$!
    while kill -0 "$load" 2>/dev/null; do
      local r
      r=$(rss_mib "$HOLVOD")
      ((r > rmax)) && rmax=$r
      sleep 0.2
    done
    sleep 10
    echo "| $UNAUTH | $(tail -1 "$RUN/unauth-$mode.log") | $r0 | $rmax | $(rss_mib "$HOLVOD") |"
  done
}

registry_case() {
  if [ ! -x "$BIN/bench/registry_bench" ]; then echo "(no $BIN/bench/registry_bench: build with -DHOLVO_BENCH=ON)"; return; fi
  echo '```'
  "$BIN/bench/registry_bench" 20000
  echo '```'
}

for c in $CASES; do
  echo "### $c"
  "${c}_case"
  echo
done

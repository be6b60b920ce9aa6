# Shared settings and helpers of the loopback benchmarks. Sourced by
# bench/run.sh; not meant to be run on its own.
#
# Every server listens on 127.0.0.1 only, every process is started through
# `timeout` and remembered by PID, and stop_all (run from the EXIT trap)
# stops them, newest first.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
RUN="${BENCH_RUN:-/tmp/holvo-bench}"   # configs, keys, logs, raw outputs (never committed)
RAW="$RUN/raw"
RESULTS="$RUN/results.tsv"   # case variant contender metric value unit rep
COMMANDS="${COMMANDS:-$RUN/commands.txt}" # every distinct command line, in order of first use
mkdir -p "$RUN" "$RAW"

# Ports, all on 127.0.0.1.
P_IPERF=24201        # local service: iperf3 server
P_NGINX=24080        # local service: nginx
P_HOLD=24090         # local service: connection holder (memory case)
P_SOCAT_IPERF=(24301 24302) # socat relays in front of iperf3 (the second relays to the first)
P_SOCAT_HTTP=(24311 24312)
P_SOCAT_HOLD=(24321 24322)
P_SSHD=24222         # private sshd
P_SSH_IPERF=24501 P_SSH_HTTP=24502 P_SSH_HOLD=24503           # ssh -R, default cipher
P_SSHAES_IPERF=24511 P_SSHAES_HTTP=24512 P_SSHAES_HOLD=24513  # ssh -R -c aes128-gcm
P_HOLVOD_TUNNEL=24443 P_HOLVOD_HTTP=24480 P_HOLVOD_HTTPS=24483  # shared holvod
P_HOLVOD2_TUNNEL=24643 P_HOLVOD2_HTTP=24680 P_HOLVOD2_HTTPS=24683 # fresh holvod of the memory cases
P_HOLVODPX_TUNNEL=24444 P_HOLVODPX_HTTP=24481 P_HOLVODPX_HTTPS=24484 # shared holvod, a proxy connection per visitor
P_INSPECT=24040      # inspector of the capturing holvo
P_INSPECT2=24041     # inspector of the memory cases' holvo
P_INSPECT3=24042     # inspector of the capturing holvo on proxy connections
# BENCH_PORT_OFFSET moves every port above, so that two runs (each with a
# BENCH_RUN of its own) can share the machine.
if (( ${BENCH_PORT_OFFSET:-0} )); then
  for v in P_IPERF P_NGINX P_HOLD P_SSHD P_SSH_IPERF P_SSH_HTTP P_SSH_HOLD P_SSHAES_IPERF P_SSHAES_HTTP \
    P_SSHAES_HOLD P_HOLVOD_TUNNEL P_HOLVOD_HTTP P_HOLVOD_HTTPS P_HOLVOD2_TUNNEL P_HOLVOD2_HTTP P_HOLVOD2_HTTPS \
    P_HOLVODPX_TUNNEL P_HOLVODPX_HTTP P_HOLVODPX_HTTPS P_INSPECT P_INSPECT2 P_INSPECT3; do
    printf -v "$v" '%d' $((${!v} + BENCH_PORT_OFFSET))
  done
  P_SOCAT_IPERF=($((24301 + BENCH_PORT_OFFSET)) $((24302 + BENCH_PORT_OFFSET)))
  P_SOCAT_HTTP=($((24311 + BENCH_PORT_OFFSET)) $((24312 + BENCH_PORT_OFFSET)))
  P_SOCAT_HOLD=($((24321 + BENCH_PORT_OFFSET)) $((24322 + BENCH_PORT_OFFSET)))
fi

PIDS=()

log() { printf '%s %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

note_command() { # cmd... : remember a command line for the report
  local a line= q="'" plain='^[A-Za-z0-9_./:=,@%+$-]+$'
  for a in "$@"; do
    a=${a//"$RUN"/\$RUN}
    [ -n "${BIN:-}" ] && a=${a//"$BIN"/\$BIN}
    a=${a//"$BENCH_DIR"/bench}
    if [[ $a =~ $plain ]]; then line+=" $a"; else line+=" '${a//$q/$q\\$q$q}'"; fi
  done
  grep -qxF -- "${line# }" "$COMMANDS" 2>/dev/null || printf '%s\n' "${line# }" >>"$COMMANDS"
}

# bg_start NAME MAXSECS CMD... : start CMD in the background under `timeout`,
# output to $RUN/NAME.log; sets PID_NAME to the timeout process and
# CPID_NAME to the command's own process.
bg_start() {
  local name=$1 max=$2; shift 2
  note_command "$@"
  timeout "$max" "$@" >"$RUN/$name.log" 2>&1 &
  local pid=$! i child=
  PIDS+=("$pid")
  for ((i = 0; i < 200; i++)); do
    child=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$child" ] && break
    sleep 0.005
  done
  printf -v "PID_${name//-/_}" '%s' "$pid"
  printf -v "CPID_${name//-/_}" '%s' "${child:-$pid}"
}

stop_pid() { # PID : stop one process started by bg_start, and forget it
  local p=$1 i a=()
  kill "$p" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for i in "${PIDS[@]}"; do [ "$i" != "$p" ] && a+=("$i"); done
  PIDS=("${a[@]}")
}

stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do wait "${PIDS[$i]}" 2>/dev/null || true; done
  PIDS=()
}

is_listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

wait_listen() { # PORT [SECS] : wait until something listens on the port (no connection made)
  local port=$1 t=${2:-10} i
  for ((i = 0; i < t * 50; i++)); do
    is_listening "$port" && return 0
    sleep 0.02
  done
  log "nothing listens on port $port after ${t}s"
  return 1
}

wait_free() { # PORT... : wait (at most 10 s) until nothing listens on any of the ports
  local p i
  for p in "$@"; do
    for ((i = 0; i < 500; i++)); do is_listening "$p" || break; sleep 0.02; done
  done
}

wait_log() { # FILE REGEX [SECS] : wait until a line of FILE matches, print the match
  local f=$1 re=$2 t=${3:-15} i m
  for ((i = 0; i < t * 50; i++)); do
    m=$(grep -m1 -oE -- "$re" "$f" 2>/dev/null) && { printf '%s\n' "$m"; return 0; }
    sleep 0.02
  done
  log "no line matching '$re' in $f after ${t}s"
  return 1
}

rec() { # case variant contender metric value unit rep
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"
}

# CPU µs per request from two readings of CPU seconds, to the decimals
# given (default none): us_per_request BEFORE AFTER REQUESTS [DECIMALS]
us_per_request() { awk -v a="$1" -v b="$2" -v n="$3" -v d="${4:-0}" 'BEGIN{printf "%.*f", d, (b-a)*1e6/n}'; }

cpu_of() { python3 "$BENCH_DIR/procstat.py" cpu "$@"; }   # user+system seconds of each tree

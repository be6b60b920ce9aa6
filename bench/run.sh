#!/usr/bin/env bash
# Runs the loopback benchmarks: holvo with holvod against a direct
# connection, a chain of two socat relays and ssh -R, every contender in the
# same run, interleaved (for each figure: rep 1 of every contender, then rep
# 2, ...). Raw outputs and results.tsv go to $RUN (default /tmp/holvo-bench);
# bench/report.py turns them into bench/REPORT.md.
#
# Environment: BIN (directory holding holvo and holvod), REPS, IPERF_T
# (seconds per iperf3 run), WRK_D (seconds per wrk run), TTFB_N (requests
# per first-byte loop), HOLD_N (idle connections), CASES (a subset of
# "tcp http ttfb memory startup"), MODE (a label for the report).
set -uo pipefail
source "$(dirname "$0")/lib.sh"

BIN=${BIN:?set BIN to the directory holding holvo and holvod}
REPS=${REPS:-5} IPERF_T=${IPERF_T:-3} WRK_D=${WRK_D:-4} TTFB_N=${TTFB_N:-200} HOLD_N=${HOLD_N:-1000}
CASES=${CASES:-tcp http ttfb memory startup}
HOLVO="$BIN/holvo" HOLVOD="$BIN/holvod"
HOLVO_LOGLEVEL=${HOLVO_LOGLEVEL:-INFO}
MAXS=3000 # no server of ours outlives this many seconds

trap stop_all EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"
: >"$RESULTS"
: >"$COMMANDS"
mkdir -p "$RUN/home"

for p in $P_IPERF $P_NGINX $P_HOLD "${P_SOCAT_IPERF[@]}" "${P_SOCAT_HTTP[@]}" "${P_SOCAT_HOLD[@]}" $P_SSHD \
  $P_SSH_IPERF $P_SSH_HTTP $P_SSH_HOLD $P_SSHAES_IPERF $P_SSHAES_HTTP $P_SSHAES_HOLD \
  $P_HOLVOD_TUNNEL $P_HOLVOD_HTTP $P_HOLVOD_HTTPS $P_HOLVOD2_TUNNEL $P_HOLVOD2_HTTP $P_HOLVOD2_HTTPS \
  $P_HOLVODPX_TUNNEL $P_HOLVODPX_HTTP $P_HOLVODPX_HTTPS $P_INSPECT $P_INSPECT2 $P_INSPECT3; do
  if is_listening "$p"; then log "port $p is taken; stop whatever listens there and retry"; exit 1; fi
done

have_holvo=1
if [ ! -x "$HOLVO" ] || [ ! -x "$HOLVOD" ]; then
  have_holvo=0
  log "no holvo/holvod in $BIN: measuring the other contenders only"
fi

# ---------------------------------------------------------------- contenders

# Every hop with TCP_NODELAY, as every connection of holvo and holvod has
# it: without it socat waits on Nagle's algorithm and the chain looks
# slower than a plain relay is.
start_socat_chain() { # NAME TARGET_PORT RELAY1 RELAY2 : visitor -> RELAY2 -> RELAY1 -> target
  bg_start "$1-1" $MAXS socat TCP-LISTEN:"$3",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay TCP:127.0.0.1:"$2",nodelay
  bg_start "$1-2" $MAXS socat TCP-LISTEN:"$4",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay TCP:127.0.0.1:"$3",nodelay
  wait_listen "$3" && wait_listen "$4"
}

ssh_args() { # IPERF HTTP HOLD : the ssh -R command line (without the cipher)
  printf '%s\n' ssh -N -T -F /dev/null -i "$RUN/client_key" -p "$P_SSHD" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o ControlMaster=no -o LogLevel=ERROR \
    -R "127.0.0.1:$1:127.0.0.1:$P_IPERF" -R "127.0.0.1:$2:127.0.0.1:$P_NGINX" \
    -R "127.0.0.1:$3:127.0.0.1:$P_HOLD" root@127.0.0.1
}

sshd_children() { cat "/proc/$CPID_sshd/task/$CPID_sshd/children" 2>/dev/null; }

start_ssh() { # NAME IPERF HTTP HOLD [ssh options...] ; sets SESSION_NAME to the sshd session's pid
  local name=$1 before after s
  local -a cmd
  mapfile -t cmd < <(ssh_args "$2" "$3" "$4")
  before=" $(sshd_children) "
  bg_start "$name" $MAXS "${cmd[0]}" "${@:5}" "${cmd[@]:1}"
  wait_listen "$2" 15 && wait_listen "$3" 5 && wait_listen "$4" 5 || return 1
  after=$(sshd_children)
  for s in $after; do [[ $before == *" $s "* ]] || printf -v "SESSION_${name//-/_}" '%s' "$s"; done
}

start_holvod() { # NAME TUNNEL HTTP HTTPS [ARGS...]
  bg_start "$1" $MAXS "$HOLVOD" -tunnelAddr "127.0.0.1:$2" -httpAddr "127.0.0.1:$3" -httpsAddr "127.0.0.1:$4" \
    -domain localhost -log stdout "${@:5}"
  wait_listen "$2" 15 && wait_listen "$3" 5
}

# Both ways holvod hands a visitor to holvo: a stream of a multiplexed
# connection (its default) and a proxy connection of the visitor's own.
MODE_ARGS_streams=(-multiplex=true) MODE_ARGS_proxies=(-multiplex=false)

# wait_streams HOLVOD_NAME COUNT : until holvod took COUNT multiplexed
# connections, so that no measurement runs while visitors still fall back.
wait_streams() {
  local i
  for ((i = 0; i < 500; i++)); do
    (($(grep -c 'Multiplexed connection up' "$RUN/$1.log" 2>/dev/null) >= $2)) && return 0
    sleep 0.02
  done
  log "$1: fewer than $2 multiplexed connections came up"
  return 1
}

# start_holvo NAME SERVER_PORT INSPECT ARGS... : sets URL_NAME to the first
# tunnel's public URL
start_holvo() {
  local name=$1 server=$2 inspect=$3 line
  shift 3
  bg_start "$name" $MAXS env HOME="$RUN/home" "$HOLVO" -log=stdout -log-level="$HOLVO_LOGLEVEL" \
    -inspectaddr="$inspect" -serveraddr "127.0.0.1:$server" "$@"
  line=$(wait_log "$RUN/$name.log" 'Tunnel established at [a-z]+://[^ ]+' 20) || {
    log "$name: $(grep -m1 -E 'EROR|CRIT' "$RUN/$name.log")"
    return 1
  }
  printf -v "URL_${name//-/_}" '%s' "${line##* }"
}

port_of_url() { local u=${1##*:}; printf '%s\n' "${u%%/*}"; }
host_of_url() { local u=${1#*://}; printf '%s\n' "${u%%/*}"; }

start_common_peers() {
  bg_start iperf3 $MAXS iperf3 -s -B 127.0.0.1 -p $P_IPERF
  bg_start nginx $MAXS nginx -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf" -g 'daemon off;'
  bg_start hold $MAXS python3 "$BENCH_DIR/hold.py" server $P_HOLD "$RUN/hold.status" $MAXS
  mkdir -p /run/sshd
  bg_start sshd $MAXS /usr/sbin/sshd -D -e -f "$RUN/sshd_config"
  wait_listen $P_IPERF && wait_listen $P_NGINX && wait_listen $P_HOLD && wait_listen $P_SSHD
}

# The tunnels measured by the throughput, HTTP and first-byte cases, all up
# at once so that the contenders can take turns.
start_tunnels() {
  start_socat_chain socat-tcp $P_IPERF "${P_SOCAT_IPERF[@]}"
  start_socat_chain socat-http $P_NGINX "${P_SOCAT_HTTP[@]}"
  start_ssh ssh $P_SSH_IPERF $P_SSH_HTTP $P_SSH_HOLD || return 1
  start_ssh ssh-aes $P_SSHAES_IPERF $P_SSHAES_HTTP $P_SSHAES_HOLD -c aes128-gcm@openssh.com || return 1
  if ((have_holvo)); then
    if start_holvod holvod $P_HOLVOD_TUNNEL $P_HOLVOD_HTTP $P_HOLVOD_HTTPS "${MODE_ARGS_streams[@]}" &&
      start_holvo holvo-tcp $P_HOLVOD_TUNNEL disabled -proto=tcp $P_IPERF &&
      start_holvo holvo-http $P_HOLVOD_TUNNEL disabled -subdomain=bench $P_NGINX &&
      start_holvo holvo-capture $P_HOLVOD_TUNNEL "127.0.0.1:$P_INSPECT" -subdomain=benchcap $P_NGINX &&
      start_holvod holvodpx $P_HOLVODPX_TUNNEL $P_HOLVODPX_HTTP $P_HOLVODPX_HTTPS "${MODE_ARGS_proxies[@]}" &&
      start_holvo holvopx-tcp $P_HOLVODPX_TUNNEL disabled -proto=tcp $P_IPERF &&
      start_holvo holvopx-http $P_HOLVODPX_TUNNEL disabled -subdomain=benchpx $P_NGINX &&
      start_holvo holvopx-capture $P_HOLVODPX_TUNNEL "127.0.0.1:$P_INSPECT3" -subdomain=benchpxcap $P_NGINX &&
      wait_streams holvod 3; then
      log "holvo tunnels (streams): $URL_holvo_tcp $URL_holvo_http $URL_holvo_capture"
      log "holvo tunnels (proxy connections): $URL_holvopx_tcp $URL_holvopx_http $URL_holvopx_capture"
    else
      log "holvo did not come up (logs in $RUN/holvod.log, $RUN/holvo-*.log): measuring the others only"
      have_holvo=0
    fi
  fi
}

# Contenders of the TCP cases: name, visitor port, client-side and
# server-side processes (for CPU time).
tcp_contenders() {
  echo "direct $P_IPERF - -"
  echo "socat ${P_SOCAT_IPERF[1]} $CPID_socat_tcp_1 $CPID_socat_tcp_2"
  echo "ssh $P_SSH_IPERF $CPID_ssh $SESSION_ssh"
  echo "ssh-aes $P_SSHAES_IPERF $CPID_ssh_aes $SESSION_ssh_aes"
  if ((have_holvo)); then
    echo "holvo $(port_of_url "$URL_holvo_tcp") $CPID_holvo_tcp $CPID_holvod"
    echo "holvo-px $(port_of_url "$URL_holvopx_tcp") $CPID_holvopx_tcp $CPID_holvodpx"
  fi
  return 0
}

# Contenders of the HTTP cases: name, URL base, Host header ("-": none),
# client-side and server-side processes (for CPU time; "-": not measured).
http_contenders() {
  echo "direct http://127.0.0.1:$P_NGINX - - -"
  echo "socat http://127.0.0.1:${P_SOCAT_HTTP[1]} - $CPID_socat_http_1 $CPID_socat_http_2"
  echo "ssh http://127.0.0.1:$P_SSH_HTTP - $CPID_ssh $SESSION_ssh"
  echo "ssh-aes http://127.0.0.1:$P_SSHAES_HTTP - $CPID_ssh_aes $SESSION_ssh_aes"
  if ((have_holvo)); then
    echo "holvo http://127.0.0.1:$P_HOLVOD_HTTP $(host_of_url "$URL_holvo_http") $CPID_holvo_http $CPID_holvod"
    echo "holvo-capture http://127.0.0.1:$P_HOLVOD_HTTP $(host_of_url "$URL_holvo_capture") $CPID_holvo_capture $CPID_holvod"
    echo "holvo-px http://127.0.0.1:$P_HOLVODPX_HTTP $(host_of_url "$URL_holvopx_http") $CPID_holvopx_http $CPID_holvodpx"
    echo "holvo-px-capture http://127.0.0.1:$P_HOLVODPX_HTTP $(host_of_url "$URL_holvopx_capture") $CPID_holvopx_capture $CPID_holvodpx"
  fi
  return 0
}

# ---------------------------------------------------------------- cases

case_tcp() {
  local streams dir rep name port cli srv out c0 c1 s0 s1 fig gbps bytes gib extra
  for streams in 1 8; do
    for dir in up down; do
      extra=()
      [ $dir = down ] && extra=(-R)
      fig="${streams}x-$dir"
      for ((rep = 1; rep <= REPS; rep++)); do
        while read -r name port cli srv; do
          out="$RAW/iperf-$fig-$name-$rep.json"
          [ "$cli" != - ] && read -r c0 s0 < <(cpu_of "$cli" "$srv" | paste -sd' ')
          note_command iperf3 -c 127.0.0.1 -p PORT -t "$IPERF_T" -O 1 -P "$streams" "${extra[@]}" -J
          timeout $((IPERF_T + 30)) iperf3 -c 127.0.0.1 -p "$port" -t "$IPERF_T" -O 1 -P "$streams" "${extra[@]}" -J >"$out" 2>&1
          read -r gbps bytes < <(python3 "$BENCH_DIR/parse.py" iperf "$out")
          log "tcp $fig $name rep $rep: $gbps Gbit/s (load $(loadavg))"
          [ "$gbps" = NA ] && continue
          rec tcp "$fig" "$name" throughput "$gbps" Gbit/s "$rep"
          if [ "$cli" != - ]; then
            read -r c1 s1 < <(cpu_of "$cli" "$srv" | paste -sd' ')
            gib=$(awk -v b="$bytes" 'BEGIN{print b/1073741824}')
            rec cpu "$fig" "$name" client_cpu_per_gib "$(awk -v a="$c0" -v b="$c1" -v g="$gib" 'BEGIN{printf "%.3f", (b-a)/g}')" s/GiB "$rep"
            rec cpu "$fig" "$name" server_cpu_per_gib "$(awk -v a="$s0" -v b="$s1" -v g="$gib" 'BEGIN{printf "%.3f", (b-a)/g}')" s/GiB "$rep"
          fi
        done < <(tcp_contenders)
      done
    done
  done
}

# The HTTP figures: file, keep-alive or close, wrk's connections.
HTTP_FIGS=${HTTP_FIGS:-"1k keepalive 32
1k close 32
1m keepalive 32
1m close 32
1k keepalive 1000"}

case_http() {
  local size conn nconn rep name base host cli srv out fig req p50 p99 mbs err c0 s0 c1 s1 n
  local -a hdr
  while read -r size conn nconn; do
    fig="$size-$conn"
    [ "$nconn" != 32 ] && fig+="-c$nconn"
    for ((rep = 1; rep <= REPS; rep++)); do
      while read -r name base host cli srv; do
        hdr=()
        [ "$host" != - ] && hdr+=(-H "Host: $host")
        [ $conn = close ] && hdr+=(-H 'Connection: close')
        out="$RAW/wrk-$fig-$name-$rep.txt"
        [ "$cli" != - ] && read -r c0 s0 < <(cpu_of "$cli" "$srv" | paste -sd' ')
        note_command wrk -t2 -c"$nconn" -d"${WRK_D}s" --latency "${hdr[@]}" "$base/$size.bin"
        timeout $((WRK_D + 30)) wrk -t2 -c"$nconn" -d"${WRK_D}s" --latency "${hdr[@]}" "$base/$size.bin" >"$out" 2>&1
        read -r req p50 p99 mbs err n < <(python3 "$BENCH_DIR/parse.py" wrk "$out")
        log "http $fig $name rep $rep: $req req/s p50 $p50 p99 $p99 ms, $err errors (load $(loadavg))"
        [ "$req" = NA ] && continue
        rec http "$fig" "$name" req_per_s "$req" req/s "$rep"
        rec http "$fig" "$name" p50 "$p50" ms "$rep"
        rec http "$fig" "$name" p99 "$p99" ms "$rep"
        rec http "$fig" "$name" transfer "$mbs" MiB/s "$rep"
        rec http "$fig" "$name" errors "$err" count "$rep"
        if [ "$cli" != - ] && [ "$n" != NA ] && ((n > 0)); then
          read -r c1 s1 < <(cpu_of "$cli" "$srv" | paste -sd' ')
          rec cpu-req "$fig" "$name" client_us_per_req "$(us_per_request "$c0" "$c1" "$n" 1)" us "$rep"
          rec cpu-req "$fig" "$name" server_us_per_req "$(us_per_request "$s0" "$s1" "$n" 1)" us "$rep"
        fi
      done < <(http_contenders)
    done
  done <<<"$HTTP_FIGS"
}

case_ttfb() {
  local rep name base host cli srv out i med p99 failed
  local -a hdr
  for ((rep = 1; rep <= REPS; rep++)); do
    while read -r name base host cli srv; do
      hdr=(-H 'Connection: close')
      [ "$host" != - ] && hdr+=(-H "Host: $host")
      out="$RAW/ttfb-$name-$rep.txt"
      : >"$out"
      note_command curl -s -o /dev/null "${hdr[@]}" -w '%{http_code} %{time_starttransfer}\n' "$base/1k.bin"
      for ((i = 0; i < TTFB_N; i++)); do
        timeout 10 curl -s -o /dev/null "${hdr[@]}" -w '%{http_code} %{time_starttransfer}\n' "$base/1k.bin" >>"$out"
      done
      read -r med p99 failed < <(python3 "$BENCH_DIR/parse.py" ttfb "$out")
      log "ttfb $name rep $rep: median $med ms, p99 $p99 ms, $failed failed"
      [ "$med" = NA ] && continue
      rec ttfb first-byte "$name" median "$med" ms "$rep"
      rec ttfb first-byte "$name" p99 "$p99" ms "$rep"
      rec ttfb first-byte "$name" failed "$failed" count "$rep"
    done < <(http_contenders)
  done
}

# memory_idle NAME REP PORT ROLE=PID... : idle RSS, then HOLD_N idle
# connections through PORT, RSS while they are held, and the peak.
memory_idle() {
  local name=$1 rep=$2 port=$3 kv role pid i rss hwm peak
  shift 3
  local -a roles=() pids=()
  for kv in "$@"; do roles+=("${kv%%=*}"); pids+=("${kv#*=}"); done
  sleep 1
  local -a idle=()
  for pid in "${pids[@]}"; do read -r rss hwm < <(python3 "$BENCH_DIR/procstat.py" rss "$pid"); idle+=("$rss"); done
  rm -f "$RUN/hold.status.ready"
  python3 "$BENCH_DIR/procstat.py" peak "$RAW/peak-idle-$name-$rep.txt" 0.05 "${pids[@]}" &
  local sampler=$!
  note_command python3 bench/hold.py client PORT "$HOLD_N" 4 '$RUN/hold.status'
  timeout 120 python3 "$BENCH_DIR/hold.py" client "$port" "$HOLD_N" 4 "$RUN/hold.status" >"$RAW/hold-$name-$rep.txt" 2>&1 &
  local client=$!
  for ((i = 0; i < 1500; i++)); do [ -f "$RUN/hold.status.ready" ] && break; sleep 0.05; done
  sleep 1
  local -a held=()
  for pid in "${pids[@]}"; do read -r rss hwm < <(python3 "$BENCH_DIR/procstat.py" rss "$pid"); held+=("$rss"); done
  wait "$client"
  kill "$sampler" 2>/dev/null
  wait "$sampler"
  log "memory idle $name rep $rep: $(tr '\n' ' ' <"$RAW/hold-$name-$rep.txt")"
  grep -q "holds $HOLD_N " "$RAW/hold-$name-$rep.txt" || { log "  not all $HOLD_N connections reached the local service: figures dropped"; return; }
  for i in "${!pids[@]}"; do
    read -r peak hwm < <(sed -n "$((i + 1))p" "$RAW/peak-idle-$name-$rep.txt")
    role=${roles[$i]}
    log "  $role: idle ${idle[$i]} KiB, holding ${held[$i]} KiB, peak $peak KiB"
    rec memory idle "$name:$role" rss_idle "${idle[$i]}" KiB "$rep"
    rec memory "held" "$name:$role" rss_held "${held[$i]}" KiB "$rep"
    rec memory "held" "$name:$role" rss_per_conn "$(awk -v a="${idle[$i]}" -v b="${held[$i]}" -v n="$HOLD_N" 'BEGIN{printf "%.2f", (b-a)/n}')" KiB "$rep"
    rec memory "held" "$name:$role" rss_peak "$peak" KiB "$rep"
    rec memory "held" "$name:$role" rss_hwm "$hwm" KiB "$rep"
  done
}

# memory_big NAME REP URL HOST ROLE=PID... : one 1 GiB response, its time
# and the peak RSS of each process tree.
memory_big() {
  local name=$1 rep=$2 url=$3 host=$4 kv i peak hwm code secs
  shift 4
  local -a roles=() pids=() hdr=()
  for kv in "$@"; do roles+=("${kv%%=*}"); pids+=("${kv#*=}"); done
  [ "$host" != - ] && hdr=(-H "Host: $host")
  local sampler=
  if ((${#pids[@]})); then
    python3 "$BENCH_DIR/procstat.py" peak "$RAW/peak-big-$name-$rep.txt" 0.02 "${pids[@]}" &
    sampler=$!
  fi
  note_command curl -s -o /dev/null "${hdr[@]}" -w '%{http_code} %{time_total}' "$url"
  read -r code secs < <(timeout 120 curl -s -o /dev/null "${hdr[@]}" -w '%{http_code} %{time_total}\n' "$url")
  sleep 0.2
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null; wait "$sampler"; }
  log "memory 1 GiB $name rep $rep: HTTP $code in $secs s"
  [ "$code" = 200 ] || return
  rec memory 1gib-response "$name" seconds "$secs" s "$rep"
  for i in "${!pids[@]}"; do
    read -r peak hwm < <(sed -n "$((i + 1))p" "$RAW/peak-big-$name-$rep.txt")
    log "  ${roles[$i]}: peak $peak KiB (high-water $hwm KiB)"
    rec memory 1gib-response "$name:${roles[$i]}" rss_peak "$peak" KiB "$rep"
    rec memory 1gib-response "$name:${roles[$i]}" rss_hwm "$hwm" KiB "$rep"
  done
}

case_memory() {
  local rep
  for ((rep = 1; rep <= REPS; rep++)); do
    # idle connections: a fresh relay for each contender and rep
    start_socat_chain socat-hold $P_HOLD "${P_SOCAT_HOLD[@]}" &&
      memory_idle socat "$rep" "${P_SOCAT_HOLD[1]}" "relay-1=$CPID_socat_hold_1:pss" "relay-2=$CPID_socat_hold_2:pss"
    stop_pid "$PID_socat_hold_2"; stop_pid "$PID_socat_hold_1"
    wait_free 24601 24602 24603
    start_ssh ssh-mem 24601 24602 24603 &&
      memory_idle ssh "$rep" 24603 "ssh=$CPID_ssh_mem" "sshd-session=$SESSION_ssh_mem:pss"
    stop_pid "$PID_ssh_mem"
    if ((have_holvo)); then
      local mode who
      for mode in streams proxies; do
        who=holvo
        [ $mode = proxies ] && who=holvo-px
        if start_holvod holvod-mem $P_HOLVOD2_TUNNEL $P_HOLVOD2_HTTP $P_HOLVOD2_HTTPS $([ $mode = streams ] && echo "${MODE_ARGS_streams[@]}" || echo "${MODE_ARGS_proxies[@]}") &&
          start_holvo holvo-mem $P_HOLVOD2_TUNNEL disabled -proto=tcp $P_HOLD &&
          { [ $mode = proxies ] || wait_streams holvod-mem 1; }; then
          memory_idle "$who" "$rep" "$(port_of_url "$URL_holvo_mem")" "holvo=$CPID_holvo_mem" "holvod=$CPID_holvod_mem"
        fi
        stop_pid "$PID_holvo_mem"; stop_pid "$PID_holvod_mem"
        wait_free $P_HOLVOD2_TUNNEL $P_HOLVOD2_HTTP $P_HOLVOD2_HTTPS
      done
    fi

    # one 1 GiB response
    memory_big direct "$rep" "http://127.0.0.1:$P_NGINX/1g.bin" -
    start_socat_chain socat-big $P_NGINX "${P_SOCAT_HOLD[@]}" &&
      memory_big socat "$rep" "http://127.0.0.1:${P_SOCAT_HOLD[1]}/1g.bin" - "relay-1=$CPID_socat_big_1:pss" "relay-2=$CPID_socat_big_2:pss"
    stop_pid "$PID_socat_big_2"; stop_pid "$PID_socat_big_1"
    wait_free 24601 24602 24603
    start_ssh ssh-big 24601 24602 24603 -c aes128-gcm@openssh.com &&
      memory_big ssh-aes "$rep" "http://127.0.0.1:24602/1g.bin" - "ssh=$CPID_ssh_big" "sshd-session=$SESSION_ssh_big:pss"
    stop_pid "$PID_ssh_big"
    if ((have_holvo)); then
      if start_holvod holvod-big $P_HOLVOD2_TUNNEL $P_HOLVOD2_HTTP $P_HOLVOD2_HTTPS &&
        start_holvo holvo-big $P_HOLVOD2_TUNNEL "127.0.0.1:$P_INSPECT2" -subdomain=big $P_NGINX; then
        memory_big holvo-capture "$rep" "http://127.0.0.1:$P_HOLVOD2_HTTP/1g.bin" "$(host_of_url "$URL_holvo_big")" \
          "holvo=$CPID_holvo_big" "holvod=$CPID_holvod_big"
      fi
      stop_pid "$PID_holvo_big"; stop_pid "$PID_holvod_big"
    fi
  done
}

case_startup() {
  local rep ms
  local -a sshcmd socats hv
  # ssh reports each remote forward that sshd has bound at debug level
  mapfile -t sshcmd < <(ssh_args 24601 24602 24603 | sed 's/^LogLevel=ERROR$/LogLevel=DEBUG1/')
  socats=(bash -c "socat -d -d TCP-LISTEN:24611,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:$P_IPERF &
    socat -d -d TCP-LISTEN:24612,bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:24611 & wait")
  for ((rep = 1; rep <= REPS; rep++)); do
    wait_free 24601 24602 24603 24611 24612
    note_command python3 bench/startup.py -e 'listening on .*:24611' -e 'listening on .*:24612' -- "${socats[@]}"
    ms=$(python3 "$BENCH_DIR/startup.py" -e 'listening on .*:24611' -e 'listening on .*:24612' -- "${socats[@]}")
    log "startup socat rep $rep: $ms ms"
    [ "$ms" != NA ] && rec startup first-tunnel socat ms "$ms" ms "$rep"
    note_command python3 bench/startup.py -e 'remote forward success for: listen 127.0.0.1:24603' -- "${sshcmd[@]}"
    ms=$(python3 "$BENCH_DIR/startup.py" -e 'remote forward success for: listen 127.0.0.1:24603' -- "${sshcmd[@]}")
    log "startup ssh rep $rep: $ms ms"
    [ "$ms" != NA ] && rec startup first-tunnel ssh ms "$ms" ms "$rep"
    if ((have_holvo)); then
      hv=(env HOME="$RUN/home" "$HOLVO" -log=stdout -log-level="$HOLVO_LOGLEVEL" -inspectaddr=disabled
        -serveraddr "127.0.0.1:$P_HOLVOD_TUNNEL" -proto=tcp "$P_IPERF")
      note_command python3 bench/startup.py -e 'Tunnel established at' -- "${hv[@]}"
      ms=$(python3 "$BENCH_DIR/startup.py" -e 'Tunnel established at' -- "${hv[@]}")
      log "startup holvo rep $rep: $ms ms"
      [ "$ms" != NA ] && rec startup first-tunnel holvo ms "$ms" ms "$rep"
      hv=(env HOME="$RUN/home" "$HOLVO" -log=stdout -log-level="$HOLVO_LOGLEVEL" -inspectaddr="127.0.0.1:$P_INSPECT2"
        -serveraddr "127.0.0.1:$P_HOLVOD_TUNNEL" -subdomain="start$rep" "$P_NGINX")
      ((rep == 1)) && note_command python3 bench/startup.py -e 'Tunnel established at' -- "${hv[@]}"
      ms=$(python3 "$BENCH_DIR/startup.py" -e 'Tunnel established at' -- "${hv[@]}")
      log "startup holvo-capture rep $rep: $ms ms"
      [ "$ms" != NA ] && rec startup first-tunnel holvo-capture ms "$ms" ms "$rep"
    fi
  done
}

# ---------------------------------------------------------------- main

{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "nproc=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "mem=$(free -g | awk '/^Mem:/{print $2}') GiB"
  echo "kernel=$(uname -r)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "load_start=$(loadavg)"
  echo "mode=${MODE:-full}"
  printf '%s\n' "reps=$REPS" "iperf_t=$IPERF_T" "wrk_d=$WRK_D" "ttfb_n=$TTFB_N" "hold_n=$HOLD_N"
  echo "holvo_loglevel=$HOLVO_LOGLEVEL"
  echo "holvo_commit=$(git -C "$BENCH_DIR/.." rev-parse --short HEAD 2>/dev/null)"
  echo "tools=iperf3 $(iperf3 --version | awk 'NR==1{print $2}'), wrk $(wrk -v 2>&1 | awk 'NR==1{print $2}'), socat $(socat -V | awk '/socat version/{print $3}'), $(ssh -V 2>&1 | cut -d, -f1), nginx $(nginx -v 2>&1 | cut -d/ -f2), curl $(curl --version | awk 'NR==1{print $2}'), $(openssl version | cut -d' ' -f1-2)"
} >"$RUN/meta.txt"

start_common_peers || exit 1
start_tunnels || exit 1
for c in $CASES; do
  log "=== case $c (load $(loadavg))"
  "case_$c"
done
echo "load_end=$(loadavg)" >>"$RUN/meta.txt"
echo "holvo_measured=$have_holvo" >>"$RUN/meta.txt"
log "done: $RESULTS"

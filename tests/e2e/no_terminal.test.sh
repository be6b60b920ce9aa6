# Without a terminal on standard input or output holvo says so in one line
# on standard error and runs on without the dashboard (here: until the
# server refuses it, which ends the program in order). It prints what a
# script needs on standard output: the tunnels as they come online, the
# inspector's address and each change of the tunnel status, also across a
# reconnection, and apart from log records when it logs to standard output.
source "$(dirname "$0")/lib/holvod.sh"

start_holvod -authtokens right-token
LOCAL_PORT=$(free_port)
out=$E2E_TMP/out err=$E2E_TMP/err
: >"$E2E_TMP/none.yml"  # an empty configuration: nothing from the home directory
timeout 20 "$HOLVO_BIN" -config "$E2E_TMP/none.yml" -authtoken wrong -serveraddr "127.0.0.1:$TUNNEL_PORT" \
  -inspectaddr=disabled "$LOCAL_PORT" </dev/null >"$out" 2>"$err" && status=0 || status=$?

[ "$status" -eq 0 ] || fail "exit status $status; stderr: $(cat "$err")"
[ "$(wc -l <"$err")" -eq 1 ] || fail "expected one line on standard error, got: $(cat "$err")"
grep -q "running without the dashboard" "$err" || fail "no notice on standard error: $(cat "$err")"
grep -q "^Failed to authenticate to server: " "$out" || fail "no refusal message on standard output: $(cat "$out")"

# Started under a low soft limit on open files, holvo raises it to the hard
# limit before it opens any connection.
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -gt 256 ]; then
  (ulimit -Sn 256 && exec timeout 20 "$HOLVO_BIN" -config "$E2E_TMP/none.yml" -authtoken wrong \
    -serveraddr "127.0.0.1:$TUNNEL_PORT" -inspectaddr=disabled -log=stdout -log-level=DEBUG "$LOCAL_PORT" \
    </dev/null >"$out" 2>"$err") || fail "exit status $?; stderr: $(cat "$err")"
  grep -q "Open file limit: $hard\$" "$out" || fail "the open file limit was not raised to $hard: $(cat "$out")"
fi

# headless RUN ARGS...: holvo on a fresh inspector port through the relay,
# without a terminal, its output in $OUT/RUN.out; sets PID and INSPECT_PORT.
headless() {
  local run=$1
  shift
  INSPECT_PORT=$(free_port)
  "$HOLVO_BIN" -config "$E2E_TMP/none.yml" -authtoken right-token -serveraddr "127.0.0.1:$RELAY_PORT" \
    -inspectaddr "127.0.0.1:$INSPECT_PORT" "$@" "$LOCAL_PORT" </dev/null >"$OUT/$run.out" 2>"$OUT/$run.err" &
  PID=$!
  E2E_PIDS+=($PID)
}
count() { grep -cxF -- "$2" "$1" || true; }
has_count() { [ "$(count "$1" "$2")" -ge "$3" ]; }
wait_count() { wait_for 20 has_count "$1" "$2" "$3" || fail "\"$2\" not $3 times in $1: $(cat "$1")"; }

start_hello_service "$LOCAL_PORT"
RELAY_PORT=$(free_port)
start_relay "$RELAY_PORT" "$TUNNEL_PORT"

headless plain -subdomain=script
out=$OUT/plain.out
http_line="Forwarding http://script.localhost:$HTTP_PORT -> 127.0.0.1:$LOCAL_PORT"
https_line="Forwarding https://script.localhost:$HTTPS_PORT -> 127.0.0.1:$LOCAL_PORT"
inspector_line="Web Interface http://127.0.0.1:$INSPECT_PORT"
for line in "$http_line" "$https_line" "$inspector_line" "Tunnel Status online"; do wait_count "$out" "$line" 1; done
# What a script does with it: the first URL answers through the tunnel.
url=$(sed -n 's/^Forwarding \(http:[^ ]*\) -> .*/\1/p' "$out" | head -1)
[ "$(tcurl "$url/x")" = "hello /x" ] || fail "the printed URL $url does not reach the service"

# The control connection is cut: holvo says it reconnects, then that it is
# online again, with its tunnels.
kill -USR1 "$RELAY_PID"
wait_count "$out" "Tunnel Status reconnecting" 1
for line in "$http_line" "$https_line"; do wait_count "$out" "$line" 2; done
[ "$(count "$out" "Tunnel Status online")" -eq 2 ] || fail "online twice expected: $(cat "$out")"
[ "$(count "$out" "$inspector_line")" -eq 1 ] || fail "the inspector is told once: $(cat "$out")"
# Nothing else: no log record, no other line.
others=$(grep -vxF -e "$http_line" -e "$https_line" -e "$inspector_line" \
  -e "Tunnel Status online" -e "Tunnel Status reconnecting" "$out" || true)
[ -z "$others" ] || fail "unexpected lines on standard output: $others"
order=$(grep -n "" "$out" | grep -F -e reconnecting -e "$http_line" | cut -d: -f2- | tr '\n' '|')
case $order in *"reconnecting|"*"$http_line|") ;; *) fail "not online after reconnecting: $(cat "$out")" ;; esac
kill "$PID"

# With the log on standard output the same lines appear, apart from the
# log records (which all begin with "[").
headless logged -subdomain=logged -log=stdout -log-level=INFO
out=$OUT/logged.out
logged_line="Forwarding http://logged.localhost:$HTTP_PORT -> 127.0.0.1:$LOCAL_PORT"
wait_count "$out" "$logged_line" 1
wait_count "$out" "Web Interface http://127.0.0.1:$INSPECT_PORT" 1
grep -q '^\[.*Tunnel established at http://logged' "$out" || fail "no log records: $(cat "$out")"
strays=$(grep -v '^\[' "$out" | grep -vx -e 'Forwarding .* -> .*' -e 'Web Interface .*' -e 'Tunnel Status .*' || true)
[ -z "$strays" ] || fail "lines that are neither ours nor log records: $strays"
kill "$PID"
echo "2 passed, 0 failed"

# holvod stopped (SIGTERM) while everything is live: a client's control
# session, its spare proxy connections or its multiplexed connection, and
# visitors of an http and a tcp tunnel in the middle of a transfer. It
# ends within the bound, with status 0, and without a sanitizer report.
source "$(dirname "$0")/lib/holvod.sh"

HTTP_LOCAL=$(free_port)
TCP_LOCAL=$(free_port)
# Local services that send for as long as anyone reads: the transfers are
# still going when holvod stops.
node -e '
  const [httpPort, tcpPort] = process.argv.slice(1).map(Number), chunk = Buffer.alloc(16 * 1024, "x");
  const stream = (s) => {
    const t = setInterval(() => s.write(chunk), 10);
    s.on("close", () => clearInterval(t));
    s.on("error", () => {});
  };
  require("http").createServer((q, r) => stream(r)).listen(httpPort, "127.0.0.1");
  require("net").createServer(stream).listen(tcpPort, "127.0.0.1");' "$HTTP_LOCAL" "$TCP_LOCAL" &
E2E_PIDS+=($!)
wait_for 10 port_open "$HTTP_LOCAL" || fail "http service did not start"
wait_for 10 port_open "$TCP_LOCAL" || fail "tcp service did not start"

cat >"$E2E_TMP/tunnels.yml" <<YAML
tunnels:
  web:
    subdomain: demo
    proto:
      http: 127.0.0.1:$HTTP_LOCAL
  raw:
    proto:
      tcp: 127.0.0.1:$TCP_LOCAL
YAML

# A holvod that hangs in its shutdown answers no second SIGTERM.
HOLVOD_PID=
trap '[ -z "$HOLVOD_PID" ] || kill -KILL "$HOLVOD_PID" 2>/dev/null || true; e2e_cleanup' EXIT

# stop_while_live MULTIPLEX READY: one run with holvod's -multiplex set so;
# READY is the holvod log line that shows the client's side is up.
stop_while_live() {
  local multiplex=$1 ready=$2
  start_holvod -log-level=DEBUG -multiplex="$multiplex"
  HOLVOD_PID=${E2E_PIDS[-1]}
  start_holvo "client-$multiplex" -config="$E2E_TMP/tunnels.yml" start-all
  local log="$OUT/client-$multiplex.log"
  wait_for 20 has_urls "$log" 2 || fail "two tunnels expected: $(tail -20 "$log")"
  wait_log 20 "$OUT/holvod.log" "$ready"
  local tcp_port
  tcp_port=$(tunnel_urls "$log" | sed -n 's|^tcp://.*:||p')

  rm -f "$E2E_TMP/http.part" "$E2E_TMP/tcp.part"
  tcurl -o "$E2E_TMP/http.part" "http://demo.localhost:$HTTP_PORT/" &
  E2E_PIDS+=($!)
  bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"; cat <&3 >"$2"' _ "$tcp_port" "$E2E_TMP/tcp.part" &
  E2E_PIDS+=($!)
  wait_for 20 test -s "$E2E_TMP/http.part" || fail "the http transfer did not start"
  wait_for 20 test -s "$E2E_TMP/tcp.part" || fail "the tcp transfer did not start"

  kill -TERM "$HOLVOD_PID"
  wait_exit 20 "$HOLVOD_PID"
  local tail
  tail=$(tail -20 "$OUT/holvod.log")
  ((EXIT_STATUS == 0)) || fail "holvod (-multiplex=$multiplex) ended with status $EXIT_STATUS: $tail"
  log_has "$OUT/holvod.log" "Shutting down on signal 15" || fail "no shutdown line: $tail"
  if grep -E "Sanitizer|runtime error" "$OUT/holvod.log"; then
    fail "holvod (-multiplex=$multiplex) reported a fault"
  fi
  cp "$OUT/holvod.log" "$OUT/holvod-$multiplex.log"
  kill "$HOLVO_PID" 2>/dev/null || true
}

stop_while_live true "Multiplexed connection up"
stop_while_live false "RegProxy"
echo "ok"

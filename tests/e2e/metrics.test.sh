# Metrics an operator scrapes, checked by a real parser (promtool), and
# logs as JSON lines, through the real holvod and holvo.
source "$(dirname "$0")/lib/holvod.sh"

command -v promtool >/dev/null || fail "promtool missing: run scripts/install-deps (package prometheus)"

METRICS_PORT=$(free_port)
# A bare port: loopback.
start_holvod -metricsAddr "$METRICS_PORT" -log-format=json -authtokens=good
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"
INSPECT_PORT=$(free_port)

"$HOLVO_BIN" -log=stdout -log-format=json -inspectaddr "127.0.0.1:$INSPECT_PORT" -serveraddr "127.0.0.1:$TUNNEL_PORT" \
  -authtoken=good -subdomain=demo "$LOCAL_PORT" >"$OUT/web.log" 2>&1 &
E2E_PIDS+=($!)
wait_log 20 "$OUT/web.log" "Tunnel established at http://demo.localhost:$HTTP_PORT"
"$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$TUNNEL_PORT" -authtoken=bad 80 \
  >"$OUT/refused.log" 2>&1 &
E2E_PIDS+=($!)

for path in /one /two; do
  body=$(tcurl "http://demo.localhost:$HTTP_PORT$path")
  [ "$body" = "hello $path" ] || fail "visit $path: got '$body'"
done
status=$(tcurl -o /dev/null -w '%{http_code}' "http://nowhere.localhost:$HTTP_PORT/")
[ "$status" = 404 ] || fail "unknown host: status $status"

scrape() { curl -s --max-time 10 -D "$E2E_TMP/headers" "$@"; }
sample() { grep -F -- "$1" "$2" | grep -v '^#' | awk '{print $2}'; }
has_sample() { [ "$(sample "$1" "$3")" = "$2" ]; }
scrape_holvod() { scrape "http://127.0.0.1:$METRICS_PORT/metrics" >"$OUT/holvod.metrics"; }
settled() { scrape_holvod && has_sample 'holvod_auth_failures_total ' 1 "$OUT/holvod.metrics"; }
wait_for 20 settled || fail "no auth failure counted: $(cat "$OUT/holvod.metrics")"

promtool check metrics <"$OUT/holvod.metrics" >"$OUT/promtool.holvod" 2>&1 ||
  fail "promtool on holvod's metrics: $(cat "$OUT/promtool.holvod")"
grep -qi '^Content-Type: text/plain; version=0.0.4' "$E2E_TMP/headers" || fail "content type: $(cat "$E2E_TMP/headers")"
m="$OUT/holvod.metrics"
has_sample 'holvod_clients_connected ' 1 "$m" || fail "clients: $(grep clients "$m")"
has_sample 'holvod_tunnels{protocol="http"}' 1 "$m" || fail "http tunnels: $(grep tunnels "$m")"
has_sample 'holvod_tunnels{protocol="https"}' 1 "$m" || fail "https tunnels: $(grep tunnels "$m")"
has_sample 'holvod_visitors_served_total{protocol="http"}' 2 "$m" || fail "served: $(grep served "$m")"
has_sample 'holvod_visitors_refused_total{reason="no_tunnel"}' 1 "$m" || fail "refused: $(grep refused "$m")"
has_sample 'holvod_first_byte_seconds_count{protocol="http"}' 2 "$m" || fail "first byte: $(grep first_byte "$m")"
in=$(sample 'holvod_visitor_bytes_total{direction="in"}' "$m")
out=$(sample 'holvod_visitor_bytes_total{direction="out"}' "$m")
((in > 0 && out > in)) || fail "bytes in $in, out $out"
control=$(sample 'holvod_handshake_seconds_count{connection="control"}' "$m")
((control >= 2)) || fail "control handshakes: $control"

# Only /metrics, and only on loopback.
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$METRICS_PORT/")
[ "$status" = 404 ] || fail "holvod metrics /: status $status"
ss -Hltn "sport = :$METRICS_PORT" | grep -q "127.0.0.1:$METRICS_PORT" || fail "metrics not on loopback: $(ss -Hltn "sport = :$METRICS_PORT")"

# holvo's inspector serves the dashboard's counters, under its own Host rules.
scrape "http://127.0.0.1:$INSPECT_PORT/metrics" >"$OUT/holvo.metrics"
promtool check metrics <"$OUT/holvo.metrics" >"$OUT/promtool.holvo" 2>&1 ||
  fail "promtool on holvo's metrics: $(cat "$OUT/promtool.holvo")"
has_sample 'holvo_online ' 1 "$OUT/holvo.metrics" || fail "holvo online: $(cat "$OUT/holvo.metrics")"
has_sample 'holvo_connections_total ' 2 "$OUT/holvo.metrics" || fail "holvo connections: $(cat "$OUT/holvo.metrics")"
has_sample 'holvo_http_requests_total ' 2 "$OUT/holvo.metrics" || fail "holvo requests: $(cat "$OUT/holvo.metrics")"
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "http://127.0.0.1:$INSPECT_PORT/metrics")
[ "$status" = 403 ] || fail "holvo metrics for a foreign Host: status $status"

# Every line of both programs' output is one JSON object: a log record with
# the four members, or (holvo without a terminal) one of its status lines
# as {"output": ...}.
check_json_log() {
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter((l) => l !== "");
    if (lines.length === 0) throw new Error("no lines");
    for (const l of lines) {
      const o = JSON.parse(l);
      if (typeof o.output === "string") continue;
      for (const k of ["time", "level", "prefix", "message"]) if (typeof o[k] !== "string") throw new Error(k + ": " + l);
    }
    if (!lines.some((l) => (JSON.parse(l).prefix ?? "").startsWith("[ctl:"))) throw new Error("no prefixed line");' "$1" ||
    fail "$1 is not JSON lines: $(head -5 "$1")"
}
check_json_log "$OUT/holvod.log"
check_json_log "$OUT/web.log"
grep -qF '{"output":"Forwarding http://' "$OUT/web.log" || fail "no status line among holvo's JSON lines: $(head -5 "$OUT/web.log")"

# A taken or invalid metrics address: one line naming it, status 1.
for addr in "127.0.0.1:$METRICS_PORT" "127.0.0.1:99999"; do
  status=0
  "$HOLVOD_BIN" -tunnelAddr 127.0.0.1:0 -httpAddr= -httpsAddr= -metricsAddr "$addr" >"$OUT/bad.out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "metrics address $addr: status $status"
  [ "$(wc -l <"$OUT/bad.out")" = 1 ] || fail "metrics address $addr: $(cat "$OUT/bad.out")"
  grep -qF "$addr" "$OUT/bad.out" || fail "error does not name $addr: $(cat "$OUT/bad.out")"
done
echo PASS

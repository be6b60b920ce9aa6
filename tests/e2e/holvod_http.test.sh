# http and https tunnels through the real holvod and holvo: routing by
# host, the https front with our development CA, basic auth, unknown hosts.
source "$(dirname "$0")/lib/holvod.sh"

start_holvod -log-level=DEBUG
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"

start_holvo web -subdomain=demo "$LOCAL_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at https://demo.localhost:$HTTPS_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at http://demo.localhost:$HTTP_PORT"

body=$(tcurl "http://demo.localhost:$HTTP_PORT/plain")
[ "$body" = "hello /plain" ] || fail "http: got '$body'"

# The https front presents the development certificate, which curl checks
# against our CA for the tunnel's own name.
body=$(tcurl --cacert "$CA" "https://demo.localhost:$HTTPS_PORT/secure")
[ "$body" = "hello /secure" ] || fail "https: got '$body'"

status=$(tcurl -o "$E2E_TMP/404" -w '%{http_code}' "http://nowhere.localhost:$HTTP_PORT/")
[ "$status" = 404 ] || fail "unknown host: status $status"
log_has "$E2E_TMP/404" "Tunnel nowhere.localhost not found" || fail "404 page: $(cat "$E2E_TMP/404")"

start_holvo guarded -subdomain=api -httpauth=alice:s3cret "$LOCAL_PORT"
wait_log 20 "$OUT/guarded.log" "Tunnel established at http://api.localhost:$HTTP_PORT"
status=$(tcurl -D "$E2E_TMP/headers" -o /dev/null -w '%{http_code}' "http://api.localhost:$HTTP_PORT/")
[ "$status" = 401 ] || fail "no credentials: status $status"
grep -qi '^WWW-Authenticate: Basic' "$E2E_TMP/headers" || fail "401 without WWW-Authenticate"
status=$(tcurl -o /dev/null -w '%{http_code}' -u alice:wrong "http://api.localhost:$HTTP_PORT/")
[ "$status" = 401 ] || fail "wrong credentials: status $status"
body=$(tcurl -u alice:s3cret --cacert "$CA" "https://api.localhost:$HTTPS_PORT/in")
[ "$body" = "hello /in" ] || fail "right credentials: got '$body'"

if log_has "$OUT/holvod.log" "s3cret"; then fail "holvod logged a tunnel's credentials"; fi

# A close-delimited body that the service cuts with a reset reaches the
# visitor as a reset, through holvo and holvod both: never as a body that
# looks whole.
CUT_PORT=$(free_port)
node -e '
  require("net").createServer((s) => {
    s.once("data", () => { s.write("HTTP/1.0 200 OK\r\n\r\npart of a body", () => s.resetAndDestroy()); });
    s.on("error", () => {});
  }).listen(+process.argv[1], "127.0.0.1");' "$CUT_PORT" &
E2E_PIDS+=($!)
wait_for 10 port_open "$CUT_PORT" || fail "cutting service did not start"
start_holvo cut -subdomain=cut "$CUT_PORT"
wait_log 20 "$OUT/cut.log" "Tunnel established at http://cut.localhost:$HTTP_PORT"
status=0
tcurl -o "$E2E_TMP/cut" "http://cut.localhost:$HTTP_PORT/" || status=$?
((status == 56)) || fail "a cut body ended with curl status $status, not a reset (56): $(cat "$E2E_TMP/cut")"
echo "ok"

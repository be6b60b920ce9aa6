# holvo clients meeting holvod's rules: a subdomain that is taken, a token
# that is refused, a client killed and started again, and a control
# connection that drops and comes back within the reconnect grace.
source "$(dirname "$0")/lib/holvod.sh"

# full_client_id FILE: the client id that a holvo log reports.
full_client_id() {
  local id
  id=$(sed -n 's/.*Authenticated with server, client id: \([0-9a-f]*\).*/\1/p' "$1" | head -1)
  [ -n "$id" ] || fail "no client id in $1"
  echo "$id"
}

# client_id FILE: how holvod's log lines name that client: the id is a
# secret, so they show a tag made from its digest.
client_id() {
  local id
  id=$(full_client_id "$1")
  printf %s "$id" | sha256sum | cut -c1-8
}

# At debug level holvod logs every message it reads: tokens must not show.
start_holvod -authtokens=good-token,other-token -log-level=DEBUG
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"

# A wrong token ends the client through its shutdown, with status 0.
start_holvo refused -authtoken=bad-token "$LOCAL_PORT"
wait_exit 20 "$HOLVO_PID"
((EXIT_STATUS == 0)) || fail "refused client ended with status $EXIT_STATUS"
log_has "$OUT/refused.log" "Failed to authenticate to server: " || fail "no auth failure: $(tail "$OUT/refused.log")"

start_holvo owner -authtoken=good-token -subdomain=taken "$LOCAL_PORT"
OWNER=$HOLVO_PID
wait_log 20 "$OUT/owner.log" "Tunnel established at http://taken.localhost:$HTTP_PORT"

# Another client (another token) asking for the same subdomain is refused.
start_holvo second -authtoken=other-token -subdomain=taken "$LOCAL_PORT"
wait_exit 20 "$HOLVO_PID"
((EXIT_STATUS == 0)) || fail "second client ended with status $EXIT_STATUS"
log_has "$OUT/second.log" "Server failed to allocate tunnel: " || fail "no allocation failure: $(tail "$OUT/second.log")"
log_has "$OUT/second.log" "is already registered" || fail "allocation failure without its reason"

# The owner killed and started again is a new client with the same token:
# it gets its subdomain back although the old reservation is still in its
# grace period.
OWNER_ID=$(client_id "$OUT/owner.log")
kill -9 "$OWNER"
{ wait "$OWNER"; } 2>/dev/null || true
wait_for 30 log_has "$OUT/holvod.log" "[client $OWNER_ID] Control connection ended" ||
  fail "holvod did not notice the killed client: $(tail "$OUT/holvod.log")"
start_holvo restarted -authtoken=good-token -subdomain=taken "$LOCAL_PORT"
wait_log 20 "$OUT/restarted.log" "Tunnel established at http://taken.localhost:$HTTP_PORT"
body=$(tcurl "http://taken.localhost:$HTTP_PORT/again")
[ "$body" = "hello /again" ] || fail "restarted client's tunnel: got '$body'"

# The grace period proper: the client keeps running while its connections
# to holvod drop (a relay between them cuts them all) and reconnects with
# its client id. Its random subdomain comes back unchanged.
RELAY_PORT=$(free_port)
start_relay "$RELAY_PORT" "$TUNNEL_PORT"
"$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$RELAY_PORT" -authtoken=good-token \
  -proto=http "$LOCAL_PORT" >"$OUT/returning.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 has_urls "$OUT/returning.log" 1 || fail "no tunnel: $(tail "$OUT/returning.log")"
URL=$(tunnel_urls "$OUT/returning.log")

RETURNING_ID=$(client_id "$OUT/returning.log")
kill -USR1 "$RELAY_PID"
wait_log 20 "$OUT/returning.log" "control recovering from failure"
wait_for 30 bash -c "[ \$(grep -c 'Tunnel established at' '$OUT/returning.log') -ge 2 ]" ||
  fail "no reconnection: $(tail "$OUT/returning.log")"
# holvod's log line may follow the reconnection: it is written by its own thread.
wait_for 30 log_has "$OUT/holvod.log" "[client $RETURNING_ID] Control connection ended" || fail "holvod saw no drop"
[ "$(tunnel_urls "$OUT/returning.log")" = "$URL" ] || fail "URL changed: $(tunnel_urls "$OUT/returning.log")"
body=$(tcurl "$URL/back")
[ "$body" = "hello /back" ] || fail "returned tunnel: got '$body'"

for secret in bad-token good-token other-token; do
  if log_has "$OUT/holvod.log" "$secret"; then fail "holvod logged the token $secret"; fi
done
# Client ids are bearer secrets: not even their first characters show.
for log in owner restarted returning; do
  id=$(full_client_id "$OUT/$log.log")
  if log_has "$OUT/holvod.log" "${id:0:8}"; then fail "holvod logged the client id of $log"; fi
done
echo "ok"

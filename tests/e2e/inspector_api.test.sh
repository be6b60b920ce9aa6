# The inspector's JSON API with curl against the real holvo, as a script
# uses it: the tunnel's URL, the captured requests, a replay (as captured
# and edited) that the local service receives and that comes back marked as
# a replay, and clearing the list.
source "$(dirname "$0")/lib/holvod.sh"

start_holvod
LOCAL_PORT=$(free_port)
INSPECT_PORT=$(free_port)
# The local service notes each request it gets (method, path, body).
node -e '
  const fs = require("fs"), [port, file] = process.argv.slice(1);
  require("http").createServer((q, r) => {
    let body = "";
    q.on("data", (d) => (body += d));
    q.on("end", () => { fs.appendFileSync(file, `${q.method} ${q.url} ${body}\n`); r.end("seen " + q.url); });
  }).listen(+port, "127.0.0.1");' "$LOCAL_PORT" "$E2E_TMP/seen" &
E2E_PIDS+=($!)
wait_for 10 port_open "$LOCAL_PORT" || fail "local service did not start"
start_holvo holvo -inspectaddr "127.0.0.1:$INSPECT_PORT" -subdomain=api "$LOCAL_PORT"
API=127.0.0.1:$INSPECT_PORT/api
tunnel_up() { [ "$(curl -s "$API/tunnels" | jq -r '.tunnels | length')" = 2 ]; }
wait_for 20 tunnel_up || fail "the API lists no tunnels: $(curl -s "$API/tunnels")"

# The README's line.
url=$(curl -s "$API/tunnels" | jq -r '.tunnels[] | select(.protocol == "http") | .url')
[ "$url" = "http://api.localhost:$HTTP_PORT" ] || fail "url $url"
[ "$(curl -s "$API/tunnels" | jq -r .status)" = online ] || fail "not online"
[ "$(tcurl "$url/first")" = "seen /first" ] || fail "the tunnel does not reach the service"
[ "$(tcurl -d 'a=1' "$url/second")" = "seen /second" ] || fail "the tunnel does not reach the service"

count_requests() { [ "$(curl -s "$API/requests" | jq '.requests | length')" = "$1" ]; }
wait_for 10 count_requests 2 || fail "two requests expected: $(curl -s "$API/requests" | head -c 500)"
newest=$(curl -s "$API/requests?limit=1" | jq -r '.requests[0].Req.MethodPath')
[ "$newest" = "POST /second" ] || fail "newest first expected, got $newest"
id=$(curl -s "$API/requests?limit=1" | jq -r '.requests[0].Id')
[ "$(curl -s "$API/requests/$id" | jq -r .Id)" = "$id" ] || fail "no record by id"
status=$(curl -s -o /dev/null -w '%{http_code}' "$API/requests/ffffffffffffffff")
[ "$status" = 404 ] || fail "unknown id: $status"

# Without the inspector's header nothing is replayed.
status=$(curl -s -o "$E2E_TMP/refused" -w '%{http_code}' -X POST "$API/requests/$id/replay")
[ "$status" = 403 ] && jq -e .error "$E2E_TMP/refused" >/dev/null || fail "replay without the header: $status"
curl -sf -X POST -H 'X-Holvo-Inspector: 1' "$API/requests/$id/replay" >/dev/null || fail "replay refused"
printf 'PUT /edited HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew' >"$E2E_TMP/edited"
curl -sf -X POST -H 'X-Holvo-Inspector: 1' -H 'Content-Type: message/http' --data-binary @"$E2E_TMP/edited" \
  "$API/requests/$id/replay" >/dev/null || fail "edited replay refused"
seen_both() { grep -qx 'POST /second a=1' "$E2E_TMP/seen" && grep -qx 'PUT /edited new' "$E2E_TMP/seen" &&
  [ "$(grep -c '^POST /second' "$E2E_TMP/seen")" = 2 ]; }
wait_for 10 seen_both || fail "the service did not get both replays: $(cat "$E2E_TMP/seen")"
wait_for 10 count_requests 4 || fail "the replays are not listed"
marks=$(curl -s "$API/requests" | jq -c '[.requests[] | [.Req.MethodPath, .ConnCtx.Replay]] | sort')
[ "$marks" = '[["GET /first",false],["POST /second",false],["POST /second",true],["PUT /edited",true]]' ] ||
  fail "replays not marked: $marks"

curl -sf -X DELETE -H 'X-Holvo-Inspector: 1' "$API/requests" >/dev/null || fail "clear refused"
count_requests 0 || fail "not cleared"
echo "1 passed, 0 failed"

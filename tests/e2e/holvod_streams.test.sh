# Visitors of http, https and tcp tunnels over holvo's multiplexed
# connections to the real holvod: 1 MiB of random bytes each way, checked
# by hash, and every visitor joined with a stream, none with a proxy
# connection of its own.
source "$(dirname "$0")/lib/holvod.sh"

SIZE=$((1024 * 1024))
start_holvod -log-level=DEBUG
HTTP_LOCAL=$(free_port)
TCP_LOCAL=$(free_port)
# An http service that answers each request with its body.
node -e '
  require("http").createServer((q, r) => {
    const parts = [];
    q.on("data", (d) => parts.push(d));
    q.on("end", () => { r.setHeader("Content-Type", "application/octet-stream"); r.end(Buffer.concat(parts)); });
  }).listen(+process.argv[1], "127.0.0.1");' "$HTTP_LOCAL" &
E2E_PIDS+=($!)
wait_for 10 port_open "$HTTP_LOCAL" || fail "http echo did not start"
start_file_service "$TCP_LOCAL" "$SIZE"

cat >"$E2E_TMP/tunnels.yml" <<YAML
tunnels:
  web:
    subdomain: demo
    proto:
      http: 127.0.0.1:$HTTP_LOCAL
      https: 127.0.0.1:$HTTP_LOCAL
  raw:
    proto:
      tcp: 127.0.0.1:$TCP_LOCAL
YAML
start_holvo streams -log-level=DEBUG -config="$E2E_TMP/tunnels.yml" start-all
wait_for 20 has_urls "$OUT/streams.log" 3 || fail "three tunnels expected: $(tail -20 "$OUT/streams.log")"
wait_log 20 "$OUT/holvod.log" "Multiplexed connection up"
TCP_PORT=$(tunnel_urls "$OUT/streams.log" | sed -n 's|^tcp://.*:||p')

head -c "$SIZE" /dev/urandom >"$E2E_TMP/upload"
hash() { sha256sum <"$1" | cut -d' ' -f1; }

for url in "http://demo.localhost:$HTTP_PORT/up" "https://demo.localhost:$HTTPS_PORT/up"; do
  rm -f "$E2E_TMP/download"
  tcurl -S --cacert "$CA" --data-binary "@$E2E_TMP/upload" -o "$E2E_TMP/download" "$url" || fail "$url failed"
  [ "$(hash "$E2E_TMP/download")" = "$(hash "$E2E_TMP/upload")" ] || fail "$url: body corrupted"
done

rm -f "$E2E_TMP/received"
timeout 60 bash -c '
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  cat "$2/upload" >&3 &
  head -c "$3" <&3 >"$2/download"
  wait' _ "$TCP_PORT" "$E2E_TMP" "$SIZE" || fail "tcp exchange failed"
wait_for 10 test -s "$E2E_TMP/received" || fail "the local service received nothing"
[ "$(hash "$E2E_TMP/received")" = "$(hash "$E2E_TMP/upload")" ] || fail "tcp upload corrupted"
[ "$(hash "$E2E_TMP/download")" = "$(hash "$E2E_TMP/answer")" ] || fail "tcp download corrupted"

streams=$(grep -c "Joined with connection str:" "$OUT/streams.log" || true)
((streams >= 3)) || fail "$streams visitors joined with a stream, 3 expected: $(grep Joined "$OUT/streams.log")"
if grep -q "Joined with connection pxy:" "$OUT/streams.log"; then fail "a visitor took a proxy connection"; fi
echo "ok"

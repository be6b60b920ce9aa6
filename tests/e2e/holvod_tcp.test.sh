# tcp tunnels through the real holvod and holvo: on a remote port asked
# for and on one holvod picks, and 1 MiB of random bytes each way, checked
# by hash, through a plain TCP client.
source "$(dirname "$0")/lib/holvod.sh"

SIZE=$((1024 * 1024))
start_holvod
LOCAL_PORT=$(free_port)
start_file_service "$LOCAL_PORT" "$SIZE"

# exchange PORT: sends $E2E_TMP/upload to 127.0.0.1:PORT while it reads
# SIZE bytes back into $E2E_TMP/download, then closes.
exchange() {
  rm -f "$E2E_TMP/received" "$E2E_TMP/download"
  timeout 60 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    cat "$2/upload" >&3 &
    head -c "$3" <&3 >"$2/download"
    wait' _ "$1" "$E2E_TMP" "$SIZE" || fail "exchange through port $1 failed"
  wait_for 10 test -s "$E2E_TMP/received" || fail "the local service received nothing"
  [ "$(sha256sum <"$E2E_TMP/received")" = "$(sha256sum <"$E2E_TMP/upload")" ] || fail "upload corrupted via port $1"
  [ "$(sha256sum <"$E2E_TMP/download")" = "$(sha256sum <"$E2E_TMP/answer")" ] || fail "download corrupted via port $1"
}
head -c "$SIZE" /dev/urandom >"$E2E_TMP/upload"

# Two tcp tunnels from one client: one on a port it asks for, one on a
# port holvod picks.
ASKED=$(free_port)
cat >"$E2E_TMP/tunnels.yml" <<YAML
tunnels:
  asked:
    remote_port: $ASKED
    proto:
      tcp: 127.0.0.1:$LOCAL_PORT
  picked:
    proto:
      tcp: 127.0.0.1:$LOCAL_PORT
YAML
start_holvo tcp -config="$E2E_TMP/tunnels.yml" start-all
wait_log 20 "$OUT/tcp.log" "Tunnel established at tcp://localhost:$ASKED"
wait_for 20 has_urls "$OUT/tcp.log" 2 || fail "two tcp tunnels expected: $(cat "$OUT/tcp.log")"
PICKED=$(tunnel_urls "$OUT/tcp.log" | grep -v ":$ASKED\$" | sed 's/.*://')
[ -n "$PICKED" ] && [ "$PICKED" != 0 ] || fail "no picked port: $(tunnel_urls "$OUT/tcp.log")"

exchange "$ASKED"
exchange "$PICKED"
echo "ok"

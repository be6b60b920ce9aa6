# A real etcd for the end-to-end scripts, on free loopback ports, with its
# data under the script's output folder. Needs common.sh.
#
#   start_etcd            # sets ETCD_ENDPOINT and ETCD_PID
#   stop_etcd             # SIGTERM, waits; start_etcd again reuses the data and ports

start_etcd() {
  ETCD_CLIENT_PORT=${ETCD_CLIENT_PORT:-$(free_port)}
  ETCD_PEER_PORT=${ETCD_PEER_PORT:-$(free_port)}
  ETCD_ENDPOINT="http://127.0.0.1:$ETCD_CLIENT_PORT"
  local peer="http://127.0.0.1:$ETCD_PEER_PORT"
  mkdir -p "$OUT/etcd"
  etcd --name e2e --data-dir "$OUT/etcd/data" \
    --listen-client-urls "$ETCD_ENDPOINT" --advertise-client-urls "$ETCD_ENDPOINT" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "e2e=$peer" "$@" >>"$OUT/etcd/etcd.log" 2>&1 &
  ETCD_PID=$!
  E2E_PIDS+=("$ETCD_PID")
  wait_for 20 etcd_healthy || fail "etcd did not start: $(tail -n 20 "$OUT/etcd/etcd.log")"
}

etcd_healthy() {
  curl -sf --max-time 1 "$ETCD_ENDPOINT/health" | grep -q '"health":"true"'
}

stop_etcd() {
  [ -n "${ETCD_PID:-}" ] || return 0
  kill "$ETCD_PID" 2>/dev/null || true
  wait "$ETCD_PID" 2>/dev/null || true
  ETCD_PID=
}

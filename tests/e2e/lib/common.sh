# Shared helpers for the end-to-end scripts: free ports, bounded waits, and
# cleanup of every process a script starts.
set -euo pipefail

E2E_PIDS=()
E2E_TMP=$(mktemp -d)
# Each script keeps its logs in a directory of its own: scripts run side by
# side and name their files alike (every holvod writes holvod.log).
OUT=${HOLVO_E2E_OUTPUT:-$E2E_TMP/output}/$(basename "$0" .test.sh)
rm -rf "$OUT"
mkdir -p "$OUT"

e2e_cleanup() {
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on right now, taken below
# the kernel's ephemeral range: a port from that range can be given to some
# outgoing connection between this check and the program binding it.
free_port() {
  node -e '
    const net = require("net");
    const attempt = () => {
      const port = 20000 + Math.floor(Math.random() * 12000);
      const s = net.createServer();
      s.once("error", attempt);
      s.listen(port, "127.0.0.1", () => { console.log(port); s.close(); });
    };
    attempt();'
}

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A local web service on PORT answering every request with 200 "hello".
start_hello_service() {
  local port=$1
  node -e '
    require("http").createServer((q, r) => { r.setHeader("Content-Type", "text/plain"); r.end("hello " + q.url); })
      .listen(+process.argv[1], "127.0.0.1");' "$port" &
  E2E_PIDS+=($!)
  wait_for 10 port_open "$port" || fail "local service did not start"
}

# Starts holvod on loopback ports; sets TUNNEL_PORT and HTTP_PORT.
start_holvod() {
  TUNNEL_PORT=$(free_port)
  HTTP_PORT=$(free_port)
  HTTPS_PORT=$(free_port)
  "$HOLVOD_BIN" -tunnelAddr "127.0.0.1:$TUNNEL_PORT" -httpAddr "127.0.0.1:$HTTP_PORT" \
    -httpsAddr "127.0.0.1:$HTTPS_PORT" -domain localhost "$@" >"$OUT/holvod.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for 10 port_open "$TUNNEL_PORT" || fail "holvod did not start: $(cat "$OUT/holvod.log")"
}

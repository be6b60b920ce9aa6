#!/usr/bin/env bash
# Two holvod nodes on one etcd (127.0.0.1 and 127.0.0.2, the same ports),
# one holvo attached to the first (the owner), visitors of either node:
#   firstbyte  first byte of a new visitor (curl, Connection: close) of an
#              http tunnel, at the owner and forwarded through the other
#              node: p50 and p99 over N requests
#   tcp        one stream of SIZE MiB through the tcp tunnel's port on
#              each node: MB/s
#   failover   the owner is killed (-9); the client, dialling a relay that
#              tries the owner and then the other node, moves over: the
#              time from the kill to the first visitor served again
#   memory     (first repetition) VmRSS of a node per idle client (CLIENTS
#              more holvo, one http tunnel each, on the owner) and per idle
#              visitor (CONNS held open through a tcp tunnel, bench/hold.py)
#              at the owner and forwarded through the other node
#
#   BIN=build/dir [N=500] [SIZE=1024] [REPS=3] [CLIENTS=50] [CONNS=1000] [HOLVOD_FLAGS=...] bench/cluster.sh
set -uo pipefail
BIN=${BIN:?set BIN to the directory holding holvo and holvod}
N=${N:-500} SIZE=${SIZE:-1024} REPS=${REPS:-3} CLIENTS=${CLIENTS:-50} CONNS=${CONNS:-1000}
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
RUN=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$RUN"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ETCD=$(free_port) ETCD_PEER=$(free_port)
etcd --name bench --data-dir "$RUN/etcd" --listen-client-urls http://127.0.0.1:$ETCD \
  --advertise-client-urls http://127.0.0.1:$ETCD --listen-peer-urls http://127.0.0.1:$ETCD_PEER \
  --initial-advertise-peer-urls http://127.0.0.1:$ETCD_PEER --initial-cluster bench=http://127.0.0.1:$ETCD_PEER \
  >"$RUN/etcd.log" 2>&1 &
PIDS+=($!)
wait_port "$ETCD" || { echo "etcd did not start"; exit 1; }

# The cluster's CA and a certificate for both nodes.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$RUN/ca.key" -out "$RUN/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=node" \
  -keyout "$RUN/node.key" -out "$RUN/node.csr" 2>/dev/null
printf '%s\n' "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=IP:127.0.0.1,IP:127.0.0.2" >"$RUN/node.ext"
openssl x509 -req -in "$RUN/node.csr" -CA "$RUN/ca.crt" -CAkey "$RUN/ca.key" -CAcreateserial -days 2 \
  -extfile "$RUN/node.ext" -out "$RUN/node.crt" 2>/dev/null

HTTP_LOCAL=$(free_port) TCP_LOCAL=$(free_port) HOLD_LOCAL=$(free_port)
python3 "$BENCH_DIR/hold.py" server "$HOLD_LOCAL" "$RUN/hold.status" 3600 &
PIDS+=($!)
node -e 'require("http").createServer((q, r) => r.end("hi")).listen(+process.argv[1], "127.0.0.1")' "$HTTP_LOCAL" &
PIDS+=($!)
node -e '
  const chunk = Buffer.alloc(1 << 20), [port, size] = process.argv.slice(1);
  require("net").createServer((s) => {
    let left = +size;
    const more = () => { while (left > 0) { left--; if (!s.write(chunk)) return s.once("drain", more); } s.end(); };
    s.on("error", () => {}); more();
  }).listen(+port, "127.0.0.1");' "$TCP_LOCAL" "$SIZE" &
PIDS+=($!)
wait_port "$HTTP_LOCAL" && wait_port "$TCP_LOCAL" || { echo "local services did not start"; exit 1; }

TUNNEL=$(free_port) HTTP=$(free_port) HTTPS=$(free_port) RELAY=$(free_port)
declare -A NODE_PID
node_up() { # NAME HOST
  "$BIN/holvod" -tunnelAddr "$2:$TUNNEL" -httpAddr "$2:$HTTP" -httpsAddr "$2:$HTTPS" -log-level=WARNING \
    -cluster "http://127.0.0.1:$ETCD" -nodeAddr "$2:$NODE" -clusterCrt "$RUN/node.crt" \
    -clusterKey "$RUN/node.key" -clusterCA "$RUN/ca.crt" ${HOLVOD_FLAGS:-} >"$RUN/holvod-$1.log" 2>&1 &
  NODE_PID[$1]=$!
  PIDS+=($!)
  wait_port "$TUNNEL" "$2"
}
# The client's way in: the owner while it lives, then the other node
# (without delays of its own: no Nagle).
python3 -c '
import socket, sys, threading
port, targets = int(sys.argv[1]), [(h, int(p)) for h, p in (t.split(":") for t in sys.argv[2:])]
def pipe(a, b):
    try:
        while (d := a.recv(65536)): b.sendall(d)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
def serve(a):
    for t in targets:
        try: b = socket.create_connection(t)
        except OSError: continue
        for s in (a, b): s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=pipe, args=(a, b), daemon=True).start(); pipe(b, a); return
    a.close()
l = socket.create_server(("127.0.0.1", port))
while True: threading.Thread(target=serve, args=(l.accept()[0],), daemon=True).start()
' "$RELAY" "127.0.0.1:$TUNNEL" "127.0.0.2:$TUNNEL" &
PIDS+=($!)

# up REP: both nodes and the client, with names and node addresses of the
# repetition's own: the last one's are still held, for the grace.
up() {
  SUB=ab$1 NODE=$(free_port) REMOTE=$(free_port) IDLE_REMOTE=$(free_port)
  node_up owner 127.0.0.1 && node_up other 127.0.0.2 || return 1
  cat >"$RUN/tunnels.yml" <<YAML
tunnels:
  web: {subdomain: $SUB, proto: {http: 127.0.0.1:$HTTP_LOCAL}}
  raw: {remote_port: $REMOTE, proto: {tcp: 127.0.0.1:$TCP_LOCAL}}
  idle: {remote_port: $IDLE_REMOTE, proto: {tcp: 127.0.0.1:$HOLD_LOCAL}}
YAML
  "$BIN/holvo" -log=stdout -inspectaddr=disabled -serveraddr 127.0.0.1:$RELAY -config="$RUN/tunnels.yml" \
    start-all >"$RUN/holvo.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=($!)
  for _ in $(seq 200); do
    [ "$(grep -c "Tunnel established" "$RUN/holvo.log")" -ge 3 ] && break
    sleep 0.05
  done
  # Both nodes serve the tunnel (the other one once it listens on the tcp
  # port), and one visitor of each goes first, so that no measurement
  # waits for a spare proxy connection or link.
  for host in 127.0.0.1 127.0.0.2; do
    for _ in $(seq 100); do
      curl -s -H "Host: $SUB.localhost:$HTTP" "http://$host:$HTTP/" | grep -q hi && wait_port "$REMOTE" "$host" && break
      sleep 0.05
    done
  done
}

down() {
  kill "${NODE_PID[owner]}" "${NODE_PID[other]}" "$CLIENT_PID" 2>/dev/null
  wait "${NODE_PID[owner]}" "${NODE_PID[other]}" "$CLIENT_PID" 2>/dev/null
}

firstbyte() { # HOST
  local urls=()
  for _ in $(seq "$N"); do urls+=(-o /dev/null "http://$1:$HTTP/"); done
  curl -s -H "Host: $SUB.localhost:$HTTP" -H "Connection: close" -w '%{time_starttransfer}\n' "${urls[@]}" |
    sort -n | awk '{ v[NR] = $1 } END { printf "p50 %.3f ms  p99 %.3f ms", v[int(NR * 0.5)] * 1000, v[int(NR * 0.99)] * 1000 }'
}

tcp() { # HOST
  local start end
  start=$(date +%s.%N)
  timeout 120 bash -c 'exec 3<>"/dev/tcp/$1/$2"; cat <&3 >/dev/null' _ "$1" "$REMOTE"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v m="$SIZE" 'BEGIN { printf "%.0f MB/s", m * 1.048576 / (e - s) }'
}

failover() {
  local start end
  start=$(date +%s.%N)
  kill -9 "${NODE_PID[owner]}"
  for _ in $(seq 3000); do
    curl -s --max-time 1 -H "Host: $SUB.localhost:$HTTP" "http://127.0.0.2:$HTTP/" | grep -q hi && break
    sleep 0.01
  done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f s", e - s }'
}

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# idle_clients: CLIENTS more holvo on the owner, each with one http tunnel.
idle_clients() {
  local before after pids=() i
  before=$(rss "${NODE_PID[owner]}")
  for i in $(seq "$CLIENTS"); do
    mkdir -p "$RUN/idle$i"
    printf 'tunnels:\n  w: {subdomain: idle%s%s, proto: {http: 127.0.0.1:%s}}\n' "$SUB" "$i" "$HTTP_LOCAL" \
      >"$RUN/idle$i/tunnels.yml"
    HOME="$RUN/idle$i" "$BIN/holvo" -log=stdout -inspectaddr=disabled -serveraddr 127.0.0.1:$TUNNEL \
      -config="$RUN/idle$i/tunnels.yml" start-all >"$RUN/idle$i/holvo.log" 2>&1 &
    pids+=($!)
  done
  for _ in $(seq 600); do
    [ "$(cat "$RUN"/idle*/holvo.log | grep -c "Tunnel established")" -ge "$CLIENTS" ] && break
    sleep 0.05
  done
  sleep 1
  after=$(rss "${NODE_PID[owner]}")
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  awk -v n="$CLIENTS" -v a="$before" -v b="$after" \
    'BEGIN { printf "%d idle clients: owner %d -> %d KiB (%.1f KiB/client)", n, a, b, (b - a) / n }'
}

# idle_visitors HOST: CONNS visitors held open through the tcp tunnel on HOST.
idle_visitors() {
  local o1 o2 f1 f2 held
  wait_port "$IDLE_REMOTE" "$1"
  rm -f "$RUN/hold.status.ready"
  o1=$(rss "${NODE_PID[owner]}") f1=$(rss "${NODE_PID[other]}")
  HOLD_HOST=$1 timeout 120 python3 "$BENCH_DIR/hold.py" client "$IDLE_REMOTE" "$CONNS" 4 "$RUN/hold.status" \
    >"$RUN/hold-client.log" 2>&1 &
  local client=$!
  for _ in $(seq 1500); do [ -f "$RUN/hold.status.ready" ] && break; sleep 0.05; done
  sleep 1
  o2=$(rss "${NODE_PID[owner]}") f2=$(rss "${NODE_PID[other]}")
  wait "$client"
  held=$(grep -o "holds [0-9]*" "$RUN/hold-client.log")
  awk -v n="$CONNS" -v held="$held" -v o1="$o1" -v o2="$o2" -v f1="$f1" -v f2="$f2" 'BEGIN {
    printf "%d idle visitors (service %s): owner %.1f KiB/conn, other node %.1f KiB/conn", n, held,
      (o2 - o1) / n, (f2 - f1) / n }'
}

for rep in $(seq "$REPS"); do
  up "$rep" || { echo "the cluster did not come up"; exit 1; }
  echo "rep $rep first byte: owner $(firstbyte 127.0.0.1); forwarded $(firstbyte 127.0.0.2)"
  echo "rep $rep tcp 1 stream: owner $(tcp 127.0.0.1); forwarded $(tcp 127.0.0.2)"
  if [ "$rep" = 1 ]; then
    echo "rep $rep memory: $(idle_clients)"
    echo "rep $rep memory at the owner: $(idle_visitors 127.0.0.1)"
    for _ in $(seq 200); do [ "$(cat "$RUN/hold.status")" = 0 ] && break; sleep 0.05; done
    echo "rep $rep memory forwarded: $(idle_visitors 127.0.0.2)"
  fi
  echo "rep $rep failover: served again through the other node $(failover) after the owner's kill"
  grep -h "Waiting .* before reconnecting" "$RUN/holvo.log" | tail -1 | sed "s/^/rep $rep   holvo: /"
  down
done

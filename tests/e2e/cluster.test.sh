# Three holvod nodes on loopback (127.0.0.1, .2 and .3, the same ports on
# each) sharing one real etcd. A client attached to node A serves
# visitors of nodes B and C (http, https, tcp; 1 MiB each way, by hash);
# node A is killed and the client, which dials a relay that tries A and
# then B (as a client does the addresses of one name), moves to B with its
# URLs (a random port too), and C serves its visitors again; a second client cannot take the
# same name on C; with etcd stopped the tunnels held go on working and a
# new one is refused with the directory's message.
source "$(dirname "$0")/lib/holvod.sh"
source "$(dirname "$0")/lib/etcd.sh"

SIZE=$((1024 * 1024))
start_etcd

# The cluster's CA and one node certificate for the three addresses, for
# both ends of every link.
certs="$E2E_TMP/cluster"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=holvod cluster CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$certs/ca.key" -out "$certs/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=holvod node" \
  -keyout "$certs/node.key" -out "$certs/node.csr" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3" >"$certs/node.ext"
openssl x509 -req -in "$certs/node.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
  -extfile "$certs/node.ext" -out "$certs/node.crt" 2>/dev/null

TUNNEL_PORT=$(free_port)
HTTP_PORT=$(free_port)
HTTPS_PORT=$(free_port)
NODE_PORT=$(free_port)
declare -A NODE_PID
# start_node NAME HOST
start_node() {
  "$HOLVOD_BIN" -tunnelAddr "$2:$TUNNEL_PORT" -httpAddr "$2:$HTTP_PORT" -httpsAddr "$2:$HTTPS_PORT" \
    -domain localhost -log-level=DEBUG -cluster "$ETCD_ENDPOINT" -nodeAddr "$2:$NODE_PORT" \
    -clusterCrt "$certs/node.crt" -clusterKey "$certs/node.key" -clusterCA "$certs/ca.crt" \
    >"$OUT/node-$1.log" 2>&1 &
  NODE_PID[$1]=$!
  E2E_PIDS+=($!)
}

# A node says it listens once it serves, which in a cluster is once it has
# joined: a node that cannot reach etcd says why and ends, and never that
# it listens.
ETCD_ENDPOINT_SAVED=$ETCD_ENDPOINT
ETCD_ENDPOINT="http://127.0.0.1:$(free_port)"
start_node lost 127.0.0.1
status=0
wait "${NODE_PID[lost]}" || status=$?
((status != 0)) || fail "a node that could not join the cluster went on"
log_has "$OUT/node-lost.log" "joining the cluster" || fail "no reason given: $(tail -5 "$OUT/node-lost.log")"
if log_has "$OUT/node-lost.log" "listening: tunnels on"; then fail "a node that never joined said it listens"; fi
ETCD_ENDPOINT=$ETCD_ENDPOINT_SAVED

start_node a 127.0.0.1
start_node b 127.0.0.2
start_node c 127.0.0.3
for n in a b c; do
  wait_log 20 "$OUT/node-$n.log" "listening: tunnels on"
  joined=$(grep -n "Joined the cluster" "$OUT/node-$n.log" | head -1 | cut -d: -f1)
  listening=$(grep -n "listening: tunnels on" "$OUT/node-$n.log" | head -1 | cut -d: -f1)
  [ -n "$joined" ] && ((joined < listening)) || fail "node $n said it listens before it joined the cluster"
done

# start_failover_relay PORT HOST:PORT...: a tcp relay from 127.0.0.1:PORT
# to the first target that takes the connection, as a client tries the
# addresses of one name in turn. holvo dials it as 127.0.0.1, which the
# nodes' (development) certificate is made for.
start_failover_relay() {
  node -e '
    const net = require("net"), [port, ...targets] = process.argv.slice(1);
    net.createServer((a) => {
      a.pause();
      const attempt = (i) => {
        if (i >= targets.length) return a.destroy();
        const [host, targetPort] = targets[i].split(":");
        const b = net.connect(+targetPort, host);
        b.once("error", () => attempt(i + 1));
        b.once("connect", () => {
          b.removeAllListeners("error");
          a.pipe(b); b.pipe(a); a.resume();
          a.on("error", () => b.destroy()); b.on("error", () => a.destroy());
          a.on("close", () => b.destroy()); b.on("close", () => a.destroy());
        });
      };
      attempt(0);
    }).listen(+port, "127.0.0.1");' "$@" &
  E2E_PIDS+=($!)
  wait_for 10 port_open "$1" || fail "relay did not start"
}
# The client's way in: A while it lives, then B.
RELAY_PORT=$(free_port)
start_failover_relay "$RELAY_PORT" "127.0.0.1:$TUNNEL_PORT" "127.0.0.2:$TUNNEL_PORT"
TO_B=$(free_port)
start_failover_relay "$TO_B" "127.0.0.2:$TUNNEL_PORT"
TO_C=$(free_port)
start_failover_relay "$TO_C" "127.0.0.3:$TUNNEL_PORT"

# Local services: http answers GET with the 1 MiB answer and POST with the
# SHA-256 of its body; tcp takes 1 MiB and answers with 1 MiB.
head -c "$SIZE" /dev/urandom >"$E2E_TMP/upload"
WEB_PORT=$(free_port)
TCP_LOCAL_PORT=$(free_port)
start_file_service "$TCP_LOCAL_PORT" "$SIZE"
node -e '
  const fs = require("fs"), crypto = require("crypto"), [port, file] = process.argv.slice(1);
  require("http").createServer((q, r) => {
    if (q.method !== "POST") return r.end(fs.readFileSync(file));
    const hash = crypto.createHash("sha256");
    q.on("data", (d) => hash.update(d));
    q.on("end", () => r.end(hash.digest("hex")));
  }).listen(+port, "127.0.0.1");' "$WEB_PORT" "$E2E_TMP/answer" &
E2E_PIDS+=($!)
wait_for 10 port_open "$WEB_PORT" || fail "web service did not start"

REMOTE_PORT=$(free_port)
cat >"$E2E_TMP/tunnels.yml" <<YAML
tunnels:
  web:
    subdomain: demo
    proto:
      http: 127.0.0.1:$WEB_PORT
      https: 127.0.0.1:$WEB_PORT
  raw:
    remote_port: $REMOTE_PORT
    proto:
      tcp: 127.0.0.1:$TCP_LOCAL_PORT
  anyport:
    proto:
      tcp: 127.0.0.1:$TCP_LOCAL_PORT
YAML
"$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$RELAY_PORT" \
  -config="$E2E_TMP/tunnels.yml" start-all >"$OUT/client.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 has_urls "$OUT/client.log" 4 || fail "four tunnels expected: $(cat "$OUT/client.log")"
urls_on_a=$(tunnel_urls "$OUT/client.log")
log_has "$OUT/node-a.log" "Tunnel http://demo.localhost:$HTTP_PORT established" || fail "the client is not on A"

answer_hash=$(sha256sum <"$E2E_TMP/answer" | cut -d' ' -f1)
upload_hash=$(sha256sum <"$E2E_TMP/upload" | cut -d' ' -f1)
# visit HOST SCHEME PORT: 1 MiB down and 1 MiB up through that node.
visit() {
  local via=(-s --max-time 20 --connect-to "::$1:" --cacert "$CA") url="$2://demo.localhost:$3/"
  [ "$(curl "${via[@]}" "$url" | sha256sum | cut -d' ' -f1)" = "$answer_hash" ] || return 1
  [ "$(curl "${via[@]}" --data-binary @"$E2E_TMP/upload" "$url")" = "$upload_hash" ] || return 1
}
# exchange HOST: 1 MiB each way through the tcp tunnel's port on that node.
exchange() {
  rm -f "$E2E_TMP/received" "$E2E_TMP/download"
  timeout 30 bash -c '
    exec 3<>"/dev/tcp/$1/$2"
    cat "$3/upload" >&3 &
    head -c "$4" <&3 >"$3/download"
    wait' _ "$1" "$REMOTE_PORT" "$E2E_TMP" "$SIZE" || return 1
  [ "$(stat -c %s "$E2E_TMP/download")" = "$SIZE" ] || return 1
  wait_for 10 test -s "$E2E_TMP/received" || return 1
  [ "$(sha256sum <"$E2E_TMP/received")" = "$(sha256sum <"$E2E_TMP/upload")" ] || return 1
  [ "$(sha256sum <"$E2E_TMP/download")" = "$(sha256sum <"$E2E_TMP/answer")" ] || return 1
}
for host in 127.0.0.2 127.0.0.3; do
  wait_for 10 visit "$host" http "$HTTP_PORT" || fail "http through $host"
  visit "$host" https "$HTTPS_PORT" || fail "https through $host"
  wait_for 10 exchange "$host" || fail "tcp through $host"
done
log_has "$OUT/node-b.log" "Could not forward" && fail "B failed to forward: $(grep 'Could not forward' "$OUT/node-b.log")"

# A second client cannot take the name on C while the first holds it.
"$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$TO_C" -subdomain=demo \
  "$WEB_PORT" >"$OUT/rival.log" 2>&1 &
E2E_PIDS+=($!)
wait_log 20 "$OUT/rival.log" "Server failed to allocate tunnel: The tunnel http://demo.localhost:$HTTP_PORT is already registered."

# Node A dies; the client comes back through B with the same URLs.
kill -9 "${NODE_PID[a]}"
killed_at=$SECONDS
wait_for 60 log_has "$OUT/node-b.log" "returns from another node" || fail "the client did not move to B: $(tail "$OUT/client.log")"
# Every URL comes back, the port picked at random for it as well as those
# it asked for by name.
established_again() { [ "$(grep -c "Tunnel established at" "$OUT/client.log")" -ge 8 ]; }
wait_for 30 established_again || fail "the client did not get its four tunnels back: $(tail "$OUT/client.log")"
[ "$(tunnel_urls "$OUT/client.log")" = "$urls_on_a" ] ||
  fail "the client's URLs changed with the move: $(printf '%s\n' "$urls_on_a" | tr '\n' ' ') -> $(tunnel_urls "$OUT/client.log" | tr '\n' ' ')"
wait_for 60 visit 127.0.0.3 http "$HTTP_PORT" || fail "C does not serve the client after A died"
echo "served again through C $((SECONDS - killed_at)) s after A died"
visit 127.0.0.3 https "$HTTPS_PORT" || fail "https through C after A died"
wait_for 10 exchange 127.0.0.3 || fail "tcp through C after A died"

# etcd goes away: what is held is served, a new tunnel is refused.
stop_etcd
visit 127.0.0.3 http "$HTTP_PORT" || fail "http through C without etcd"
exchange 127.0.0.2 || fail "tcp through B without etcd"
"$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$TO_B" -subdomain=late \
  "$WEB_PORT" >"$OUT/late.log" 2>&1 &
E2E_PIDS+=($!)
wait_log 30 "$OUT/late.log" "Server failed to allocate tunnel: the cluster's directory is unreachable: no new tunnels for now"
echo "ok"

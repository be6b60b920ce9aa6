# Certificates without a restart, the whole loop on loopback: pebble (an
# ACME test CA) issues certificate 1 for holvo.test and *.holvo.test through
# DNS challenges that pebble-challtestsrv answers; holvod serves it; certbot
# renews, its deploy hook (packaging/certbot-deploy-hook) copies the new
# files and sends SIGHUP; a new https visitor sees certificate 2 while one
# that was open before goes on with certificate 1. A broken new file then
# keeps certificate 2 and the log says why.
source "$(dirname "$0")/lib/holvod.sh"

for tool in pebble pebble-challtestsrv certbot; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
HOOK=$HOLVO_SOURCE_DIR/packaging/certbot-deploy-hook
ACME_PORT=$(free_port)
ACME_ADMIN_PORT=$(free_port)
DNS_PORT=$(free_port)
DNS_ADMIN_PORT=$(free_port)

# pebble's own https endpoint, trusted by certbot (through requests).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$E2E_TMP/acme.key" -out "$E2E_TMP/acme.crt" 2>/dev/null
export REQUESTS_CA_BUNDLE=$E2E_TMP/acme.crt
cat >"$E2E_TMP/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:$ACME_PORT", "managementListenAddress": "127.0.0.1:$ACME_ADMIN_PORT",
  "certificate": "$E2E_TMP/acme.crt", "privateKey": "$E2E_TMP/acme.key",
  "httpPort": $(free_port), "tlsPort": $(free_port), "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
pebble-challtestsrv -dns01 "127.0.0.1:$DNS_PORT" -management "127.0.0.1:$DNS_ADMIN_PORT" \
  -http01 "" -https01 "" -tlsalpn01 "" >"$OUT/challtestsrv.log" 2>&1 &
E2E_PIDS+=($!)
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$E2E_TMP/pebble.json" -dnsserver "127.0.0.1:$DNS_PORT" \
  >"$OUT/pebble.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 20 port_open "$ACME_PORT" || fail "pebble did not start: $(cat "$OUT/pebble.log")"
wait_for 20 port_open "$DNS_ADMIN_PORT" || fail "challtestsrv did not start: $(cat "$OUT/challtestsrv.log")"

# The DNS challenge: what a DNS provider's certbot plugin does, against
# challtestsrv's records.
cat >"$E2E_TMP/dns-hook" <<HOOK
#!/bin/sh
curl -sf -X POST -d "{\"host\":\"_acme-challenge.\$CERTBOT_DOMAIN.\",\"value\":\"\$CERTBOT_VALIDATION\"}" \
  http://127.0.0.1:$DNS_ADMIN_PORT/set-txt
HOOK
chmod +x "$E2E_TMP/dns-hook"
export HOLVOD_CERT_DIR=$E2E_TMP/tls HOLVOD_GROUP=$(id -gn)
CERTBOT=(certbot --non-interactive --agree-tos --register-unsafely-without-email
  --server "https://127.0.0.1:$ACME_PORT/dir" --config-dir "$E2E_TMP/letsencrypt"
  --work-dir "$E2E_TMP/certbot-work" --logs-dir "$E2E_TMP/certbot-logs")
HOLVOD_RELOAD=true "${CERTBOT[@]}" certonly --cert-name holvod --manual --preferred-challenges dns \
  --manual-auth-hook "$E2E_TMP/dns-hook" --deploy-hook "$HOOK" \
  -d holvo.test -d '*.holvo.test' -d localhost >"$OUT/certbot-issue.log" 2>&1 ||
  fail "certbot could not get certificate 1: $(tail -20 "$OUT/certbot-issue.log")"
[ -s "$HOLVOD_CERT_DIR/fullchain.pem" ] || fail "the deploy hook copied no certificate"
curl -sf --cacert "$E2E_TMP/acme.crt" "https://127.0.0.1:$ACME_ADMIN_PORT/roots/0" >"$E2E_TMP/root.pem" ||
  fail "no root from pebble"

fingerprint() { openssl x509 -noout -fingerprint -sha256 | sed 's/.*=//'; }
CERT1=$(fingerprint <"$HOLVOD_CERT_DIR/fullchain.pem")

start_holvod -domain holvo.test -tlsCrt "$HOLVOD_CERT_DIR/fullchain.pem" -tlsKey "$HOLVOD_CERT_DIR/privkey.pem"
HOLVOD_PID=${E2E_PIDS[-1]}

# A local service that keeps idle connections open, so that the open
# visitor below stays open across the renewal.
LOCAL_PORT=$(free_port)
node -e '
  const s = require("http").createServer((q, r) => r.end("hello " + q.url));
  s.keepAliveTimeout = 0;
  s.listen(+process.argv[1], "127.0.0.1");' "$LOCAL_PORT" &
E2E_PIDS+=($!)
wait_for 10 port_open "$LOCAL_PORT" || fail "local service did not start"

# holvo checks holvod's certificate against pebble's root, for localhost.
printf 'trust_host_root_certs: true\n' >"$E2E_TMP/holvo.yml"
SSL_CERT_FILE=$E2E_TMP/root.pem start_holvo web -serveraddr "localhost:$TUNNEL_PORT" -config "$E2E_TMP/holvo.yml" \
  -subdomain=demo "$LOCAL_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at https://demo.holvo.test:$HTTPS_PORT"

# visit: one https request by a fresh visitor, checked against pebble's
# root; prints the certificate's fingerprint.
visit() {
  tcurl -f --cacert "$E2E_TMP/root.pem" "https://demo.holvo.test:$HTTPS_PORT/$1" >"$E2E_TMP/body" ||
    fail "visitor $1 failed"
  [ "$(cat "$E2E_TMP/body")" = "hello /$1" ] || fail "visitor $1 got: $(cat "$E2E_TMP/body")"
  openssl s_client -connect "127.0.0.1:$HTTPS_PORT" -servername demo.holvo.test </dev/null 2>/dev/null | fingerprint
}
[ "$(visit first)" = "$CERT1" ] || fail "holvod does not serve certificate 1"

# The open visitor: one request now, another on the same connection on
# SIGUSR2.
node -e '
  const [port, ca, out] = process.argv.slice(1), fs = require("fs");
  const note = (line) => fs.appendFileSync(out, line + "\n");
  const ask = (path) => s.write("GET /" + path + " HTTP/1.1\r\nHost: demo.holvo.test\r\n\r\n");
  const s = require("tls").connect({ host: "127.0.0.1", port: +port, servername: "demo.holvo.test",
                                      ca: fs.readFileSync(ca) }, () => {
    note("certificate " + s.getPeerCertificate().fingerprint256);
    ask("before");
  });
  let got = "";
  s.on("data", (d) => {
    got += d;
    for (const path of ["before", "after"]) {
      if (got.includes("hello /" + path)) { note("answered " + path); got = ""; }
    }
    if (fs.readFileSync(out, "utf8").includes("answered after")) s.end();
  });
  s.on("error", (e) => note("error " + e.message));
  s.on("close", () => { note("closed"); process.exit(0); });
  process.on("SIGUSR2", () => ask("after"));' "$HTTPS_PORT" "$E2E_TMP/root.pem" "$E2E_TMP/open.out" &
OPEN_PID=$!
E2E_PIDS+=($OPEN_PID)
wait_log 20 "$E2E_TMP/open.out" "answered before"
log_has "$E2E_TMP/open.out" "certificate $CERT1" || fail "open visitor: $(cat "$E2E_TMP/open.out")"

# Renewal: certbot runs the deploy hook, which reloads holvod.
HOLVOD_RELOAD="kill -HUP $HOLVOD_PID" "${CERTBOT[@]}" renew --cert-name holvod --force-renewal \
  --no-random-sleep-on-renew >"$OUT/certbot-renew.log" 2>&1 ||
  fail "certbot could not renew: $(tail -20 "$OUT/certbot-renew.log")"
CERT2=$(fingerprint <"$HOLVOD_CERT_DIR/fullchain.pem")
[ "$CERT2" != "$CERT1" ] || fail "the renewal kept certificate 1"
wait_log 20 "$OUT/holvod.log" "Reloaded the certificate from $HOLVOD_CERT_DIR/fullchain.pem"
[ "$(visit second)" = "$CERT2" ] || fail "a new visitor does not get certificate 2"

kill -USR2 "$OPEN_PID"
wait_log 20 "$E2E_TMP/open.out" "closed"
log_has "$E2E_TMP/open.out" "answered after" || fail "the open visitor was cut: $(cat "$E2E_TMP/open.out")"

# A broken renewal keeps certificate 2.
echo "not a certificate" >"$HOLVOD_CERT_DIR/fullchain.pem"
kill -HUP "$HOLVOD_PID"
wait_log 20 "$OUT/holvod.log" "Kept the current certificate, the new one did not load: Failed to load certificate $HOLVOD_CERT_DIR/fullchain.pem"
[ "$(visit third)" = "$CERT2" ] || fail "a broken file replaced certificate 2"
kill -0 "$HOLVOD_PID" || fail "holvod ended"
echo "ok"

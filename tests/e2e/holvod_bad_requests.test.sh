# Malformed visitor requests on the http and the https front get an answer
# and leave holvod serving every other tunnel; an upload far above any
# parser default is tunnelled whole.
source "$(dirname "$0")/lib/holvod.sh"

start_holvod
HOLVOD_PID=${E2E_PIDS[-1]}
LOCAL_PORT=$(free_port)
# Answers every request with the length and SHA-256 of the body it received.
node -e '
  const crypto = require("crypto");
  require("http").createServer((q, r) => {
    const hash = crypto.createHash("sha256"); let n = 0;
    q.on("data", (d) => { hash.update(d); n += d.length; });
    q.on("end", () => r.end(n + " " + hash.digest("hex")));
  }).listen(+process.argv[1], "127.0.0.1");' "$LOCAL_PORT" &
E2E_PIDS+=($!)
wait_for 10 port_open "$LOCAL_PORT" || fail "local service did not start"

start_holvo web -subdomain=demo "$LOCAL_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at https://demo.localhost:$HTTPS_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at http://demo.localhost:$HTTP_PORT"

# raw_status SCHEME PORT BYTES: sends BYTES (\r, \n and \xNN escapes) on a fresh
# connection and prints the status code of the answer ("none" when the
# connection ended without one).
raw_status() {
  node -e '
    const [scheme, port, escaped] = process.argv.slice(1);
    const bytes = escaped.replace(/\\r/g, "\r").replace(/\\n/g, "\n")
      .replace(/\\x([0-9a-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
    const net = require("net"), tls = require("tls");
    const s = scheme === "https"
      ? tls.connect({ port: +port, host: "127.0.0.1", servername: "demo.localhost", rejectUnauthorized: false })
      : net.connect(+port, "127.0.0.1");
    let got = "";
    const done = () => { const m = /^HTTP\/1\.[01] (\d{3})/.exec(got); console.log(m ? m[1] : "none"); process.exit(0); };
    s.on(scheme === "https" ? "secureConnect" : "connect", () => s.write(Buffer.from(bytes, "binary")));
    s.on("data", (d) => { got += d.toString("latin1"); if (got.includes("\r\n")) done(); });
    s.on("end", done); s.on("error", done);
    setTimeout(done, 15000);' "$1" "$2" "$3"
}

cases=(
  'hello\r\n\r\n'
  'GET / HTTP/9.9\r\nHost: demo.localhost\r\n\r\n'
  'POST / HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: -1\r\n\r\n'
  'POST / HTTP/1.1\r\nHost: demo.localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab'
  'GET / HTTP/1.1\r\nHost: demo.localhost\r\nTransfer-Encoding: gzip, chunked, identity\r\n\r\n'
  'GET / HTTP/1.1\r\nHost demo.localhost\r\n\r\n'
  '\x00\x01\x02\x03\r\n\r\n'
)
for scheme in http https; do
  port=$HTTP_PORT
  [ $scheme = https ] && port=$HTTPS_PORT
  for bytes in "${cases[@]}"; do
    status=$(raw_status $scheme "$port" "$bytes")
    [ "$status" = 400 ] || fail "$scheme '$bytes': status $status, holvod: $(tail -5 "$OUT/holvod.log")"
    kill -0 "$HOLVOD_PID" 2>/dev/null || fail "holvod died on $scheme '$bytes': $(tail -5 "$OUT/holvod.log")"
  done
done

# The tunnel still serves, on both fronts.
body=$(tcurl "http://demo.localhost:$HTTP_PORT/")
[ "$body" = "0 $(printf '' | sha256sum | cut -d' ' -f1)" ] || fail "http after the bad requests: '$body'"

# A 3 MiB upload with a Content-Length reaches the service byte for byte.
head -c $((3 * 1024 * 1024)) /dev/urandom >"$E2E_TMP/upload"
want="$((3 * 1024 * 1024)) $(sha256sum "$E2E_TMP/upload" | cut -d' ' -f1)"
for url in "http://demo.localhost:$HTTP_PORT/up" "https://demo.localhost:$HTTPS_PORT/up"; do
  body=$(tcurl --cacert "$CA" -H 'Expect:' --data-binary @"$E2E_TMP/upload" "$url")
  [ "$body" = "$want" ] || fail "upload to $url: got '$body'"
done
kill -0 "$HOLVOD_PID" 2>/dev/null || fail "holvod died"
echo "ok"

# Helpers of the holvod end-to-end scripts, on top of common.sh: holvo
# clients against the holvod that start_holvod started, their logs, and
# small local services.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

: "${HOLVO_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}"
CA="$HOLVO_SOURCE_DIR/assets/client/tls/snakeoilca.crt"
# holvo reads $HOME/.holvo when it exists: give it an empty home.
export HOME="$E2E_TMP"

# start_holvo NAME ARGS...: holvo with its log on $OUT/NAME.log; sets
# HOLVO_PID. ARGS follow the server address (options, then the port).
start_holvo() {
  local name=$1
  shift
  "$HOLVO_BIN" -log=stdout -inspectaddr=disabled -serveraddr "127.0.0.1:$TUNNEL_PORT" "$@" >"$OUT/$name.log" 2>&1 &
  HOLVO_PID=$!
  E2E_PIDS+=($HOLVO_PID)
}

# log_has FILE TEXT: the file holds the text (fixed string).
log_has() { grep -qF -- "$2" "$1"; }

# wait_log SECONDS FILE TEXT
wait_log() { wait_for "$1" log_has "$2" "$3" || fail "no \"$3\" in $2 after $1 s: $(tail -20 "$2")"; }

# tunnel_urls FILE: the URLs that a holvo log reports as established.
tunnel_urls() { sed -n 's/.*Tunnel established at \([^ ]*\).*/\1/p' "$1" | sort -u; }

# has_urls FILE N: the log reports at least N distinct tunnels.
has_urls() { [ "$(tunnel_urls "$1" | wc -l)" -ge "$2" ]; }

# wait_exit SECONDS PID: waits for the process (a child of this shell) to
# end, at most SECONDS; sets EXIT_STATUS.
wait_exit() {
  local limit=$1 pid=$2 ended status=0
  sleep "$limit" &
  local watchdog=$!
  wait -n -p ended "$pid" "$watchdog" || status=$?
  [ "$ended" = "$pid" ] || fail "process $pid still running after $limit s"
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  EXIT_STATUS=$status
}

# curl with a bound, resolving every tunnel host to loopback.
tcurl() { curl -s --max-time 20 --connect-to '::127.0.0.1:' "$@"; }

# start_file_service PORT SIZE: a local tcp service that takes SIZE bytes,
# keeps them in $E2E_TMP/received, then answers with the SIZE bytes of
# $E2E_TMP/answer (made here, random).
start_file_service() {
  local port=$1 size=$2
  head -c "$size" /dev/urandom >"$E2E_TMP/answer"
  node -e '
    const fs = require("fs"), [port, size, dir] = process.argv.slice(1);
    require("net").createServer((s) => {
      const parts = []; let n = 0;
      s.on("data", (d) => {
        parts.push(d); n += d.length;
        if (n >= +size) { fs.writeFileSync(dir + "/received", Buffer.concat(parts)); s.end(fs.readFileSync(dir + "/answer")); }
      });
      s.on("error", () => {});
    }).listen(+port, "127.0.0.1");' "$port" "$size" "$E2E_TMP" &
  E2E_PIDS+=($!)
  wait_for 10 port_open "$port" || fail "file service did not start"
}

# start_relay PORT TARGET: a tcp relay from 127.0.0.1:PORT to
# 127.0.0.1:TARGET; sets RELAY_PID. `kill -USR1 $RELAY_PID` cuts every
# connection it carries (and it goes on accepting).
start_relay() {
  node -e '
    const net = require("net"), [port, target] = process.argv.slice(1), live = new Set();
    net.createServer((a) => {
      const b = net.connect(+target, "127.0.0.1");
      for (const [x, y] of [[a, b], [b, a]]) {
        live.add(x); x.pipe(y);
        x.on("error", () => y.destroy()); x.on("close", () => { live.delete(x); y.destroy(); });
      }
    }).listen(+port, "127.0.0.1");
    process.on("SIGUSR1", () => { for (const s of live) s.resetAndDestroy ? s.resetAndDestroy() : s.destroy(); });' "$1" "$2" &
  RELAY_PID=$!
  E2E_PIDS+=($RELAY_PID)
  wait_for 10 port_open "$1" || fail "relay did not start"
}

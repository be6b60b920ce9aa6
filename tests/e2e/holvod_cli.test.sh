# holvod's command line: usage, bad options (status 2) and a server that
# cannot start (status 1), each with a clear message.
source "$(dirname "$0")/lib/holvod.sh"

run() {
  STATUS=0
  timeout 20 "$HOLVOD_BIN" "$@" >"$E2E_TMP/out" 2>&1 || STATUS=$?
}
expect() {
  local status=$1 text=$2
  ((STATUS == status)) || fail "status $STATUS, not $status: $(cat "$E2E_TMP/out")"
  log_has "$E2E_TMP/out" "$text" || fail "no \"$text\" in: $(cat "$E2E_TMP/out")"
}

run -h
expect 0 "Usage: $HOLVOD_BIN [OPTIONS]"
log_has "$E2E_TMP/out" "-authtokens string" || fail "usage without the options"

run --tunnelAddr
expect 2 "flag needs an argument: -tunnelAddr"
run -nope
expect 2 "flag provided but not defined: -nope"
run extra
expect 2 "holvod takes no arguments"

BUSY=$(free_port)
node -e 'require("net").createServer().listen(+process.argv[1], "127.0.0.1")' "$BUSY" &
E2E_PIDS+=($!)
wait_for 10 port_open "$BUSY" || fail "could not occupy a port"
run -tunnelAddr "127.0.0.1:$BUSY" -httpAddr 127.0.0.1:0 -httpsAddr 127.0.0.1:0
expect 1 "holvod: listen tcp 127.0.0.1:$BUSY: Address already in use"
run -tunnelAddr 127.0.0.1 -httpAddr 127.0.0.1:0 -httpsAddr 127.0.0.1:0
expect 1 "holvod: address 127.0.0.1: missing port in address"
run -tunnelAddr 127.0.0.1:0 -httpAddr 127.0.0.1:0 -httpsAddr 127.0.0.1:0 -tlsCrt "$E2E_TMP/none.crt"
expect 1 "holvod: Failed to load certificate $E2E_TMP/none.crt: No such file or directory"
run -tunnelAddr 127.0.0.1:0 -httpAddr 127.0.0.1:0 -httpsAddr 127.0.0.1:0 \
  -tlsKey "$HOLVO_SOURCE_DIR/tests/e2e/holvod_cli.test.sh"
expect 1 "holvod: Failed to load key"

# A shell's soft limit of open files is raised to the hard one at start,
# and said so. A SIGTERM with connections open on the connection loops
# ends the server cleanly: those loops' threads are stopped and joined.
HARD=$(ulimit -Hn)
HTTP_PORT=$(free_port)
(
  ulimit -Sn 256
  exec "$HOLVOD_BIN" -tunnelAddr 127.0.0.1:0 -httpAddr "127.0.0.1:$HTTP_PORT" -httpsAddr "" \
    >"$OUT/limits.log" 2>&1
) &
SERVER=$!
E2E_PIDS+=($SERVER)
wait_for 10 port_open "$HTTP_PORT" || fail "holvod did not start: $(cat "$OUT/limits.log")"
# The log has a writer thread of its own: the line may follow the port.
wait_for 10 log_has "$OUT/limits.log" "Open files limit: $HARD (hard limit $HARD)" ||
  fail "no raised limit in the log: $(cat "$OUT/limits.log")"
exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT"
printf 'GET / HTTP/1.1\r\n' >&3  # a head still coming in
kill -TERM "$SERVER"
wait_exit 10 "$SERVER"
((EXIT_STATUS == 0)) || fail "holvod ended with status $EXIT_STATUS: $(tail "$OUT/limits.log")"
log_has "$OUT/limits.log" "Shutting down on signal 15" || fail "no shutdown line: $(tail "$OUT/limits.log")"
exec 3>&-

echo "ok"

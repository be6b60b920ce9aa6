# Without a terminal on standard input or output holvo says so in one line
# on standard error and runs on without the dashboard (here: until the
# server refuses it, which ends the program in order).
source "$(dirname "$0")/lib/common.sh"

start_holvod -authtokens right-token
LOCAL_PORT=$(free_port)
out=$E2E_TMP/out err=$E2E_TMP/err
: >"$E2E_TMP/none.yml"  # an empty configuration: nothing from the home directory
timeout 20 "$HOLVO_BIN" -config "$E2E_TMP/none.yml" -authtoken wrong -serveraddr "127.0.0.1:$TUNNEL_PORT" \
  -inspectaddr=disabled "$LOCAL_PORT" </dev/null >"$out" 2>"$err" && status=0 || status=$?

[ "$status" -eq 0 ] || fail "exit status $status; stderr: $(cat "$err")"
[ "$(wc -l <"$err")" -eq 1 ] || fail "expected one line on standard error, got: $(cat "$err")"
grep -q "running without the dashboard" "$err" || fail "no notice on standard error: $(cat "$err")"
grep -q "^Failed to authenticate to server: " "$out" || fail "no refusal message on standard output: $(cat "$out")"

# Started under a low soft limit on open files, holvo raises it to the hard
# limit before it opens any connection.
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -gt 256 ]; then
  (ulimit -Sn 256 && exec timeout 20 "$HOLVO_BIN" -config "$E2E_TMP/none.yml" -authtoken wrong \
    -serveraddr "127.0.0.1:$TUNNEL_PORT" -inspectaddr=disabled -log=stdout -log-level=DEBUG "$LOCAL_PORT" \
    </dev/null >"$out" 2>"$err") || fail "exit status $?; stderr: $(cat "$err")"
  grep -q "Open file limit: $hard\$" "$out" || fail "the open file limit was not raised to $hard: $(cat "$out")"
fi
echo "1 passed, 0 failed"

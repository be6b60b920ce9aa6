# The terminal dashboard driven in tmux against a real holvod: start-up,
# tunnel online, a request and its response in the list, a resize, and
# Ctrl+C restoring the terminal with exit status 0.
source "$(dirname "$0")/lib/common.sh"
command -v tmux >/dev/null || fail "tmux is not installed (scripts/install-deps installs it)"

start_holvod
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"

: >"$E2E_TMP/none.yml"  # an empty configuration: nothing from the home directory
SESSION="holvo-e2e-$$"
export TMUX_TMPDIR=$E2E_TMP
tmux -f /dev/null new-session -d -s "$SESSION" -x 100 -y 30 \
  "$HOLVO_BIN -config $E2E_TMP/none.yml -serveraddr 127.0.0.1:$TUNNEL_PORT -inspectaddr=disabled -subdomain=dash $LOCAL_PORT; echo \"EXIT=\$?\" > $E2E_TMP/status; sleep 30"
trap 'tmux kill-server 2>/dev/null || true; e2e_cleanup' EXIT

pane() { tmux capture-pane -p -t "$SESSION"; }
shows() { pane | grep -qF -- "$1"; }

wait_for 20 shows "Tunnel Status                 online" || { pane; fail "the tunnel did not come online"; }
pane >"$OUT/dashboard-online.txt"
shows "holvo" || fail "no name on row 0"
shows "(Ctrl+C to quit)" || fail "no quit hint"
shows "Forwarding                    http://dash.localhost:$HTTP_PORT -> 127.0.0.1:$LOCAL_PORT" || { pane; fail "no forwarding row"; }
shows "Web Interface                 http://disabled" || { pane; fail "no inspector row"; }
shows "# Conn                        0" || { pane; fail "no connection count"; }

body=$(curl -s --max-time 10 -H "Host: dash.localhost:$HTTP_PORT" "http://127.0.0.1:$HTTP_PORT/hello")
[ "$body" = "hello /hello" ] || fail "unexpected body through the tunnel: $body"

wait_for 10 shows "HTTP Requests" || { pane; fail "no request list"; }
wait_for 10 sh -c "tmux capture-pane -p -t $SESSION | grep -E '^GET /hello +200 OK'" || { pane; fail "request row without status"; }
wait_for 10 shows "# Conn                        1" || { pane; fail "connection count not updated"; }
pane >"$OUT/dashboard-request.txt"

tmux resize-window -t "$SESSION" -x 120 -y 40
wait_for 10 shows "Tunnel Status                 online" || fail "dashboard gone after resize"
pane >"$OUT/dashboard-resized.txt"

tmux send-keys -t "$SESSION" C-c
wait_for 15 test -s "$E2E_TMP/status" || { pane; fail "holvo did not exit on Ctrl+C"; }
grep -qx "EXIT=0" "$E2E_TMP/status" || fail "exit status: $(cat "$E2E_TMP/status")"
# The terminal is given back: the dashboard's rows are gone from the screen.
! shows "Tunnel Status" || { pane; fail "terminal not restored"; }
echo "1 passed, 0 failed"

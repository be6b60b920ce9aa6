# The terminal dashboard driven in tmux against a real holvod: start-up,
# tunnel online, a request and its response in the list, visitors' paths
# that carry terminal escape sequences, a shrink and a grow, and Ctrl+C
# restoring the terminal with exit status 0.
source "$(dirname "$0")/lib/common.sh"
command -v tmux >/dev/null || fail "tmux is not installed (scripts/install-deps installs it)"

start_holvod
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"

: >"$E2E_TMP/none.yml"  # an empty configuration: nothing from the home directory
SESSION="holvo-e2e-$$"
export TMUX_TMPDIR=$E2E_TMP
tmux -f /dev/null new-session -d -s "$SESSION" -x 100 -y 30 \
  "$HOLVO_BIN -config $E2E_TMP/none.yml -log $OUT/holvo.log -serveraddr 127.0.0.1:$TUNNEL_PORT -inspectaddr=disabled -subdomain=dash $LOCAL_PORT; echo \"EXIT=\$?\" > $E2E_TMP/status; sleep 30"
trap 'tmux kill-server 2>/dev/null || true; e2e_cleanup' EXIT
# Let programs in the pane set tmux's paste buffer, as many users do: a
# visitor's OSC 52 would then write it.
tmux set-option -g set-clipboard on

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

# Visitors' paths with escape sequences: a new window title, the clipboard
# (OSC 52 with "rm -rf ~"), a wiped screen and the cursor moved onto the
# status row. The list shows them inert and the terminal keeps its state.
title() { tmux display-message -p -t "$SESSION" '#{pane_title}'; }
title_before=$(title)
buffers_before=$(tmux list-buffers)
status_row() { pane | sed -n 3p; }
for path in '/%1b%5d2;PWNED%07' '/%1b%5d52;c;cm0gLXJmIH4=%07' '/%1b%5b2J%1b%5bH' '/%1b%5b3;1HHACKED' \
  '/%c2%9d2;PWNED%c2%9c' '/%7f%80%ff'; do
  curl -s -o /dev/null --max-time 10 -H "Host: dash.localhost:$HTTP_PORT" "http://127.0.0.1:$HTTP_PORT$path" ||
    fail "no answer through the tunnel for $path"
done
# The last path's row: DEL, a stray continuation byte and a byte that is
# never UTF-8.
wait_for 10 shows "GET /␡��" || { pane; fail "the hostile paths were not listed"; }
pane >"$OUT/dashboard-hostile.txt"
shows "GET /␛]2;PWNED␇" || { pane; fail "the title sequence is not shown inert"; }
shows "GET /␛[3;1HHACKED" || { pane; fail "the cursor sequence is not shown inert"; }
[ "$(title)" = "$title_before" ] || fail "a visitor retitled the pane: $(title)"
[ "$(tmux list-buffers)" = "$buffers_before" ] || fail "a visitor wrote the paste buffer: $(tmux show-buffer)"
[ "$(status_row)" = "Tunnel Status                 online" ] || { pane; fail "the status row was overwritten"; }
grep -q "^holvo " <<<"$(pane | sed -n 1p)" || { pane; fail "the screen was wiped"; }

# A shrink and a grow back: once holvo has redrawn after both, the
# dashboard shows whole rows again, not the ones cut at the narrow width.
forwarding="Forwarding                    http://dash.localhost:$HTTP_PORT -> 127.0.0.1:$LOCAL_PORT"
redraws() { [ "$(grep -c "Resize event, redrawing" "$OUT/holvo.log")" -ge "$1" ]; }
tmux resize-window -t "$SESSION" -x 40 -y 30
wait_for 10 redraws 1 || fail "no redraw after the shrink"
tmux resize-window -t "$SESSION" -x 120 -y 40
wait_for 10 redraws 2 || fail "no redraw after the grow"
wait_for 10 shows "$forwarding" || { pane; fail "the dashboard stayed cut at the narrow width"; }
shows "(Ctrl+C to quit)" || { pane; fail "no quit hint after the grow"; }
pane >"$OUT/dashboard-resized.txt"

tmux send-keys -t "$SESSION" C-c
wait_for 15 test -s "$E2E_TMP/status" || { pane; fail "holvo did not exit on Ctrl+C"; }
grep -qx "EXIT=0" "$E2E_TMP/status" || fail "exit status: $(cat "$E2E_TMP/status")"
# The terminal is given back: the dashboard's rows are gone from the screen.
! shows "Tunnel Status" || { pane; fail "terminal not restored"; }
echo "1 passed, 0 failed"

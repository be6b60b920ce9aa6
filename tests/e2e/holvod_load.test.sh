# 200 visitors at once through one tunnel of the real holvod and holvo:
# every one is served.
source "$(dirname "$0")/lib/holvod.sh"

VISITORS=200
start_holvod
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"
start_holvo load -subdomain=test "$LOCAL_PORT"
wait_log 20 "$OUT/load.log" "Tunnel established at http://test.localhost:$HTTP_PORT"

# One curl opens every connection at once.
targets=()
for i in $(seq "$VISITORS"); do targets+=(-o /dev/null "http://test.localhost:$HTTP_PORT/visitor/$i"); done
tcurl --no-progress-meter --max-time 60 --parallel --parallel-immediate --parallel-max "$VISITORS" \
  -w '%{http_code}\n' "${targets[@]}" >"$E2E_TMP/codes" || true
served=$(grep -c '^200$' "$E2E_TMP/codes" || true)
((served == VISITORS)) || fail "$served of $VISITORS visitors served: $(sort "$E2E_TMP/codes" | uniq -c)"

echo "ok"

# Bad certificates and configuration files stop holvod before it listens:
# one line that names the file and the problem, exit status 1.
source "$(dirname "$0")/lib/holvod.sh"

DEV=$HOLVO_SOURCE_DIR/assets/server/tls
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$E2E_TMP/other.key" 2>/dev/null
printf 'domain: example.com\ntlscrt: /etc/holvod/site.crt\n' >"$E2E_TMP/typo.conf"
printf 'httpsAddr: "127.0.0.1:https"\n' >"$E2E_TMP/value.conf"
mkdir "$E2E_TMP/folder.crt"

PORT=$(free_port)
ADDRS=(-tunnelAddr "127.0.0.1:$PORT" -httpAddr 127.0.0.1:0 -httpsAddr 127.0.0.1:0)
check() {
  local expected=$1
  shift
  local status=0
  timeout 20 "$HOLVOD_BIN" "${ADDRS[@]}" "$@" >"$E2E_TMP/out" 2>&1 || status=$?
  ((status == 1)) || fail "$*: status $status: $(cat "$E2E_TMP/out")"
  [ "$(wc -l <"$E2E_TMP/out")" = 1 ] || fail "$*: not one line: $(cat "$E2E_TMP/out")"
  [ "$(cat "$E2E_TMP/out")" = "$expected" ] || fail "$*: got '$(cat "$E2E_TMP/out")', not '$expected'"
}

check "holvod: Failed to load certificate $E2E_TMP/none.crt: No such file or directory" \
  -tlsCrt "$E2E_TMP/none.crt" -tlsKey "$DEV/dev.key"
check "holvod: Failed to load certificate $E2E_TMP/folder.crt: Is a directory" \
  -tlsCrt "$E2E_TMP/folder.crt" -tlsKey "$DEV/dev.key"
check "holvod: Failed to load key $E2E_TMP/other.key: key values mismatch" \
  -tlsCrt "$DEV/dev.crt" -tlsKey "$E2E_TMP/other.key"
check "holvod: $E2E_TMP/typo.conf:2: unknown key \"tlscrt\"" -config "$E2E_TMP/typo.conf"
check "holvod: $E2E_TMP/value.conf:1: httpsAddr: address 127.0.0.1:https: invalid port \"https\"" \
  -config "$E2E_TMP/value.conf"
check "holvod: Failed to read the configuration file: open $E2E_TMP/none.conf: no such file or directory" \
  -config "$E2E_TMP/none.conf"
echo "ok"

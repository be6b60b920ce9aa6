# The Debian packages, unpacked into a throw-away root with dpkg -x: their
# control data, files, maintainer scripts and unit; the installed holvod,
# started with the packaged configuration file, serves the installed holvo.
# Packages come from $HOLVO_PACKAGE_DIR (scripts/package sets it) or are
# made here from this build tree with cpack.
source "$(dirname "$0")/lib/holvod.sh"

PKG=${HOLVO_PACKAGE_DIR:-}
if [ -z "$PKG" ]; then
  PKG=$E2E_TMP/packages
  cpack --config "$HOLVO_BINARY_DIR/CPackConfig.cmake" -B "$PKG" >"$OUT/cpack.log" 2>&1 ||
    fail "cpack: $(tail -20 "$OUT/cpack.log")"
fi
CLIENT_DEB=$(ls "$PKG"/holvo_*.deb)
SERVER_DEB=$(ls "$PKG"/holvod_*.deb)
ARCH=$(dpkg --print-architecture)

# ---- control data: names, architecture, shared-library dependencies
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$CLIENT_DEB" Package)" = holvo ] || fail "client package: $(field "$CLIENT_DEB" Package)"
[ "$(field "$SERVER_DEB" Package)" = holvod ] || fail "server package: $(field "$SERVER_DEB" Package)"
for deb in "$CLIENT_DEB" "$SERVER_DEB"; do
  [ "$(field "$deb" Architecture)" = "$ARCH" ] || fail "$deb: architecture $(field "$deb" Architecture)"
  for dep in libc6 libssl3 libstdc++6 libyaml-cpp; do
    grep -q "$dep" <<<"$(field "$deb" Depends)" || fail "$deb does not depend on $dep: $(field "$deb" Depends)"
  done
  grep -q holvo <<<"$(field "$deb" Description)" || fail "$deb without a description"
done
grep -q libtermbox <<<"$(field "$CLIENT_DEB" Depends)" || fail "holvo does not depend on termbox"
grep -q adduser <<<"$(field "$SERVER_DEB" Depends)" || fail "holvod does not depend on adduser (postinst uses it)"

# ---- files
contents() { dpkg-deb -c "$1" | awk '{print $NF}' | sed 's#^\./#/#' | grep -v '/$' | sort; }
[ "$(contents "$CLIENT_DEB")" = "$(printf '%s\n' /usr/bin/holvo /usr/share/man/man1/holvo.1.gz)" ] ||
  fail "holvo's files: $(contents "$CLIENT_DEB")"
expected=(/etc/holvod/holvod.conf /lib/systemd/system/holvod.service /usr/bin/holvod
  /usr/share/holvod/certbot-deploy-hook /usr/share/man/man1/holvod.1.gz)
[ "$(contents "$SERVER_DEB")" = "$(printf '%s\n' "${expected[@]}")" ] ||
  fail "holvod's files: $(contents "$SERVER_DEB")"

CONTROL=$E2E_TMP/control
dpkg-deb -e "$SERVER_DEB" "$CONTROL"
[ "$(cat "$CONTROL/conffiles")" = /etc/holvod/holvod.conf ] || fail "conffiles: $(cat "$CONTROL/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$CONTROL/$script" ] || fail "$script is not executable"
  sh -n "$CONTROL/$script" || fail "$script is not valid sh"
done

ROOT=$E2E_TMP/root
dpkg -x "$CLIENT_DEB" "$ROOT"
dpkg -x "$SERVER_DEB" "$ROOT"

# ---- postinst, with the commands it runs stubbed: it makes the system
# user only when it is missing, and the certificate folder for the hook.
STUBS=$E2E_TMP/stubs
mkdir -p "$STUBS"
for cmd in adduser install systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$cmd" "$E2E_TMP" >"$STUBS/$cmd"
done
printf '#!/bin/sh\nexit "$GETENT_STATUS"\n' >"$STUBS/getent"
chmod +x "$STUBS"/*
GETENT_STATUS=2 PATH="$STUBS:$PATH" sh "$CONTROL/postinst" configure || fail "postinst configure failed"
log_has "$E2E_TMP/calls" "adduser --system --group" || fail "postinst made no system user: $(cat "$E2E_TMP/calls")"
log_has "$E2E_TMP/calls" "install -d -m 0750 -o root -g holvod /etc/holvod/tls" ||
  fail "postinst made no certificate folder: $(cat "$E2E_TMP/calls")"
rm "$E2E_TMP/calls"
GETENT_STATUS=0 PATH="$STUBS:$PATH" sh "$CONTROL/postinst" configure 3.0 || fail "postinst upgrade failed"
if log_has "$E2E_TMP/calls" adduser; then fail "postinst made the user again"; fi

# ---- the unit: no unknown or malformed settings (its programs pointed at
# ones that exist here), and the service's own hardening.
UNIT=$ROOT/lib/systemd/system/holvod.service
sed -e "s#/usr/bin/holvod#$ROOT/usr/bin/holvod#" -e "s#/bin/kill#/bin/sh#" "$UNIT" >"$E2E_TMP/holvod.service"
verify=$(systemd-analyze verify --man=no "$E2E_TMP/holvod.service" 2>&1) || fail "systemd-analyze: $verify"
[ -z "$verify" ] || fail "systemd-analyze: $verify"
for setting in "User=holvod" "ProtectSystem=strict" "NoNewPrivileges=yes" "Restart=on-failure" \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE" "ExecStart=/usr/bin/holvod -config /etc/holvod/holvod.conf"; do
  grep -qxF "$setting" "$UNIT" || fail "the unit lacks $setting"
done

# ---- manual pages from the usage texts
for name in holvo holvod; do
  page=$(MANWIDTH=100 man -l "$ROOT/usr/share/man/man1/$name.1.gz" 2>&1) || fail "man $name: $page"
  grep -q -- "-log-level" <<<"$page" || fail "man $name without the options: $page"
done

# ---- nothing of the build machine in the programs: their usage texts
# name no path of it (holvod's default certificate is built in) and, for
# release builds, neither does any string in them.
unset HOLVOD_TLS_DIR
for name in holvo holvod; do
  "$ROOT/usr/bin/$name" -h >"$E2E_TMP/$name.help" 2>&1 || true
  if log_has "$E2E_TMP/$name.help" "$HOLVO_SOURCE_DIR"; then fail "$name -h names the source tree"; fi
done
if grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$HOLVO_BINARY_DIR/CMakeCache.txt" 2>/dev/null; then
  for name in holvo holvod; do
    found=$(strings -a "$ROOT/usr/bin/$name" | grep -F -e "$HOLVO_SOURCE_DIR" -e "$HOLVO_BINARY_DIR" | head -3 || true)
    [ -z "$found" ] || fail "$name holds paths of the build machine: $found"
  done
else
  echo "not a release build: the binaries' strings are not checked"
fi

# ---- the installed holvod, with the packaged settings (its ports given on
# the command line, which wins), serves the installed holvo over http and,
# with the built-in development certificate, over https.
HOLVOD_BIN=$ROOT/usr/bin/holvod
HOLVO_BIN=$ROOT/usr/bin/holvo
start_holvod -config "$ROOT/etc/holvod/holvod.conf"
LOCAL_PORT=$(free_port)
start_hello_service "$LOCAL_PORT"
start_holvo web -subdomain=demo "$LOCAL_PORT"
wait_log 20 "$OUT/web.log" "Tunnel established at http://demo.localhost:$HTTP_PORT"
body=$(tcurl "http://demo.localhost:$HTTP_PORT/installed")
[ "$body" = "hello /installed" ] || fail "http: got '$body'"
body=$(tcurl --cacert "$CA" "https://demo.localhost:$HTTPS_PORT/secure")
[ "$body" = "hello /secure" ] || fail "https: got '$body'"

# ---- cmake --install under a prefix: the programs and their pages, none
# of the system-wide service files.
cmake --install "$HOLVO_BINARY_DIR" --prefix "$E2E_TMP/prefix" >"$OUT/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$OUT/install.log")"
installed=$(cd "$E2E_TMP/prefix" && find . -type f | sort)
[ "$installed" = "$(printf '%s\n' ./bin/holvo ./bin/holvod ./share/man/man1/holvo.1.gz ./share/man/man1/holvod.1.gz)" ] ||
  fail "cmake --install put: $installed"
echo "ok"

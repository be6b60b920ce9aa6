#!/usr/bin/env bash
# Private configs for the peers, all under $RUN: the sshd's host key, config
# and authorized key, a client key, the nginx config and the files it serves
# (1 KiB, 1 MiB and a sparse 1 GiB). Touches no system configuration.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$RUN"

[ -f ssh_host_ed25519_key ] || ssh-keygen -q -t ed25519 -N '' -f ssh_host_ed25519_key
[ -f client_key ] || ssh-keygen -q -t ed25519 -N '' -f client_key
cp client_key.pub authorized_keys
mkdir -p /run/sshd
cat >sshd_config <<CONF
Port $P_SSHD
ListenAddress 127.0.0.1
HostKey $RUN/ssh_host_ed25519_key
PidFile $RUN/sshd.pid
AuthorizedKeysFile $RUN/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
GatewayPorts no
X11Forwarding no
PrintMotd no
MaxStartups 100:30:200
MaxSessions 10
LogLevel ERROR
CONF
/usr/sbin/sshd -t -f sshd_config

mkdir -p nginx/html nginx/logs nginx/tmp
[ -f nginx/html/1k.bin ] || head -c 1024 /dev/urandom >nginx/html/1k.bin
[ -f nginx/html/1m.bin ] || head -c 1048576 /dev/urandom >nginx/html/1m.bin
[ -f nginx/html/1g.bin ] || truncate -s 1G nginx/html/1g.bin
chmod -R a+rX nginx
cat >nginx/nginx.conf <<CONF
worker_processes 4;
pid $RUN/nginx/nginx.pid;
error_log $RUN/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_timeout 65; keepalive_requests 1000000;
  client_body_temp_path $RUN/nginx/tmp/body; proxy_temp_path $RUN/nginx/tmp/proxy;
  fastcgi_temp_path $RUN/nginx/tmp/fcgi; uwsgi_temp_path $RUN/nginx/tmp/uwsgi; scgi_temp_path $RUN/nginx/tmp/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$P_NGINX backlog=4096; root $RUN/nginx/html; }
}
CONF
nginx -t -q -p "$RUN/nginx" -c "$RUN/nginx/nginx.conf"

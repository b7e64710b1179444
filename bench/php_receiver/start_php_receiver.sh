#!/usr/bin/env bash
# Starts the PHP receiver behind nginx and php-fpm (pm static, one child per
# core) in DIR, on 127.0.0.1:PORT, with its own SQLite file php.db holding
# ACCOUNTS accounts PREFIX0 .. PREFIX(ACCOUNTS-1), all with PASSWORD.
#   start_php_receiver.sh DIR PORT ACCOUNTS PREFIX PASSWORD
# Prints "NGINX_PID FPM_PID" once both answer. Neither daemonizes: each
# keeps the pid printed, so the caller stops them by those pids.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 DIR PORT ACCOUNTS PREFIX PASSWORD" >&2; exit 2; }
dir=$1 port=$2 accounts=$3 prefix=$4 password=$5
here=$(cd "$(dirname "$0")" && pwd)
cores=$(nproc)
fpm_bin=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -n 1)
[ -x "$fpm_bin" ] || { echo "start_php_receiver.sh: no php-fpm in /usr/sbin" >&2; exit 1; }
mkdir -p "$dir/www/soft/vestrel" "$dir/logs" "$dir/tmp"
cp "$here/Receiver.php" "$dir/www/soft/vestrel/Receiver.php"
db=$dir/php.db
# The password travels in the environment, not on a command line.
RECEIVER_PASSWORD=$password /usr/bin/python3 - "$db" "$accounts" "$prefix" <<'PY'
import hashlib, os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
password = os.environ["RECEIVER_PASSWORD"]
digest = hashlib.sha256(password.encode()).hexdigest()
db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE TABLE accounts (login TEXT PRIMARY KEY, digest TEXT NOT NULL)")
db.execute("CREATE TABLE positions (id INTEGER PRIMARY KEY AUTOINCREMENT, login TEXT NOT NULL,"
           " received_ms INTEGER NOT NULL, latitude REAL, longitude REAL, speed REAL, address TEXT NOT NULL)")
db.executemany("INSERT INTO accounts VALUES (?, ?)",
               ((f"{sys.argv[3]}{i}", digest) for i in range(int(sys.argv[2]))))
db.commit()
PY
user=$(id -un); group=$(id -gn)
chmod -R a+rwX "$dir"
cat >"$dir/php-fpm.conf" <<CONF
[global]
error_log = $dir/logs/fpm.log
daemonize = no
[receiver]
listen = $dir/fpm.sock
listen.mode = 0666
listen.backlog = 65535
pm = static
pm.max_children = $cores
env[VESTREL_PHP_DB] = $db
user = $user
group = $group
CONF
cat >"$dir/nginx.conf" <<CONF
worker_processes $cores;
pid $dir/nginx.pid;
error_log $dir/logs/nginx-error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_rlimit_nofile $(ulimit -n);
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  fastcgi_temp_path $dir/tmp/fastcgi;
  proxy_temp_path $dir/tmp/proxy;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port backlog=16384;
    root $dir/www;
    location = /soft/vestrel/Receiver.php {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $dir/www/soft/vestrel/Receiver.php;
      fastcgi_pass unix:$dir/fpm.sock;
      fastcgi_read_timeout 600s;
    }
  }
}
CONF
fpm_flags=()
[ "$(id -u)" -eq 0 ] && fpm_flags=(-R)
"$fpm_bin" "${fpm_flags[@]}" -y "$dir/php-fpm.conf" >"$dir/logs/fpm.out" 2>&1 &
fpm=$!
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >"$dir/logs/nginx.out" 2>&1 &
nginx=$!
for _ in $(seq 100); do
  if [ -S "$dir/fpm.sock" ] && (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "$nginx $fpm"
    exit 0
  fi
  sleep 0.1
done
echo "start_php_receiver.sh: nginx or php-fpm did not start:" >&2
cat "$dir/logs/"* >&2
kill "$nginx" "$fpm" 2>/dev/null || true
exit 1

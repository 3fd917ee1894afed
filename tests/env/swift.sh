#!/usr/bin/env bash
# A throw-away object store for the tests: one Swift all-in-one (proxy with
# TLS from the test CA, account, container and object servers, memcached),
# all on 127.0.0.1 on free ports, under $KD_TEST_ENV_DIR/swift.
#
#   swift.sh start [--lease PID]  start (or reuse a running instance); with a
#                                 lease the instance stops by itself once no
#                                 lease holder has lived for KD_TEST_SWIFT_IDLE
#                                 seconds (default 60)
#   swift.sh release PID          drop the lease of PID
#   swift.sh stop                 stop everything started here, drop the data
#   swift.sh stop --keep-data     stop everything started here, keep the
#                                 stored objects for a later start --keep-data
#   swift.sh start --keep-data    start on the objects a stop --keep-data left
#                                 (or on an empty store); never drops data
#   swift.sh stop-if-idle         stop unless a living process holds a lease
#   swift.sh status               exit 0 when running and healthy
#
# Tests read $KD_TEST_ENV_DIR/swift.env (KEY=VALUE lines).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
env_dir=${KD_TEST_ENV_DIR:-${TMPDIR:-/tmp}/kd-test-env-$(id -u)}
mkdir -p "$env_dir"
env_dir=$(cd "$env_dir" && pwd)
top=$env_dir/swift
run=$top/run
leases=$env_dir/swift-leases
env_file=$env_dir/swift.env
s3cmd_cfg=$env_dir/swift-s3cmd.cfg
ca_dir=$env_dir/ca
python=/usr/bin/python3
idle_limit=${KD_TEST_SWIFT_IDLE:-60}
keep_data=""
location=${KD_TEST_SWIFT_LOCATION:-us-east-1}
proxy_workers=${KD_TEST_SWIFT_WORKERS:-2}
packages=(swift swift-proxy swift-account swift-container swift-object memcached python3-swiftclient s3cmd curl)
servers=(account container object)

log() { echo "swift.sh: $*" >&2; }

lock() {
  exec 9>"$env_dir/swift.lock"
  flock 9
}

ensure_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  local sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Prints N distinct free TCP ports on 127.0.0.1.
free_ports() {
  "$python" - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# pid_alive, proc_start, save_pid, owned_pid
# shellcheck source=tests/env/process-records.sh
. "$here/process-records.sh"

# True when every process of the instance is alive and the proxy answers.
running() {
  [[ -f "$env_file" && -d "$run" ]] || return 1
  local f
  for f in memcached proxy "${servers[@]}"; do
    owned_pid "$run/$f.pid" >/dev/null || return 1
  done
  # shellcheck disable=SC1090
  (. "$env_file" && probe "$KD_TEST_SWIFT_PORT" 0 1)
}

# probe PORT BACKEND_PORTS TIMEOUT: waits until the backends accept
# connections, the proxy's healthcheck answers over TLS and a tempauth
# login works. curl and bash only: a test process asks on every start, and
# an interpreter's start-up would cost it a large share of its run.
probe() {
  local port=$1 backends=$2 deadline now
  deadline=$(($(uptime_cs) + ${3%.*} * 100))
  while :; do
    probe_once "$port" "$backends" && return 0
    now=$(uptime_cs)
    ((now > deadline)) && return 1
    sleep 0.1
  done
}

# Centiseconds on the monotonic clock (time since boot).
uptime_cs() {
  local up rest
  read -r up rest </proc/uptime
  echo $((10#${up/./}))
}

probe_once() {
  local port=$1 backends=$2 p headers
  for p in ${backends//,/ }; do
    [[ "$p" == 0 ]] || (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || return 1
  done
  local curl=(curl -q -s --noproxy '*' --max-time 2 --cacert "$ca_dir/ca.pem")
  [[ "$("${curl[@]}" "https://localhost:$port/healthcheck" 2>/dev/null)" == OK ]] || return 1
  headers=$("${curl[@]}" -f -o /dev/null -D - -H "X-Auth-User: test:tester" -H "X-Auth-Key: testing" \
    "https://localhost:$port/auth/v1.0" 2>/dev/null) || return 1
  grep -qi '^x-auth-token: *[^[:space:]]' <<<"$headers"
}

# stop_groups PID...: ends each process group, SIGTERM first, SIGKILL for
# what is left after three seconds.
stop_groups() {
  local pid left
  for pid in "$@"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for _ in $(seq 30); do
    left=0
    for pid in "$@"; do pid_alive "$pid" && left=1; done
    ((left)) || return 0
    sleep 0.1
  done
  for pid in "$@"; do
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
}

# stop_all [keep]: with "keep" the stored objects and the hash suffix that
# places them stay (the rings are made again on the next ports).
stop_all() {
  local keep=${1:-} f pid pids=()
  if [[ -d "$run" ]]; then
    for f in "$run"/*.pid; do
      [[ -f "$f" ]] || continue
      pid=$(owned_pid "$f") || continue
      [[ "$pid" == "${KD_REAPER_SELF:-}" ]] && continue
      pids+=("$pid")
    done
  fi
  ((${#pids[@]})) && stop_groups "${pids[@]}"
  if [[ "$keep" == keep && -d "$top/srv" ]]; then
    find "$top" -mindepth 1 -maxdepth 1 ! -name srv ! -name swift.conf -exec rm -rf {} +
    rm -rf "$env_file" "$s3cmd_cfg" "$leases"
  else
    rm -rf "$top" "$env_file" "$s3cmd_cfg" "$leases"
  fi
}

write_configs() {
  local proxy=$1 mc=$2 account=$3 container=$4 object=$5
  local user
  user=$(id -un)
  mkdir -p "$top/srv/node/d1" "$run" "$top/log"
  # Kept data is found only under the suffix it was stored with.
  [[ "$keep_data" == keep && -s "$top/swift.conf" ]] || cat >"$top/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = $(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')

[storage-policy:0]
name = Policy-0
default = yes
EOF
  # Logs go to the console (the servers run with -v into log/); the syslog
  # handler they always add is pointed at a loopback port nobody reads.
  local common="bind_ip = 127.0.0.1
user = $user
swift_dir = $top
devices = $top/srv/node
mount_check = false
log_udp_host = 127.0.0.1
log_udp_port = 9
log_level = ${KD_TEST_SWIFT_LOG_LEVEL:-INFO}"
  local s port
  for s in "${servers[@]}"; do
    case $s in account) port=$account ;; container) port=$container ;; object) port=$object ;; esac
    cat >"$top/$s-server.conf" <<EOF
[DEFAULT]
bind_port = $port
workers = 1
$common
log_name = $s-server

[pipeline:main]
pipeline = healthcheck $s-server

[app:$s-server]
use = egg:swift#$s

[filter:healthcheck]
use = egg:swift#healthcheck
EOF
  done
  cat >"$top/proxy-server.conf" <<EOF
[DEFAULT]
bind_port = $proxy
workers = $proxy_workers
cert_file = $ca_dir/server.pem
key_file = $ca_dir/server.key
$common
log_name = proxy-server

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempurl s3api tempauth copy slo dlo versioned_writes symlink proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:s3api]
use = egg:swift#s3api
location = $location
storage_domain = s3.localhost,localhost

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = testing .admin https://localhost:$proxy/v1/AUTH_test

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$mc

EOF
  # The plain filters: section name and entry point differ only in "-" vs "_".
  local f
  for f in catch_errors gatekeeper healthcheck proxy-logging listing_formats bulk tempurl copy slo dlo \
    versioned_writes symlink; do
    printf '[filter:%s]\nuse = egg:swift#%s\n' "$f" "${f//-/_}"
  done >>"$top/proxy-server.conf"
}

# The three rings (one replica, one device each), made by the ring builder's
# own command line inside one interpreter: three separate runs per ring
# would cost seconds of start-up.
build_rings() {
  (cd "$top" && "$python" - "$@" <<'PY'
import sys
from swift.cli.ringbuilder import main
for name, port in zip(("account", "container", "object"), sys.argv[1:]):
    for args in (["create", "10", "1", "1"],
                 ["add", "r1z1-127.0.0.1:%s/d1" % port, "1"],
                 ["rebalance"]):
        try:
            main(["swift-ring-builder", name + ".builder"] + args)
        except SystemExit as e:
            if e.code not in (None, 0):
                sys.exit("swift-ring-builder %s %s failed: %s" % (name, args[0], e.code))
PY
  ) >"$top/log/rings.log" 2>&1
}

# spawn NAME CMD...: runs CMD in its own session (so stop can end its whole
# group) with the lock descriptor closed.
spawn() {
  local name=$1
  shift
  setsid "$@" >"$top/log/$name.log" 2>&1 </dev/null 9>&- &
  save_pid "$run/$name.pid" $!
}

write_env() {
  local proxy=$1 mc=$2 tmp=$env_file.tmp
  cat >"$tmp" <<EOF
KD_TEST_ENV_DIR=$env_dir
KD_TEST_CA_DIR=$ca_dir
KD_TEST_CA_FILE=$ca_dir/ca.pem
KD_TEST_SWIFT_PORT=$proxy
KD_TEST_SWIFT_HOST=localhost
KD_TEST_SWIFT_URL=https://localhost:$proxy
KD_TEST_SWIFT_AUTH_URL=https://localhost:$proxy/auth/v1.0
KD_TEST_SWIFT_USER=test:tester
KD_TEST_SWIFT_KEY=testing
KD_TEST_SWIFT_STORAGE_URL=https://localhost:$proxy/v1/AUTH_test
KD_TEST_S3_HOST=localhost:$proxy
KD_TEST_S3_VHOST_DOMAIN=s3.localhost:$proxy
KD_TEST_S3_ACCESS_KEY=test:tester
KD_TEST_S3_SECRET_KEY=testing
KD_TEST_S3_LOCATION=$location
KD_TEST_S3CMD_CONFIG=$s3cmd_cfg
KD_TEST_MEMCACHED_PORT=$mc
KD_TEST_SWIFT_LOG_DIR=$top/log
EOF
  cat >"$s3cmd_cfg.tmp" <<EOF
[default]
access_key = test:tester
secret_key = testing
host_base = localhost:$proxy
host_bucket = localhost:$proxy
use_https = True
check_ssl_certificate = True
check_ssl_hostname = True
ca_certs_file = $ca_dir/ca.pem
signature_v2 = True
bucket_location = US
proxy_host =
proxy_port = 0
EOF
  mv -f "$s3cmd_cfg.tmp" "$s3cmd_cfg"
  mv -f "$tmp" "$env_file"
}

# One attempt at a fresh instance; fails when a port was taken meanwhile or
# a server did not come up.
start_fresh() {
  stop_all "$keep_data"
  local ports proxy mc account container object s
  ports=$(free_ports 5)
  read -r proxy mc account container object <<<"$ports"
  write_configs "$proxy" "$mc" "$account" "$container" "$object"
  # The backends start while the rings are made; only the proxy needs them.
  spawn memcached memcached -l 127.0.0.1 -p "$mc" -U 0 -u "$(id -un)" -m 64
  for s in "${servers[@]}"; do
    spawn "$s" "swift-$s-server" "$top/$s-server.conf" -v
  done
  build_rings "$account" "$container" "$object" || { log "ring build failed (see $top/log)"; return 1; }
  spawn proxy swift-proxy-server "$top/proxy-server.conf" -v
  if ! probe "$proxy" "$mc,$account,$container,$object" "${KD_TEST_SWIFT_START_TIMEOUT:-40}"; then
    log "Swift did not come up; logs in $top/log"
    tail -n 20 "$top"/log/*.log >&2 || true
    return 1
  fi
  write_env "$proxy" "$mc"
}

start_reaper() {
  [[ "$idle_limit" -gt 0 ]] || return 0
  KD_TEST_ENV_DIR=$env_dir setsid "$0" __reap "$(cat "$run/proxy.pid")" >>"$top/log/reaper.log" 2>&1 </dev/null 9>&- &
  save_pid "$run/reaper.pid" $!
}

# Counts leases held by living processes ("manual" never expires).
live_leases() {
  local n=0 f p
  mkdir -p "$leases"
  for f in "$leases"/*; do
    [[ -e "$f" ]] || continue
    p=$(basename "$f")
    if [[ "$p" == manual ]] || { pid_alive "$p" && [[ "$(proc_start "$p")" == "$(cat "$f")" ]]; }; then
      n=$((n + 1))
    else
      rm -f "$f"
    fi
  done
  echo "$n"
}

reap() {
  local proxy_pid=$1 idle=0
  while sleep 2; do
    [[ -f "$run/proxy.pid" && "$(cat "$run/proxy.pid" 2>/dev/null)" == "$proxy_pid" ]] || exit 0
    if [[ $(live_leases) -gt 0 ]]; then
      idle=0
      continue
    fi
    idle=$((idle + 2))
    if ((idle >= idle_limit)); then
      lock
      [[ "$(cat "$run/proxy.pid" 2>/dev/null)" == "$proxy_pid" ]] || exit 0
      if [[ $(live_leases) -eq 0 ]]; then
        log "idle for ${idle}s, stopping"
        KD_REAPER_SELF=$$ stop_all
        exit 0
      fi
      # A lease came in meanwhile: keep watching.
      exec 9>&-
      idle=0
    fi
  done
}

cmd=${1:-}
shift || true
case $cmd in
  start)
    holder=manual
    if [[ "${1:-}" == --lease ]]; then holder=${2:?--lease needs a pid}; fi
    if [[ "${1:-}" == --keep-data ]]; then keep_data=keep; fi
    lock
    # A running instance has its packages and its CA: every test process
    # passes here, so that case asks nothing more.
    if ! running; then
      ensure_packages
      "$here/make-test-ca.sh" "$ca_dir"
      t0=$(date +%s%N)
      start_fresh || { sleep 1; start_fresh; } || { stop_all "$keep_data"; exit 1; }
      start_reaper
      log "started in $((($(date +%s%N) - t0) / 1000000)) ms: $env_file"
    fi
    mkdir -p "$leases"
    if [[ "$holder" == manual ]]; then touch "$leases/manual"; else proc_start "$holder" >"$leases/$holder"; fi
    echo "$env_file"
    ;;
  release)
    rm -f "$leases/${1:?release needs a pid}"
    ;;
  stop)
    lock
    if [[ "${1:-}" == --keep-data ]]; then stop_all keep; else stop_all; fi
    ;;
  stop-if-idle)
    lock
    if [[ $(live_leases) -eq 0 ]]; then stop_all; fi
    ;;
  status)
    if running; then
      echo "running: $env_file"
    else
      echo "not running"
      exit 1
    fi
    ;;
  __reap)
    reap "$@"
    ;;
  *)
    echo "usage: swift.sh start [--lease PID | --keep-data] | release PID | stop [--keep-data] | stop-if-idle | status" >&2
    exit 2
    ;;
esac

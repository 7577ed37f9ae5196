# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Waiting with a deadline, and what the scripts that start tcp_server expect of it, as a user
# would see it, and reading the load client's result lines. Sourced by the scripts that start
# servers (scripts/check-packages, scripts/scale-out-test, scripts/defence-test, bench/run,
# bench/soak and others), and copied into the service test's container.

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails after SECONDS.
wait_for() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# await_start LOG PID LABEL: waits, 30 s at most, until the server logging to LOG listens; fails
# at once when PID (the server, or what runs it) ends first.
await_start() {
  local log=$1 pid=$2 label=$3 tries=0
  until grep -q "Server started! \[" "$log" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$label: the server ended early:" >&2
      cat "$log" >&2
      return 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -ge 300 ]; then
      echo "$label: the server did not start within 30 s" >&2
      return 1
    fi
    sleep 0.1
  done
}

# check_stopped LOG STATUS LABEL: a server stopped by SIGTERM exits with status 0 and says
# farewell in its log.
check_stopped() {
  local log=$1 status=$2 label=$3
  if [ "$status" -ne 0 ]; then
    echo "$label: exit status $status after SIGTERM" >&2
    return 1
  fi
  if ! grep -qF ": Server closed successfully! Bye bye! :)" "$log"; then
    echo "$label: no farewell line in the log:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

# stop_within SECONDS PID NAME LABEL: SIGTERM to PID, a child of this shell, and its exit status
# in `status`. One still running SECONDS later is killed, said so on standard error, and fails,
# so that a server that does not stop fails the run instead of holding it.
stop_within() {
  local seconds=$1 pid=$2 name=$3 label=$4
  kill -TERM "$pid" 2>/dev/null || true
  # shellcheck disable=SC2016 # evaluated when checked
  if ! wait_for "$seconds" eval '! kill -0 "$pid" 2>/dev/null'; then
    echo "$label: $name was still running $seconds s after SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    return 1
  fi
  status=0
  wait "$pid" || status=$?
}

# field NAME LINE: the value of NAME=VALUE in a result line of bench/load_client; nothing when
# the line has no such field.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# Instances behind HAProxy, as scripts/scale-out-test and scripts/rolling-upgrade-test run them:
# each in a network namespace of its own with only loopback, so that each has its own port 3001,
# reached from outside through a unix socket, DIR/socket, that socat bridges to 127.0.0.1:3001
# inside. The bridge listens only while a server does, and stops listening just before the
# server is stopped, so that an instance refuses connects while it has no server, as its port
# would: a bridge that accepted for a stopped server would pass HAProxy's check (which only
# connects) and close each client's connection unanswered. A shell that does nothing holds the
# namespace (DIR/netns.pid) between servers. While a server runs, DIR/server.pid and
# DIR/bridge.pid; once it has ended, DIR/status.

# instance_up DIR: the namespace.
instance_up() {
  local dir=$1 isolate=(unshare -n)
  # Root makes a network namespace directly; another user needs a user namespace too.
  [ "$(id -u)" -eq 0 ] || isolate=(unshare -rn)
  mkdir -p "$dir"
  "${isolate[@]}" bash -c 'ip link set lo up && exec sleep infinity' </dev/null 9>&- &
  echo "$!" >"$dir/netns.pid"
}

# instance_start DIR SERVER LABEL: starts SERVER in the namespace of DIR, logging to
# DIR/server.log, and returns at once, as a service manager does; the bridge follows once the
# server listens. instance_await waits for both.
instance_start() {
  local dir=$1 server=$2 label=$3 enter=(nsenter -t "$(cat "$1/netns.pid")" -n)
  [ "$(id -u)" -eq 0 ] || enter+=(-U --preserve-credentials)
  rm -f "$dir/status"
  (
    "${enter[@]}" "$server" >"$dir/server.log" 2>&1 &
    server_pid=$!
    echo "$server_pid" >"$dir/server.pid"
    if await_start "$dir/server.log" "$server_pid" "$label"; then
      # -t: after the client ends its side, wait long enough for a reply that is queued. The
      # backlog: socat accepts and forks slowly on a busy machine, and HAProxy gives up on a
      # full queue at once (socat listens with 5 by default).
      "${enter[@]}" socat -t 120 "UNIX-LISTEN:$dir/socket,fork,backlog=1024" TCP:127.0.0.1:3001 \
        2>"$dir/bridge.log" &
      echo "$!" >"$dir/bridge.pid"
    fi
    status=0
    wait "$server_pid" || status=$?
    rm -f "$dir/server.pid"
    echo "$status" >"$dir/status"
  ) </dev/null 9>&- &
  wait_for 10 test -s "$dir/server.pid"
}

# instance_await DIR LABEL: waits until the server in DIR listens, and its bridge too.
instance_await() {
  local dir=$1 label=$2
  await_start "$dir/server.log" "$(cat "$dir/server.pid" 2>/dev/null)" "$label" || return 1
  wait_for 10 test -S "$dir/socket" || {
    echo "$label: the bridge did not come up:" >&2
    cat "$dir/bridge.log" >&2
    return 1
  }
}

# instance_stop DIR LABEL: the bridge stops listening (connections it carries go on), then
# SIGTERM to the server, which must end within 10 s with status 0 and its farewell.
instance_stop() {
  local dir=$1 label=$2
  kill -TERM "$(cat "$dir/bridge.pid" 2>/dev/null)" 2>/dev/null || true
  rm -f "$dir/bridge.pid"
  wait_for 10 test ! -e "$dir/socket" || {
    echo "$label: the bridge still listens 10 s after SIGTERM" >&2
    return 1
  }
  if ! kill -TERM "$(cat "$dir/server.pid" 2>/dev/null)" 2>/dev/null; then
    echo "$label: ended before SIGTERM, status $(cat "$dir/status" 2>/dev/null):" >&2
    tail -n 20 "$dir/server.log" >&2
    return 1
  fi
  wait_for 10 test -s "$dir/status" || {
    echo "$label: did not stop within 10 s of SIGTERM" >&2
    return 1
  }
  check_stopped "$dir/server.log" "$(cat "$dir/status")" "$label"
}

# instances_down RUN: kills what is still running of the instances under RUN: servers, bridges,
# and the namespaces' shells.
instances_down() {
  local pid_file pid
  for pid_file in "$1"/*/server.pid "$1"/*/bridge.pid "$1"/*/netns.pid; do
    [ -s "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# free_loopback_port FIRST LAST: the first port of FIRST..LAST that nothing on 127.0.0.1 listens
# on; fails when there is none.
free_loopback_port() {
  local port
  for port in $(seq "$1" "$2"); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# haproxy_test_config OUT DIR BIND METRICS SERVER...: packaging/haproxy.cfg as a test runs it,
# written to OUT: listening on BIND, its metrics on METRICS, one server line s1, s2... for each
# SERVER (an address, or unix@PATH) in place of the shipped three, its admin socket DIR/admin.sock,
# its log on standard output, of every connection. It runs in the foreground (haproxy -db) as the test's user without
# the chroot, which the bridges' sockets lie outside.
haproxy_test_config() {
  local out=$1 dir=$2 bind=$3 metrics=$4 servers=""
  shift 4
  local i=0 server
  for server in "$@"; do
    i=$((i + 1))
    servers+="    server s$i $server"$'\n'
  done
  awk -v bind="$bind" -v metrics="$metrics" -v socket="$dir/admin.sock" -v servers="$servers" '
    /^ *log \/dev\/log/ { if (!logged++) print "    log stdout format raw local0"; next }
    /^ *(chroot|user|group) / { next }
    /^ *option dontlognull/ { next }
    /^ *stats socket / { sub(/socket [^ ]+/, "socket " socket) }
    /^frontend / { section = "metrics" }
    /^listen tcp_server / { section = "tcp_server" }
    /^ *bind / { sub(/bind [^ ]+/, "bind " (section == "metrics" ? metrics : bind)) }
    /^ *server s[0-9]+ / { if (!listed++) printf "%s", servers; next }
    { print }
  ' "$top/packaging/haproxy.cfg" >"$out"
  [ "$(grep -c "^ *server s" "$out")" -eq $# ] || {
    echo "packaging/haproxy.cfg has no server lines to replace" >&2
    return 1
  }
  haproxy -c -q -f "$out"
}

# haproxy_start CONFIG LOG PORT: HAProxy in the foreground on CONFIG, its pid in haproxy_pid;
# fails unless it listens on 127.0.0.1:PORT within 10 s.
# shellcheck disable=SC2034 # haproxy_pid is for the caller
haproxy_start() {
  local port=$3
  haproxy -db -f "$1" >"$2" 2>&1 </dev/null 9>&- &
  haproxy_pid=$!
  # shellcheck disable=SC2016 # evaluated when checked
  wait_for 10 eval '(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null' || {
    echo "HAProxy does not listen on 127.0.0.1:$port:" >&2
    cat "$2" >&2
    return 1
  }
}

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

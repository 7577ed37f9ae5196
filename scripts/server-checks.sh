# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Waiting with a deadline, and what the scripts that start tcp_server expect of it, as a user
# would see it. Sourced by scripts/check-packages, scripts/scale-out-test and bench/run.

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

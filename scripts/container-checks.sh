# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What a hardened tcp_server container must show while it runs, read from the kernel and from
# podman, as an operator would check it. Sourced by scripts/image-test and scripts/kube-test;
# each function prints what it found, or one line on standard error and returns 1.

# container_echo MESSAGE-FILE [SECONDS]: one client on 127.0.0.1:3001 sends the file and
# half-closes; the reply must be the same bytes. Retried every 0.1 s for SECONDS (30 by default)
# while the server is still starting.
container_echo() {
  local message=$1 reply="$1.reply" tries=$((${2:-30} * 10))
  until timeout 60 socat -t 30 - TCP:127.0.0.1:3001 <"$message" >"$reply" 2>/dev/null &&
    cmp -s "$message" "$reply"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "no exact echo of $(stat -c %s "$message") bytes ($(stat -c %s "$reply") came back)" >&2
      return 1
    fi
    sleep 0.1
  done
}

# container_hardened CONTAINER: the server runs as a user other than root, with no capability
# in any set, with no_new_privs, under a seccomp filter, on a read-only root (the mount, and a
# write through /proc/PID/root refused), and podman's record says the same.
container_hardened() {
  local container=$1 pid status
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  if [ -z "$pid" ] || [ "$pid" -le 1 ] || [ ! -r "/proc/$pid/status" ]; then
    echo "$container: no running server (pid '$pid')" >&2
    return 1
  fi
  status=$(cat "/proc/$pid/status")
  local uid
  uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
  if [ -z "$uid" ] || [ "$uid" -eq 0 ]; then
    echo "$container: the server runs as uid '$uid'" >&2
    return 1
  fi
  local set
  for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    if [ "$(awk -v s="$set:" '$1 == s {print $2}' <<<"$status")" != 0000000000000000 ]; then
      echo "$container: the server has capabilities in $set: $(grep "^$set:" <<<"$status")" >&2
      return 1
    fi
  done
  if [ "$(awk '$1 == "NoNewPrivs:" {print $2}' <<<"$status")" != 1 ]; then
    echo "$container: the server may gain privileges (NoNewPrivs is not 1)" >&2
    return 1
  fi
  if [ "$(awk '$1 == "Seccomp:" {print $2}' <<<"$status")" != 2 ]; then
    echo "$container: the server runs without a seccomp filter" >&2
    return 1
  fi
  # The fifth field of mountinfo is the mount point, the sixth its options.
  local root_options
  root_options=$(awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | tail -n 1)
  case ",$root_options," in
    *,ro,*) ;;
    *)
      echo "$container: the root file system is mounted '$root_options', not read-only" >&2
      return 1
      ;;
  esac
  local probe_file="/proc/$pid/root/.tcp_server-write-test"
  if touch "$probe_file" 2>/dev/null; then
    rm -f "$probe_file"
    echo "$container: a file could be written on the container's root" >&2
    return 1
  fi
  if [ "$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$container")" != true ]; then
    echo "$container: podman does not record a read-only root" >&2
    return 1
  fi
  podman inspect --format '{{.HostConfig.SecurityOpt}}' "$container" | grep -q no-new-privileges || {
    echo "$container: podman does not record no-new-privileges" >&2
    return 1
  }
  echo "$container: uid $uid, no capabilities, no_new_privs, a seccomp filter, a read-only root (a write refused)"
}

# container_health CONTAINER: podman's health check passes on the running server, and fails
# while the server is frozen: the kernel still accepts connects then, so only a check that
# waits for the echo sees it. The server goes on afterwards and the check passes again.
container_health() {
  local container=$1 pid out
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  if [ -z "$pid" ] || [ "$pid" -le 1 ]; then
    echo "$container: no running server to check (pid '$pid')" >&2
    return 1
  fi
  if ! out=$(podman healthcheck run "$container" 2>&1) ||
    [ "$(podman inspect --format '{{.State.Health.Status}}' "$container")" != healthy ]; then
    echo "$container: the health check failed on a running server: $out" >&2
    return 1
  fi
  kill -STOP "$pid"
  local frozen=0
  podman healthcheck run "$container" >/dev/null 2>&1 || frozen=$?
  kill -CONT "$pid"
  if [ "$frozen" -eq 0 ]; then
    echo "$container: the health check passed while the server was frozen: it does not wait for an echo" >&2
    return 1
  fi
  if ! out=$(podman healthcheck run "$container" 2>&1); then
    echo "$container: the health check failed once the server went on: $out" >&2
    return 1
  fi
  echo "$container: the health check passes, and failed while the server was frozen"
}

# container_stopped CONTAINER LOG: a stopped container ended with status 0 and its log on
# standard output (podman logs, which passes standard error to its own) from start to farewell.
container_stopped() {
  local container=$1 log=$2 status
  status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
  podman logs "$container" 2>/dev/null >"$log"
  grep -qF "Server started! [0.0.0.0:3001]" "$log" || {
    echo "$container: podman logs lacks the start line" >&2
    return 1
  }
  check_stopped "$log" "$status" "$container" || return 1
  echo "$container: exit status $status, $(wc -l <"$log") lines from start to farewell"
}

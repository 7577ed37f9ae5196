# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What podman run needs on a machine whose limits stop it, found rather than assumed. Sourced by
# scripts/image-test, scripts/kube-test and scripts/autopkgtest.

# podman_limits: sets
#   podman_ulimits      the --ulimit options for limits podman asks more of than it may have:
#                       nofile when the hard limit is below podman's 1048576, nproc (podman
#                       lowers its own limit to 32768 at most first), each only when this shell
#                       may not raise the hard limit (no CAP_SYS_RESOURCE);
#   podman_hybrid       yes when cgroups are in hybrid mode (v1 with /sys/fs/cgroup/unified),
#                       which crun refuses even with --cgroups=disabled: unmount
#                       /sys/fs/cgroup/unified in a private mount namespace first;
#   podman_workarounds  what of that applies, one phrase each.
podman_limits() {
  podman_ulimits=()
  podman_hybrid=""
  podman_workarounds=()
  local nofile nproc
  nofile=$(ulimit -Hn)
  if [ "$nofile" != unlimited ] && [ "$nofile" -lt 1048576 ] && ! _raisable -Hn; then
    podman_ulimits+=(--ulimit "nofile=$nofile:$nofile")
    podman_workarounds+=("--ulimit nofile=$nofile:$nofile (the hard limit is below podman's 1048576 and cannot be raised)")
  fi
  nproc=$(ulimit -Hu)
  if [ "$nproc" != unlimited ] && ! _raisable -Hu; then
    [ "$nproc" -le 32768 ] || nproc=32768
    podman_ulimits+=(--ulimit "nproc=$nproc:$nproc")
    podman_workarounds+=("--ulimit nproc=$nproc:$nproc (the hard limit cannot be raised)")
  fi
  if [ "$(stat -f -c %T /sys/fs/cgroup)" != cgroup2fs ] && mountpoint -q /sys/fs/cgroup/unified; then
    podman_hybrid=yes
    podman_workarounds+=("/sys/fs/cgroup/unified unmounted in a private mount namespace (crun refuses hybrid cgroups)")
  fi
}

# _raisable OPTION: whether this shell may raise that hard limit (ulimit -Hn, -Hu).
_raisable() {
  (ulimit "$1" "$(($(ulimit "$1") + 1))") 2>/dev/null
}

# podman_say_limits SCRIPT: the one line that says what podman_limits found.
podman_say_limits() {
  if [ ${#podman_workarounds[@]} -eq 0 ]; then
    echo "$1: no workaround needed here: podman runs as a user would run it"
  else
    local joined
    joined=$(printf '%s; ' "${podman_workarounds[@]}")
    echo "$1: workarounds for this machine's limits: ${joined%; }"
  fi
}

# podman_private_mounts: in a private mount namespace (unshare -m), makes every mount private,
# and for hybrid cgroups unmounts /sys/fs/cgroup/unified there; the host's mounts stay as they
# were.
podman_private_mounts() {
  mount --make-rprivate /
  [ -z "$podman_hybrid" ] || umount /sys/fs/cgroup/unified
}

# podman_cgroupfs_conf FILE: writes a containers.conf for the runs that need podman's cgroups
# (a memory limit, a pod) on a machine whose PID 1 is not systemd: cgroupfs instead of systemd's
# cgroup manager, the event log in a file instead of the journal, and podman_limits' ulimits as
# the defaults (podman kube play takes no --ulimit). Use it as CONTAINERS_CONF, and
# podman_cgroupfs_cleanup at the end. Notes which libpod_parent groups are there before.
podman_cgroupfs_conf() {
  local file=$1 ulimits="" option
  for option in "${podman_ulimits[@]}"; do
    [ "$option" = --ulimit ] || ulimits+="${ulimits:+, }\"$option\""
  done
  {
    echo "[containers]"
    echo "default_ulimits = [$ulimits]"
    echo "[engine]"
    echo 'cgroup_manager = "cgroupfs"'
    echo 'events_logger = "file"'
  } >"$file"
  podman_cgroups_before=$(ls -d /sys/fs/cgroup/*/libpod_parent 2>/dev/null || true)
}

# podman_cgroupfs_cleanup: removes the libpod_parent groups (each hierarchy's) that cgroupfs
# made since podman_cgroupfs_conf, once empty, so that the host's cgroups are as they were.
podman_cgroupfs_cleanup() {
  local group
  for group in /sys/fs/cgroup/*/libpod_parent; do
    [ -d "$group" ] || continue
    grep -qxF "$group" <<<"${podman_cgroups_before:-}" && continue
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The Debian packages each part of the work needs, and the helpers that install those that are
# missing (through sudo when not root). Sourced by the scripts; scripts/install-deps installs
# without running anything, for machines that have the network only at set-up time.

# as_root COMMAND...: runs it as root, through sudo when not root already.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# package_installed NAME: whether dpkg has the package installed.
package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# ensure_packages NAME...: installs those that are missing; does nothing, and needs no network,
# when all are there.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "Installing missing packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The lock through which everything that starts a server on port 3001 on this machine takes
# turns; the black-box tests read its path from here too.
port_3001_lock=/tmp/tcp_server-port-3001.lock

# The arm64 libraries come from the Debian archive as a foreign dpkg architecture.
ensure_arm64_architecture() {
  if [ "$(dpkg --print-architecture)" = arm64 ] ||
    dpkg --print-foreign-architectures | grep -qx arm64; then
    return 0
  fi
  echo "Adding arm64 as a foreign dpkg architecture"
  as_root dpkg --add-architecture arm64
  # The next ensure_packages sees the arm64 packages missing and updates the package lists.
}

# What building the server needs on Debian 12.
build_packages=(g++ cmake make libboost-system-dev libboost-thread-dev libboost-chrono-dev)

# What the test suite needs on top: GoogleTest, libapt-pkg, which reads the catalogue of log
# lines (Debian's control format), and universal-ctags, with which the catalogue's check finds the
# function around each statement that logs.
test_packages=(libgtest-dev libapt-pkg-dev universal-ctags)

# Cross compiler and the arm64 libraries the server links. Multiarch needs a library and its
# arm64 twin at the same version, so installing these may upgrade host packages such as libc6.
arm64_packages=(g++-aarch64-linux-gnu libboost-system-dev:arm64 libboost-thread-dev:arm64
  libboost-chrono-dev:arm64)

# Running the arm64 tests: the emulator, and GoogleTest and libapt-pkg for arm64.
arm64_test_packages=(qemu-user libgtest-dev:arm64 libapt-pkg-dev:arm64)

# Building the Debian packages (natively and for arm64) and checking them: lintian, the unit
# (systemd-analyze), the manual (man), the system calls the server makes (strace) and a client
# for a round trip (socat).
package_packages=(build-essential debhelper dpkg-dev lintian systemd man-db strace qemu-user socat)

# Several instances behind HAProxy, each in a network namespace of its own, bridged through
# unix sockets.
scale_out_packages=(haproxy socat iproute2)

# scripts/defence-test: the nftables ruleset and HAProxy's per-source limit, each in a private
# network namespace (iproute2 brings its loopback up).
defence_packages=(nftables haproxy iproute2)

# What bench/run installs for itself: the microbenchmarks' library, socat as a peer, strace to
# count system calls.
bench_packages=(libbenchmark-dev socat strace)

# The package under a real systemd in a container: systemd-nspawn, a fresh Debian 12 rootfs from
# mmdebstrap, and for arm64 the static emulator that binfmt_misc runs the rootfs's programs with
# (arch-test lets mmdebstrap see that it can). dpkg-dev builds the package, as for check-packages;
# the container installs and upgrades it from a repository that scripts/apt-repo writes.
service_packages=(systemd-container mmdebstrap qemu-user-static binfmt-support arch-test
  build-essential debhelper dpkg-dev iproute2)

# The OCI image and its test: podman (with crun and its storage), mmdebstrap for the image's root
# of run-time libraries, the package's build, and for arm64 the static emulator that
# binfmt_misc runs the image's programs with; socat is the client, util-linux's unshare the
# private mount namespace.
image_packages=(podman crun mmdebstrap qemu-user-static binfmt-support
  arch-test build-essential debhelper dpkg-dev socat util-linux iproute2)

# The Kubernetes manifest played by podman kube play: podman, the pause program of its pods
# (catatonit), python3-yaml to read the manifest, and busybox-static's shell, which podman runs
# an exec probe through and the image lacks; socat is the client.
kube_packages=(podman crun catatonit busybox-static python3-yaml socat util-linux iproute2)

# Debian's package tests (debian/tests) under autopkgtest's podman backend, on a testbed image
# that mmdebstrap makes.
autopkgtest_packages=(autopkgtest podman crun mmdebstrap build-essential debhelper dpkg-dev
  util-linux)

# A signed apt repository (scripts/apt-repo): gpg to sign, apt-ftparchive for the indexes, xz to
# compress them.
apt_repo_packages=(gnupg apt-utils xz-utils)

# Building the packages twice under reprotest, with the tools of its variations (disorderfs for
# the file order, faketime for the time, every locale) and diffoscope-minimal to show what
# differs (binutils-multiarch lets it read the arm64 binaries); the images twice, for which see
# image_packages.
reproducible_packages=(reprotest diffoscope-minimal disorderfs faketime locales-all
  binutils-multiarch build-essential debhelper dpkg-dev)

# piuparts in a Debian 12 root that debootstrap makes, the version before published through
# scripts/apt-repo.
piuparts_packages=(piuparts debootstrap build-essential debhelper dpkg-dev "${apt_repo_packages[@]}")

# install_deps GROUP...: installs what the named parts of the work need:
#   build      building and running the server
#   test       building and running the test suite
#   arm64      cross-building for 64-bit ARM and running the suite under emulation
#   package    building and checking the Debian packages (scripts/check-packages)
#   scale-out  scripts/scale-out-test
#   defence    scripts/defence-test
#   bench      bench/run
#   service    scripts/service-test (the packages' build, amd64 and arm64)
#   image      scripts/build-image and scripts/image-test (amd64 and arm64)
#   kube       scripts/kube-test
#   autopkgtest scripts/autopkgtest
#   apt-repo   scripts/apt-repo
#   reproducible scripts/reprotest and scripts/image-reproducible
#   piuparts   scripts/piuparts
#   all        all of the above
install_deps() {
  local groups=("$@") wanted=() arm64="" group
  [ ${#groups[@]} -gt 0 ] || groups=(all)
  if [[ " ${groups[*]} " == *" all "* ]]; then
    groups=(build test arm64 package scale-out defence bench service image kube autopkgtest
      apt-repo reproducible piuparts)
  fi
  for group in "${groups[@]}"; do
    case "$group" in
      build) wanted+=("${build_packages[@]}") ;;
      test) wanted+=("${build_packages[@]}" "${test_packages[@]}") ;;
      arm64)
        arm64=yes
        wanted+=(cmake make "${arm64_packages[@]}" "${arm64_test_packages[@]}")
        ;;
      package)
        arm64=yes
        wanted+=("${build_packages[@]}" "${arm64_packages[@]}" "${package_packages[@]}")
        ;;
      scale-out) wanted+=("${build_packages[@]}" "${scale_out_packages[@]}") ;;
      defence) wanted+=("${build_packages[@]}" "${defence_packages[@]}") ;;
      bench) wanted+=("${build_packages[@]}" "${bench_packages[@]}") ;;
      service)
        arm64=yes
        wanted+=("${build_packages[@]}" "${arm64_packages[@]}" "${service_packages[@]}"
          "${apt_repo_packages[@]}")
        ;;
      image)
        arm64=yes
        wanted+=("${build_packages[@]}" "${arm64_packages[@]}" "${image_packages[@]}")
        ;;
      kube) wanted+=("${kube_packages[@]}") ;;
      autopkgtest) wanted+=("${build_packages[@]}" "${autopkgtest_packages[@]}") ;;
      apt-repo) wanted+=("${apt_repo_packages[@]}") ;;
      reproducible)
        arm64=yes
        wanted+=("${build_packages[@]}" "${arm64_packages[@]}" "${reproducible_packages[@]}"
          "${image_packages[@]}")
        ;;
      piuparts) wanted+=("${build_packages[@]}" "${piuparts_packages[@]}") ;;
      *)
        echo "install-deps: unknown group '$group' (build, test, arm64, package, scale-out, defence, bench, service, image, kube, autopkgtest, apt-repo, reproducible, piuparts, all)" >&2
        return 2
        ;;
    esac
  done
  if [ -n "$arm64" ]; then
    ensure_arm64_architecture
  fi
  ensure_packages "${wanted[@]}"
}

# hold_port_3001: waits (15 minutes at most) for the lock through which everything that starts a
# server on port 3001 on this machine takes turns (the black-box tests, bench/run,
# check-packages), and holds it on descriptor 9 until the script ends. Start servers with 9>&-
# so that they do not hold it too.
hold_port_3001() {
  exec 9>>"$port_3001_lock"
  if ! flock -w 900 9; then
    echo "$0: port 3001 stayed locked by another run for 15 minutes" >&2
    exit 1
  fi
}

# elf_machine FILE: the ELF machine field of a program as hex bytes (3e00 x86-64, b700 AArch64).
elf_machine() {
  od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'
}

# How many jobs the scripts' builds and test runs use: JOBS, or one per core.
jobs=${JOBS:-$(nproc)}

# The one Release build of the server (and of the benchmarks), shared by the scripts that need
# one; scripts set `top` to the source tree before they source this file.
release_build="${top:?}/build-release"

# configure_release: configures that build.
configure_release() {
  cmake -S "$top" -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DTCP_SERVER_BUILD_TESTS=OFF \
    -DTCP_SERVER_BUILD_BENCH=ON >/dev/null
}

# apt_sources: this machine's apt source files that hold anything, in the array `sources`, for
# mmdebstrap and debootstrap to make a root from; fails when there are none.
apt_sources() {
  local file
  sources=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ]
}

# new_throwaway_key USER_ID: a signing key with no passphrase, made for this run alone in a fresh
# GNUPGHOME (exported; its path in `gnupg_home`, for drop_throwaway_key); its fingerprint in
# `throwaway_key`. gpg's complaints go to standard error.
new_throwaway_key() {
  gnupg_home=$(mktemp -d)
  chmod 700 "$gnupg_home"
  export GNUPGHOME=$gnupg_home
  gpg --batch --quiet --passphrase '' --quick-generate-key "$1" ed25519 sign never || return 1
  throwaway_key=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null |
    awk -F: '$1 == "fpr" {print $10; exit}')
}

# drop_throwaway_key: the key, and the agent that gpg started for it with its socket folder;
# nothing when none was made. For a script's cleanup.
drop_throwaway_key() {
  [ -n "${gnupg_home:-}" ] || return 0
  gpgconf --homedir "$gnupg_home" --kill all 2>/dev/null || true
  gpgconf --homedir "$gnupg_home" --remove-socketdir 2>/dev/null || true
  rm -rf "$gnupg_home"
  gnupg_home=""
}

# QEMU_LD_PREFIX would point the emulator at the cross sysroot, whose libc hangs threaded
# programs; the multiarch libc6:arm64 is the one to run with.
unset QEMU_LD_PREFIX

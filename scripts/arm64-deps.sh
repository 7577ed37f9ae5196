# shellcheck shell=bash
# What cross-building for 64-bit ARM needs on Debian 12, on top of scripts/deps.sh (which must
# be sourced first). Sourced by the arm64 and packaging scripts.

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

# elf_machine FILE: the ELF machine field of a program as hex bytes (3e00 x86-64, b700 AArch64).
elf_machine() {
  od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'
}

# QEMU_LD_PREFIX would point the emulator at the cross sysroot, whose libc hangs threaded
# programs; the multiarch libc6:arm64 is the one to run with.
unset QEMU_LD_PREFIX

# Cross compiler and the arm64 libraries the server links.
arm64_packages=(g++-aarch64-linux-gnu libboost-system-dev:arm64 libboost-thread-dev:arm64
  libboost-chrono-dev:arm64)

# Running the arm64 tests: the emulator and GoogleTest for arm64.
arm64_test_packages=(qemu-user libgtest-dev:arm64)

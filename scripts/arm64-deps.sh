# shellcheck shell=bash
# What cross-building for 64-bit ARM needs on Debian 12, on top of scripts/deps.sh (which must
# be sourced first). Sourced by the arm64 and packaging scripts.

# The arm64 libraries come from the Debian archive as a foreign dpkg architecture.
ensure_arm64_architecture() {
  if [ "$(dpkg --print-architecture)" = arm64 ] ||
    dpkg --print-foreign-architectures | grep -qx arm64; then
    return 0
  fi
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Adding arm64 as a foreign dpkg architecture"
  "${sudo[@]}" dpkg --add-architecture arm64
  # The next ensure_packages sees the arm64 packages missing and updates the package lists.
}

# Cross compiler and the arm64 libraries the server links.
arm64_packages=(g++-aarch64-linux-gnu libboost-system-dev:arm64 libboost-thread-dev:arm64
  libboost-chrono-dev:arm64)

# Running the arm64 tests: the emulator and GoogleTest for arm64.
arm64_test_packages=(qemu-user libgtest-dev:arm64)

# Installs the Debian packages that are missing, through sudo when not root. Sourced by the
# build scripts; `ensure_packages NAME...`.

ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# What building the server needs on Debian 12.
build_packages=(g++ cmake make libboost-system-dev libboost-thread-dev libboost-chrono-dev)

# What the test suite needs on top.
test_packages=(libgtest-dev)

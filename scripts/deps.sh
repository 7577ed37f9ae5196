# Installs the Debian packages that are missing, through sudo when not root. Sourced by the
# build scripts; `ensure_packages NAME...`.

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

# What building the server needs on Debian 12.
build_packages=(g++ cmake make libboost-system-dev libboost-thread-dev libboost-chrono-dev)

# What the test suite needs on top.
test_packages=(libgtest-dev)

# The one Release build of the server (and of the benchmarks), shared by the scripts that need
# one; scripts set `top` to the source tree before they source this file.
release_build="${top:?}/build-release"

# configure_release: configures that build.
configure_release() {
  cmake -S "$top" -B "$release_build" -DCMAKE_BUILD_TYPE=Release -DTCP_SERVER_BUILD_TESTS=OFF \
    -DTCP_SERVER_BUILD_BENCH=ON >/dev/null
}

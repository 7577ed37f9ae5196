// SPDX-License-Identifier: MIT
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

// A TCP socket bound to a port of 127.0.0.1 that the system picks; the port is written out.
int bound_socket(unsigned short& port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0 from the zero initialisation, which makes bind pick a free port;
  // getsockname then writes that port back into address.
  if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(std::string("a loopback socket: ") + std::strerror(errno));
  }
  port = ntohs(address.sin_port);
  return descriptor;
}

}  // namespace

fake_server::fake_server(behaviour serve)
    : stop_event_(::eventfd(0, EFD_CLOEXEC)), serve_(std::move(serve)) {
  listener_ = bound_socket(port_);
  if (::listen(listener_, 16) != 0 || stop_event_ < 0) {
    throw std::runtime_error(std::string("a fake server: ") + std::strerror(errno));
  }
  // Started last, since accept_loop reads both descriptors at once; a client that connects earlier
  // waits in the listen queue.
  thread_ = std::thread([this] { accept_loop(); });
}

fake_server::~fake_server() {
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the event stays readable for accept_loop and for every
  // later stopping_within.
  if (::write(stop_event_, &one, sizeof one) != sizeof one) {
    std::terminate();  // the thread would never learn to end
  }
  // Joined before the closes, so that the thread never polls a closed descriptor.
  thread_.join();
  ::close(listener_);
  ::close(stop_event_);
}

bool fake_server::stopping_within(std::chrono::milliseconds period) const {
  pollfd stop{stop_event_, POLLIN, 0};
  // The count narrows to int: 500 stays 500, but a 64-bit milliseconds::max() / 2 is 2^62 - 1 and
  // becomes -1, which poll takes as no time limit.
  return ::poll(&stop, 1, static_cast<int>(period.count())) > 0;
}

void fake_server::accept_loop() {
  for (;;) {
    pollfd ready[] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    // Tested before the listener, so a client still queued when the server stops is not served.
    if (ready[1].revents != 0) {
      return;
    }
    if (ready[0].revents != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        serve_(client, *this);
      }
    }
  }
}

closed_port::closed_port() {
  socket_ = bound_socket(port_);
}

closed_port::~closed_port() {
  ::close(socket_);
}

std::string read_to_end(int client) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

bool write_all(int client, std::string const& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, a client that has gone would raise SIGPIPE and by default end the test
    // process.
    const ssize_t written = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written < 0 && errno != EINTR) {
      return false;
    }
    // An interrupted send adds 0, so the next turn retries from the same offset.
    sent += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  return true;
}

void close_with_reset(int client) {
  // Lingering on with a time of 0 makes close drop unsent data and send a reset.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
}

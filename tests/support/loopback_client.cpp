// SPDX-License-Identifier: MIT
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace {

sockaddr_in ipv4(std::string const& host, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton takes only dotted numbers and looks up no names, so "localhost" throws here.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return address;
}

int remaining_ms(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Stops at 0, because poll takes a negative timeout as a wait without end. The cast drops
  // fractions: with 0.9 ms left the result is 0, and poll looks once without waiting.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until one of `events` comes on `fd` or the deadline passes: the events that came, or 0.
short await_events(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, remaining_ms(until));
    // A signal cut the wait short. The next round works out its timeout from the same end point,
    // so interruptions don't lengthen the deadline.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // May hold POLLERR or POLLHUP even when the caller didn't ask for them, since poll reports
    // those regardless.
    return ready > 0 ? wanted.revents : 0;
  }
}

}  // namespace

loopback_client::loopback_client(std::string const& host, unsigned short port,
                                 std::optional<std::string> source_host,
                                 unsigned short source_port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  if (source_host) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = ipv4(*source_host, source_port);
    if (::bind(fd_, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0) {
      // Taken before close, which may overwrite errno.
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("bind: " + reason);
    }
  }
  const sockaddr_in remote = ipv4(host, port);
  if (::connect(fd_, reinterpret_cast<sockaddr const*>(&remote), sizeof remote) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect: " + reason);
  }
}

loopback_client::~loopback_client() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool loopback_client::send_all(std::string const& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return; otherwise SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // send may take only a part: if 4 of 10 bytes went out, the next call starts at offset 4 with
    // 6 left.
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void loopback_client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

loopback_client::reply loopback_client::read_until_close(std::chrono::milliseconds deadline) {
  // One end point for the whole reply, so a server that keeps trickling bytes can't extend the
  // wait.
  const auto until = std::chrono::steady_clock::now() + deadline;
  reply result;
  char chunk[65536];
  for (;;) {
    if (await_events(fd_, POLLIN, until) == 0) {
      // The deadline passed: the bytes read so far are returned and closed stays false.
      return result;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      result.closed = true;
      // A count of 0 is the orderly end of the stream; a receive error other than EINTR is
      // reported as a reset.
      result.reset = n < 0;
      return result;
    }
    result.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

long loopback_client::read_some(char* into, std::size_t size, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (await_events(fd_, POLLIN, until) == 0) {
      return -1;
    }
    const ssize_t n = ::recv(fd_, into, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

bool loopback_client::wait_closed(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Asks for POLLRDHUP and not POLLIN, so unread data alone doesn't end the wait. At the deadline
  // the events are 0 and the result is false.
  return (await_events(fd_, POLLRDHUP, until) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void loopback_client::reset() {
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor a second time.
  fd_ = -1;
}

unsigned short loopback_client::local_port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

void loopback_client::set_receive_buffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  // Draws int because the standard doesn't allow char as this distribution's type; each value is
  // narrowed afterwards.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(byte(generator));
  }
  return bytes;
}

std::string const& message_of(std::size_t size) {
  static std::mutex made_mutex;  // guards made
  static std::map<std::size_t, std::string> made;
  std::lock_guard<std::mutex> guard(made_mutex);
  auto found = made.find(size);
  if (found == made.end()) {
    // The seed follows from the size, so a size has the same bytes in every run. Sizes 4000 and
    // 5000 both give seed 0, so the shorter message is the beginning of the longer.
    found = made.emplace(size, random_bytes(size, static_cast<unsigned>(size % 1000))).first;
  }
  // The reference stays valid after the lock is released: later insertions don't move a map's
  // elements, and none is erased.
  return found->second;
}

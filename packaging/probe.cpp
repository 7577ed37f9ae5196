// SPDX-License-Identifier: MIT
// One round trip with an echo server, for checking an installed tcp_server without anything
// but a C++ compiler:
//   tcp_server_probe ADDRESS PORT MESSAGE [SECONDS]
// Sends MESSAGE, shuts down its sending side, reads until the server closes and prints the
// reply. Exit status 0 when the reply is the message, 1 when it differs, 2 on errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void fail(std::string const& what) {
  std::cerr << "tcp_server_probe: " << what << ": " << std::strerror(errno) << '\n';
  std::exit(2);
}

int connect_to(const char* address, const char* port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
    errno = EINVAL;
    fail(std::string("bad address ") + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket");
  }
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&peer), sizeof peer) != 0) {
    fail("connect");
  }
  return fd;
}

void send_all(int fd, std::string const& message) {
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR) {
      fail("send");
    }
    sent += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::string read_until_close(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string reply;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      fail("no end of reply");
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      fail("poll");
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      return reply;
    }
    if (n < 0 && errno != EINTR) {
      fail("recv");
    }
    reply.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: tcp_server_probe ADDRESS PORT MESSAGE [SECONDS]\n";
    return 2;
  }
  const std::string message = argv[3];
  const std::chrono::seconds limit(argc == 5 ? std::atoi(argv[4]) : 10);
  const int fd = connect_to(argv[1], argv[2]);
  send_all(fd, message);
  if (::shutdown(fd, SHUT_WR) != 0) {
    fail("shutdown");
  }
  const std::string reply = read_until_close(fd, limit);
  ::close(fd);
  std::cout << reply << std::flush;
  return reply == message ? 0 : 1;
}

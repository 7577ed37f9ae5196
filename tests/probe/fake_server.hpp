// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

/// A server of one behaviour on a port of 127.0.0.1 that the system picks, for the probe to
/// check. Owned by its test; its one thread accepts clients and serves them one at a time until
/// the object goes, which ends any wait of a behaviour at once.
class fake_server {
 public:
  /// Serves one accepted client, whose blocking socket it owns until it returns (it closes it).
  using behaviour = std::function<void(int client, fake_server const& server)>;

  explicit fake_server(behaviour serve);
  ~fake_server();
  fake_server(fake_server const&) = delete;
  fake_server& operator=(fake_server const&) = delete;

  /// The port it listens on, as the probe's -p takes it.
  std::string port() const { return std::to_string(port_); }

  /// Waits `period` unless the server is going first; true when it is.
  bool stopping_within(std::chrono::milliseconds period) const;

 private:
  void accept_loop();

  int listener_ = -1;
  int stop_event_ = -1;  // readable once the destructor has begun
  unsigned short port_ = 0;
  behaviour serve_;
  std::thread thread_;  // runs accept_loop; joined by the destructor
};

/// A port of 127.0.0.1 where nothing listens, held (bound, never listening) while the object
/// lives, so that no one else takes it meanwhile.
class closed_port {
 public:
  closed_port();
  ~closed_port();
  closed_port(closed_port const&) = delete;
  closed_port& operator=(closed_port const&) = delete;

  std::string port() const { return std::to_string(port_); }

 private:
  int socket_ = -1;
  unsigned short port_ = 0;
};

/// Reads a blocking socket until the client ends its stream; what it read.
std::string read_to_end(int client);

/// Writes all of `bytes`; false when the socket fails first.
bool write_all(int client, std::string const& bytes);

/// Closes a socket with a reset instead of the normal close.
void close_with_reset(int client);

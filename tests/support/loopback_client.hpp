// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>

/// A plain blocking TCP client on loopback, as a user's client would be, with deadlines on
/// everything that waits. Closes its socket when it goes.
class loopback_client {
 public:
  /// Connects to `host`:`port`, optionally from a fixed source address and port (bound with
  /// SO_REUSEADDR). Raises std::runtime_error when the connection cannot be made.
  loopback_client(std::string const& host, unsigned short port,
                  std::optional<std::string> source_host = std::nullopt,
                  unsigned short source_port = 0);
  ~loopback_client();
  loopback_client(loopback_client const&) = delete;
  loopback_client& operator=(loopback_client const&) = delete;

  /// Writes all of `bytes`; false if the connection failed.
  bool send_all(std::string const& bytes);

  /// Ends the sending direction: the server sees the end of the message.
  void shutdown_write();

  /// Reads until the server closes the connection or `deadline` passes. `closed` tells which.
  struct reply {
    std::string bytes;
    bool closed = false;  // end of stream (or a reset) seen before the deadline
    bool reset = false;   // the connection was reset rather than closed
  };
  reply read_until_close(std::chrono::milliseconds deadline);

  /// Reads what is there, up to `size` bytes, waiting at most `deadline`: the count read, 0 when
  /// the server closed the connection, -1 on a reset or when the deadline passed.
  long read_some(char* into, std::size_t size, std::chrono::milliseconds deadline);

  /// Whether the server has closed (or reset) the connection within `deadline`, without reading
  /// any byte it may have sent.
  bool wait_closed(std::chrono::milliseconds deadline);

  /// Closes at once with a reset (SO_LINGER 0) instead of an orderly close.
  void reset();

  /// The local port of the connection, the server's client port.
  unsigned short local_port() const;

  /// Shrinks the receive buffer, so that a reply backs up quickly when the client does not read.
  void set_receive_buffer(int bytes);

  int native() const { return fd_; }

 private:
  int fd_ = -1;
};

/// `size` bytes of every value, from a fixed seed: binary, with zero bytes and line ends.
std::string random_bytes(std::size_t size, unsigned seed);

/// The same random bytes for every message of a size: made once, however many clients or tests
/// send them.
std::string const& message_of(std::size_t size);

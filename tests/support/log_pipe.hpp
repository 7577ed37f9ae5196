// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>

/// A pipe whose write end a log goes to and whose read end the test reads without blocking,
/// keeping what it read. Both ends are closed when it goes. Used from one thread, but for
/// `keep_server_log`, which any thread may call.
class log_pipe {
 public:
  /// `flags` for pipe2 besides O_CLOEXEC (O_NONBLOCK makes the write end non-blocking too).
  explicit log_pipe(int flags = 0);
  ~log_pipe();
  log_pipe(log_pipe const&) = delete;
  log_pipe& operator=(log_pipe const&) = delete;

  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }

  /// Reads all there is now, and returns all read so far.
  std::string const& read_available();

  /// Reads as it comes, until `needle` is in what was read; false at the deadline.
  bool read_until(std::string const& needle, std::chrono::milliseconds deadline);

  /// All read so far.
  std::string const& text() const { return text_; }

  /// Closes the read end: writes fail from now on.
  void close_reader();

  /// When `writer` is the write end of a live pipe, has it write all it read, and what is still
  /// in it, to the file at `path` when it goes: a server logs into it. The first path given
  /// stays, since servers that log into one pipe, one after the other, make one log.
  static void keep_server_log(int writer, std::string const& path);

 private:
  int ends_[2] = {-1, -1};
  std::string text_;
  std::string kept_as_;  // where the log goes when the pipe does; empty for none
};

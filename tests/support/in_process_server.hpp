// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "background.hpp"
#include "log_capture.hpp"
#include "loopback_client.hpp"
#include "server.hpp"
#include "wait_until.hpp"

/// A server made inside the test process on 127.0.0.1, at a port the system picks, whose
/// `start` runs on a thread of its own, so that the test thread can be its client and stop it.
/// Its log is captured from before it is made until after it is gone. Used from the test thread.
class in_process_server {
 public:
  explicit in_process_server(unsigned int workers, connection_limits limits = {},
                             std::size_t message_memory = 0)
      : server_(std::make_unique<server>("127.0.0.1", 0, workers, limits, message_memory)),
        port_(server_->port()),
        accept_loop_([this] { server_->start(); }, [this] { server_->stop(); }) {}

  in_process_server(in_process_server const&) = delete;
  in_process_server& operator=(in_process_server const&) = delete;

  /// The port it listens on.
  unsigned short port() const { return port_; }

  /// A new client of the server.
  std::unique_ptr<loopback_client> connect() const {
    return std::make_unique<loopback_client>("127.0.0.1", port_);
  }

  /// The captured log.
  log_capture const& log() const { return capture_; }

  /// The well-formed lines logged so far.
  std::vector<log_line> lines() const { return lines_of(capture_.text()); }

  /// Waits until at least `times` lines match `pattern`.
  bool wait_for_lines(line_pattern const& pattern, std::size_t times,
                      std::chrono::milliseconds deadline) const {
    return ::wait_for_lines([this] { return capture_.text(); }, pattern, times, deadline);
  }

  /// Stops the server from the test thread; any hold on the processing thread let go first.
  void stop() { server_->stop(); }

  /// Keeps the processing thread from the queue while the lock is held (`server::hold_processing`).
  std::unique_lock<std::mutex> hold_processing() { return server_->hold_processing(); }

  /// Whether `start` has returned within `deadline`.
  bool start_returned_within(std::chrono::milliseconds deadline) const {
    return accept_loop_.done_within(deadline);
  }

  /// Destroys the server, once `start` has returned; whether that took less than `deadline`.
  bool destroyed_within(std::chrono::milliseconds deadline) {
    if (!start_returned_within(std::chrono::milliseconds(0))) {
      return false;
    }
    background<void> destroying([this] { server_.reset(); });
    return destroying.done_within(deadline);
  }

 private:
  log_capture capture_;  // first made, last gone: every line of the server lands here
  std::unique_ptr<server> server_;
  unsigned short port_;
  background<void> accept_loop_;
};

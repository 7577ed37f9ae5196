// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

/// Clients that keep whole messages coming: each of `count` threads connects, sends 100 bytes of
/// its own, ends its message at once, reads the reply, and starts again as soon as the close has
/// come, until the loop goes. Counts the exact replies and the others.
class clients_in_a_loop {
 public:
  using connector = std::function<std::unique_ptr<loopback_client>()>;

  clients_in_a_loop(std::size_t count, connector connect, std::chrono::milliseconds deadline)
      : connect_(std::move(connect)), deadline_(deadline) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] { loop(i); });
    }
  }
  ~clients_in_a_loop() { stop(); }

  clients_in_a_loop(clients_in_a_loop const&) = delete;
  clients_in_a_loop& operator=(clients_in_a_loop const&) = delete;

  /// Lets each client finish the exchange it is in, and stop.
  void stop() {
    looping_ = false;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  /// Replies that came back exact, with a normal close.
  std::size_t exact() const { return exact_; }

  /// Replies that were wrong, cut, reset or late (more than the deadline each).
  std::size_t failed() const { return failed_; }

 private:
  void loop(std::size_t client) {
    const std::string message = random_bytes(100, static_cast<unsigned>(500 + client));
    while (looping_) {
      bool good = false;
      try {
        const auto connection = connect_();
        if (connection->send_all(message)) {
          connection->shutdown_write();
          const auto reply = connection->read_until_close(deadline_);
          good = reply.closed && !reply.reset && reply.bytes == message;
        }
      } catch (std::exception const&) {
      }
      ++(good ? exact_ : failed_);
    }
  }

  connector connect_;
  std::chrono::milliseconds deadline_;
  std::atomic<bool> looping_{true};
  std::atomic<std::size_t> exact_{0};
  std::atomic<std::size_t> failed_{0};
  std::vector<std::thread> threads_;  // last, so that the counts exist before the loops start
};

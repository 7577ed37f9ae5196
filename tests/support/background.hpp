// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "server_process.hpp"

/// Runs blocking work on a thread of its own, so that a test can wait for it with a deadline.
/// Should the work still run when the object goes (a failed test), `unblock` is called to make it
/// return; if even that does not help, the test process ends instead of hanging the suite.
template <typename Result>
class background {
 public:
  explicit background(std::function<Result()> work, std::function<void()> unblock = nullptr)
      : unblock_(std::move(unblock)) {
    std::packaged_task<Result()> task(std::move(work));
    result_ = task.get_future().share();
    thread_ = std::thread(std::move(task));
  }

  ~background() {
    if (!done_within(std::chrono::milliseconds(0)) && unblock_) {
      unblock_();
    }
    if (!done_within(scaled(std::chrono::seconds(10)))) {
      std::fprintf(stderr, "background work did not return even after it was unblocked\n");
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    thread_.join();
  }

  background(background const&) = delete;
  background& operator=(background const&) = delete;

  /// Whether the work has returned (or raised) within `deadline`.
  bool done_within(std::chrono::milliseconds deadline) const {
    return result_.wait_for(deadline) == std::future_status::ready;
  }

  /// What the work returned; raises what it raised. Waits for it.
  Result get() const { return result_.get(); }

 private:
  std::function<void()> unblock_;
  std::shared_future<Result> result_;
  std::thread thread_;
};

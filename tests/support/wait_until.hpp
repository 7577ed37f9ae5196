// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <functional>
#include <thread>

/// Polls `condition` every `period` until it holds; false when the deadline passes first.
inline bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds deadline,
                       std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(period);
  }
  return true;
}

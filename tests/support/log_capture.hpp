// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "log_lines.hpp"

/// Keeps the console's lines in memory while it lives, instead of writing them out. Install it
/// before the threads that log start, and let it go after they have ended.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(log_capture const&) = delete;
  log_capture& operator=(log_capture const&) = delete;

  /// All that was logged since it was made.
  std::string text() const;

  /// The whole lines logged so far.
  std::vector<std::string> lines() const { return split_lines(text()); }
};

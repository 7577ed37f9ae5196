// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "common/console.hpp"
#include "log_lines.hpp"

/// Keeps the console's lines in a file in memory while it lives, instead of standard output:
/// the console writes them as it writes any. Install it before the threads that log start, and
/// let it go after they have ended.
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

 private:
  int file_;
  log_sink replaced_;  // the console's sink before, given back at the end
};

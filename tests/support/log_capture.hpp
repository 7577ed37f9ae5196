// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "log_lines.hpp"

/// Puts the console's end of waits for standard output back, when it goes, as it was when it was
/// made. A stop only brings that end closer, and the tests of one process share the console: a
/// test that stops a server in-process must not leave the tests after it a console that drops
/// the lines a slow reader cannot take at once.
class console_waits_restored {
 public:
  console_waits_restored() : before_(console::instance().waits_end()) {}
  ~console_waits_restored() { console::instance().restore_waits_end(before_); }
  console_waits_restored(console_waits_restored const&) = delete;
  console_waits_restored& operator=(console_waits_restored const&) = delete;

 private:
  std::chrono::steady_clock::time_point before_;
};

/// Keeps the console's lines in a file in memory while it lives, instead of standard output:
/// the console writes them as it writes any. Install it before the threads that log start, and
/// let it go after they have ended. It puts the console's end of waits back too, so that the
/// stop of a server whose log it kept leaves nothing behind.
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
  console_waits_restored waits_;  // first made, last gone: after the sink is given back
  int file_;
  log_sink replaced_;  // the console's sink before, given back at the end
};

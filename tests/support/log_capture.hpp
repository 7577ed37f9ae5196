#pragma once

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "log_lines.hpp"

/// Sends the console into memory while it lives. Install it before the threads that log start,
/// and let it go after they have ended.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(log_capture const&) = delete;
  log_capture& operator=(log_capture const&) = delete;

  /// All that was written so far, read under the console lock.
  std::string text() const;

  /// The whole lines written so far.
  std::vector<std::string> lines() const { return split_lines(text()); }

 private:
  std::stringbuf buffer_;
  std::streambuf* saved_;
};

#pragma once

#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

/// One console line taken apart.
struct log_line {
  std::string tag;  // "[INF]", "[WRN]", "[ERR]" or empty
  std::string file;
  std::string function;
  unsigned long line = 0;
  std::string message;
};

/// Splits a line of the server's log format; nothing when the line does not follow it.
std::optional<log_line> parse_log_line(std::string const& text);

/// Splits text into lines; a last line without its line end is dropped as unfinished.
std::vector<std::string> split_lines(std::string const& text);

/// Sends std::cout into memory while it lives. Install it before the threads that log start,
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

/// How often `needle` occurs in `text`.
std::size_t count_of(std::string const& text, std::string const& needle);

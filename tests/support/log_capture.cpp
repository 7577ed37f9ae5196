#include "log_capture.hpp"

#include <iostream>
#include <regex>

#include <boost/thread/lock_guard.hpp>

#include "common/logger.hpp"

std::optional<log_line> parse_log_line(std::string const& text) {
  static const std::regex format(
      R"(^(\[INF\]|\[WRN\]|\[ERR\]|) : ([^:]+): (~?[A-Za-z_][A-Za-z_0-9]*|operator\(\))\(\): ([0-9]+): (.*)$)");
  std::smatch parts;
  if (!std::regex_match(text, parts, format)) {
    return std::nullopt;
  }
  log_line line;
  line.tag = parts[1];
  line.file = parts[2];
  line.function = parts[3];
  line.line = std::stoul(parts[4]);
  line.message = parts[5];
  return line;
}

std::vector<std::string> split_lines(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::size_t count_of(std::string const& text, std::string const& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

log_capture::log_capture() : saved_(std::cout.rdbuf(&buffer_)) {}

log_capture::~log_capture() {
  std::cout.rdbuf(saved_);
}

std::string log_capture::text() const {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  return buffer_.str();
}

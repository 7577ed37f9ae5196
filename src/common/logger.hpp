// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>

#include "common/console.hpp"

// Exceptions. Errors travel as exceptions up to the handler or loop that catches
// `std::exception`, logs it and goes on. Logging itself fails only when memory runs out: inside
// the stream (the console's queue, the line's own text) the stream keeps the failure to itself
// and the line may be lost; outside it (a string a statement builds, a thread id's text) the
// statement throws. Functions declared `noexcept` log all the same, and such an error in one of
// them ends the process: `std::terminate`, which the program reports in one line on standard
// error before it exits with status 1.

/// Collects the calling thread's line as it is written, and hands it to the console when the
/// line is flushed (`std::endl`): no lock is held while a line is made, and a line reaches the
/// console only whole. One per thread.
class line_buffer : public std::streambuf {
 public:
  /// Drops what a statement left unfinished (an exception cut it short), keeping whole lines.
  void drop_unfinished() {
    const std::size_t end = text_.rfind('\n');
    text_.erase(end == std::string::npos ? 0 : end + 1);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    text_.append(text, static_cast<std::size_t>(count));
    return count;
  }

  int sync() override {
    if (!text_.empty()) {
      console::instance().write(text_);
      text_.clear();
    }
    return 0;
  }

 private:
  std::string text_;
};

/// Writes the head of console lines into the calling thread's line, whose `std::endl` hands it
/// to the console. Stateless itself.
class logger {
 public:
  /// How serious a line is; any other value prints no tag.
  enum level : int { info = 0, warning = 1, error = 2 };

  /// Writes "tag : file: function(): line: " and returns the stream for the message; a line
  /// ends with `std::endl`, or with '\n' when the next line must follow it in the same write.
  static std::ostream& log(level lvl, const char* file, const char* function, unsigned int line) {
    thread_local line_buffer buffer;
    thread_local std::ostream stream(&buffer);
    // A line cut short by an exception leaves neither its text nor a failed stream behind.
    buffer.drop_unfinished();
    stream.clear();
    stream << tag(lvl) << " : " << file << ": " << function << "(): " << line << ": ";
    return stream;
  }

 private:
  static const char* tag(level lvl) {
    switch (lvl) {
      case info:
        return "[INF]";
      case warning:
        return "[WRN]";
      case error:
        return "[ERR]";
    }
    return "";
  }
};

/// A thread id as the log shows it: the native handle in lower-case hex, or "{Not-any-thread}".
inline std::string thread_id_text(boost::thread::id id) {
  return boost::lexical_cast<std::string>(id);
}

/// The calling thread's id as the log shows it, worked out once per thread.
inline std::string thread_id_text() {
  thread_local const std::string text = thread_id_text(boost::this_thread::get_id());
  return text;
}

/// A source file as the log names it: its path below `src/` ("server.cpp",
/// "common/messagequeue.hpp"), whatever `__FILE__` holds before it: the build's path, or the "./"
/// a packager's prefix map (Debian's `-ffile-prefix-map=BUILD=.`) leaves.
constexpr const char* source_name(const char* path) noexcept {
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (at[0] == 's' && at[1] == 'r' && at[2] == 'c' && at[3] == '/') {
      name = at + 4;
    }
  }
  return name;
}

/// The head of a line at this statement. The file's name is worked out as it compiles.
#define LOG_HEAD(lvl)                                              \
  logger::log(                                                     \
      logger::lvl,                                                 \
      [] {                                                         \
        constexpr const char* logged_file = source_name(__FILE__); \
        return logged_file;                                        \
      }(),                                                         \
      __func__, __LINE__)

/// One whole console line. Compute slow or failing values before, not inside, `message`.
#define LOG_LINE(lvl, message)             \
  do {                                     \
    LOG_HEAD(lvl) << message << std::endl; \
  } while (false)

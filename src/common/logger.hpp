#pragma once

#include <iostream>
#include <ostream>
#include <string>

#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

/// Writes the head of console lines. Stateless; callers hold `globalStreamLock` from the head to
/// the end of the line, so that every line comes out whole.
class logger {
 public:
  /// How serious a line is; any other value prints no tag.
  enum level : int { info = 0, warning = 1, error = 2 };

  /// Writes "tag : file: function(): line: " to std::cout and returns std::cout for the message.
  static std::ostream& log(level lvl, const char* file, const char* function, unsigned int line) {
    std::ostream& out = std::cout;
    out << tag(lvl) << " : " << file << ": " << function << "(): " << line << ": ";
    return out;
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

/// The console's lock, one for the whole process: lines from different units never mix.
inline boost::mutex globalStreamLock;

/// A thread id as the log shows it: the native handle in lower-case hex, or "{Not-any-thread}".
inline std::string thread_id_text(boost::thread::id id) {
  return boost::lexical_cast<std::string>(id);
}

/// The calling thread's id as the log shows it.
inline std::string thread_id_text() {
  return thread_id_text(boost::this_thread::get_id());
}

/// The head of a line at this statement; use only while holding `globalStreamLock`.
#define LOG_HEAD(lvl) logger::log(logger::lvl, __FILE__, __func__, __LINE__)

/// One whole console line. Compute slow or failing values before, not inside, `message`.
#define LOG_LINE(lvl, message)                                    \
  do {                                                            \
    boost::lock_guard<boost::mutex> log_guard_(globalStreamLock); \
    LOG_HEAD(lvl) << message << std::endl;                        \
  } while (false)

// SPDX-License-Identifier: MIT
#include "common/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/thread/lock_guard.hpp>

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Beyond this, a thread that logs waits for the writer instead of queueing more.
constexpr std::size_t queue_limit = 1024 * 1024;
// How often a thread waiting for standard output looks whether the stop has come.
constexpr milliseconds wait_slice(100);

thread_local bool may_wait_here = true;

std::size_t lines_in(std::string const& text, std::size_t from) {
  return static_cast<std::size_t>(
      std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
}

}  // namespace

console& console::instance() {
  static console the_console;
  return the_console;
}

console::console() : give_up_at_(steady_clock::time_point::max().time_since_epoch().count()) {
  // A pipe or a terminal gets a description of its own that does not block, so that a reader
  // that stops reading cannot hold a thread past the stop; changing the flags of descriptor 1
  // itself would change them for the shell that shares it. Files never block; a socket (the
  // journal's) is sent to without blocking call by call.
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    return;
  }
  if (S_ISSOCK(status.st_mode)) {
    is_socket_ = true;
  } else if (S_ISFIFO(status.st_mode) || ::isatty(fd_) == 1) {
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
    }
  }
}

void console::never_wait_on_this_thread() {
  may_wait_here = false;
}

void console::stop_waiting_at(steady_clock::time_point deadline) {
  give_up_at_.store(std::min(give_up_at_.load(), deadline.time_since_epoch().count()));
  queue_shrank_.notify_all();
}

void console::use_descriptor(int descriptor) {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  fd_ = descriptor;
  is_socket_ = false;
}

void console::start_capture() {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  capturing_ = true;
  captured_.clear();
}

std::string console::captured() const {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  return captured_;
}

void console::stop_capture() {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  capturing_ = false;
}

void console::write(std::string const& lines) {
  boost::unique_lock<boost::mutex> lock(globalStreamLock);
  if (capturing_) {
    captured_ += lines;
    return;
  }
  if (writing_ && queued_.size() > queue_limit) {
    if (!may_wait_here) {
      dropped_lines_ += lines_in(lines, 0);
      return;
    }
    while (writing_ && queued_.size() > queue_limit &&
           steady_clock::now().time_since_epoch().count() < give_up_at_.load()) {
      queue_shrank_.wait_for(lock, boost::chrono::milliseconds(wait_slice.count()));
    }
  }
  queued_ += lines;
  if (!writing_) {
    write_queued(lock, may_wait_here);
  }
}

void console::write_queued(boost::unique_lock<boost::mutex>& lock, bool may_wait) {
  writing_ = true;
  try {
    while (!queued_.empty()) {
      batch_.swap(queued_);
      lock.unlock();
      const std::size_t done = write_out(batch_, may_wait);
      lock.lock();
      const bool left_some = done < batch_.size();
      // What a thread that may not wait could not write goes back to the front, in order, for
      // the next thread that logs.
      queued_.insert(0, batch_, done, std::string::npos);
      batch_.clear();
      queue_shrank_.notify_all();
      if (left_some) {
        break;
      }
    }
  } catch (...) {
    // Out of memory: the role must not stay taken, or nobody would write again.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    batch_.clear();
    writing_ = false;
    queue_shrank_.notify_all();
    throw;
  }
  writing_ = false;
}

void console::finish() {
  stop_waiting_at(steady_clock::now() + milliseconds(500));
  boost::unique_lock<boost::mutex> lock(globalStreamLock);
  if (capturing_ || writing_) {
    return;
  }
  // The end of the process: standard output is waited for, up to the deadline.
  write_queued(lock, true);
  lost_lines_ += std::exchange(dropped_lines_, 0);
  if (lost_lines_ > 0 && !failing_) {
    say(std::to_string(lost_lines_) + " lines of the log were lost: standard output took no more");
  }
}

std::size_t console::write_out(std::string const& batch, bool may_wait) {
  // The rest of a line that a write left unfinished comes first, so that the log goes on with
  // whole lines.
  std::string joined;
  std::size_t prefix = 0;
  if (!cut_line_.empty()) {
    joined = cut_line_ + batch;
    prefix = cut_line_.size();
    cut_line_.clear();
  }
  std::string const& text = prefix > 0 ? joined : batch;
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t count =
        is_socket_ ? ::send(fd_, text.data() + at, text.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL)
                   : ::write(fd_, text.data() + at, text.size() - at);
    if (count > 0) {
      at += static_cast<std::size_t>(count);
      if (failing_) {
        failing_ = false;
        say("the log is written again; " + std::to_string(lost_lines_) + " lines were lost");
        lost_lines_ = 0;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!may_wait) {
        if (at < prefix) {
          cut_line_ = text.substr(at, prefix - at);
          return 0;
        }
        return at - prefix;
      }
      const steady_clock::rep now = steady_clock::now().time_since_epoch().count();
      if (now >= give_up_at_.load()) {
        return lose_rest(text, at, prefix, batch.size());
      }
      wait_until_writable(now);
      continue;
    }
    if (!failing_) {
      failing_ = true;
      say(std::string("cannot write the log to standard output (") +
          std::strerror(count < 0 ? errno : EIO) + "); its lines are lost until it can");
    }
    return lose_rest(text, at, prefix, batch.size());
  }
  return batch.size();
}

std::size_t console::lose_rest(std::string const& text, std::size_t at, std::size_t prefix,
                               std::size_t batch_size) {
  // The line the write stopped in the middle of keeps its rest for the next write: it must not
  // run into the line that comes after it.
  const bool mid_line = at > 0 ? text[at - 1] != '\n' : prefix > 0;
  if (mid_line) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
    cut_line_ = text.substr(at, end + 1 - at);
    at = end + 1;
  }
  lost_lines_ += lines_in(text, at);
  return batch_size;
}

void console::wait_until_writable(steady_clock::rep now) const {
  const auto left = steady_clock::duration(give_up_at_.load() - now);
  const auto wait = std::min(std::chrono::ceil<milliseconds>(left), wait_slice);
  pollfd writable{fd_, POLLOUT, 0};
  ::poll(&writable, 1, static_cast<int>(wait.count()));
}

void console::say(std::string const& what) const {
  // Rare, and standard error is no log: a plain write, whatever it becomes.
  const std::string line = "tcp_server: " + what + "\n";
  const ssize_t ignored = ::write(2, line.data(), line.size());
  static_cast<void>(ignored);
}

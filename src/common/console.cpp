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
#include <utility>

#include <boost/thread/lock_guard.hpp>

#include "common/settings.hpp"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// How often a thread waiting for standard output looks whether the stop has come.
constexpr milliseconds wait_slice(100);

thread_local bool may_wait_here = true;

std::size_t lines_in(std::string const& text, std::size_t from) {
  return static_cast<std::size_t>(
      std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), '\n'));
}

}  // namespace

void log_deadline::bring_forward(steady_clock::time_point at) {
  const steady_clock::rep wanted = at.time_since_epoch().count();
  steady_clock::rep current = at_.load(std::memory_order_relaxed);
  while (wanted < current && !at_.compare_exchange_weak(current, wanted, std::memory_order_release,
                                                        std::memory_order_relaxed)) {
  }
}

log_sink::log_sink(int descriptor, int errors) : fd_(descriptor), errors_(errors) {
  // A pipe or a terminal gets a description of its own that does not block, so that a reader
  // that stops reading cannot hold a thread past the stop; changing the flags of the descriptor
  // itself would change them for the shell that shares it. Files never block; a socket (the
  // journal's) is sent to without blocking call by call.
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    return;
  }
  if (S_ISSOCK(status.st_mode)) {
    is_socket_ = true;
  } else if (S_ISFIFO(status.st_mode) || ::isatty(fd_) == 1) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
      fd_ = own;
      own_fd_ = true;
    }
  }
}

log_sink::~log_sink() {
  if (own_fd_) {
    ::close(fd_);
  }
}

log_sink::log_sink(log_sink&& other) noexcept
    : fd_(other.fd_),
      errors_(other.errors_),
      own_fd_(std::exchange(other.own_fd_, false)),
      is_socket_(other.is_socket_),
      failing_(other.failing_),
      cut_line_(std::move(other.cut_line_)),
      lost_lines_(std::exchange(other.lost_lines_, 0)) {}

log_sink& log_sink::operator=(log_sink&& other) noexcept {
  if (this != &other) {
    if (own_fd_) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    errors_ = other.errors_;
    own_fd_ = std::exchange(other.own_fd_, false);
    is_socket_ = other.is_socket_;
    failing_ = other.failing_;
    cut_line_ = std::move(other.cut_line_);
    lost_lines_ = std::exchange(other.lost_lines_, 0);
  }
  return *this;
}

std::size_t log_sink::write(std::string const& batch, log_deadline const* deadline) {
  if (cut_line_.empty()) {
    return write_from(batch, 0, deadline);
  }
  // The rest of a line that a write left unfinished comes first, so that the log goes on with
  // whole lines.
  const std::string text = std::exchange(cut_line_, std::string()) + batch;
  return write_from(text, text.size() - batch.size(), deadline);
}

void log_sink::report_lost() {
  if (lost_lines_ > 0 && !failing_) {
    say(std::to_string(lost_lines_) + " lines of the log were lost: standard output took no more");
  }
}

// `text` is `prefix` bytes of a cut line's rest, then the batch; returns what `write` does.
std::size_t log_sink::write_from(std::string const& text, std::size_t prefix,
                                 log_deadline const* deadline) {
  std::size_t at = 0;
  while (at < text.size()) {
    switch (write_some(text, at)) {
      case outcome::progress:
        break;
      case outcome::full:
        if (deadline == nullptr) {
          return keep_unwritten(text, at, prefix);
        }
        if (!wait_for_room(*deadline)) {
          return lose_rest(text, at, prefix);
        }
        break;
      case outcome::failed:
        return lose_rest(text, at, prefix);
    }
  }
  return text.size() - prefix;
}

// One system call, from `at` on, which it moves past what was written.
log_sink::outcome log_sink::write_some(std::string const& text, std::size_t& at) {
  const ssize_t count = put(text.data() + at, text.size() - at);
  if (count > 0) {
    at += static_cast<std::size_t>(count);
    note_success();
    return outcome::progress;
  }
  const int error = count < 0 ? errno : EIO;
  if (error == EINTR) {
    return outcome::progress;
  }
  if (error == EAGAIN || error == EWOULDBLOCK) {
    return outcome::full;
  }
  note_failure(error);
  return outcome::failed;
}

ssize_t log_sink::put(char const* data, std::size_t size) const {
  return is_socket_ ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                    : ::write(fd_, data, size);
}

// For a thread that may not wait: what is not written stays the caller's, but for the rest of
// the cut line, which stays here.
std::size_t log_sink::keep_unwritten(std::string const& text, std::size_t at, std::size_t prefix) {
  if (at < prefix) {
    cut_line_ = text.substr(at, prefix - at);
    return 0;
  }
  return at - prefix;
}

std::size_t log_sink::lose_rest(std::string const& text, std::size_t at, std::size_t prefix) {
  // The line the write stopped in the middle of keeps its rest for the next write: it must not
  // run into the line that comes after it.
  const bool mid_line = at > 0 ? text[at - 1] != '\n' : prefix > 0;
  if (mid_line) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
    cut_line_ = text.substr(at, end + 1 - at);
    at = end + 1;
  }
  lost_lines_ += lines_in(text, at);
  return text.size() - prefix;
}

// Waits, a slice at most, for the descriptor to take more; false once the deadline has come.
bool log_sink::wait_for_room(log_deadline const& deadline) const {
  const steady_clock::time_point now = steady_clock::now();
  if (deadline.passed(now)) {
    return false;
  }
  const auto wait = std::min(std::chrono::ceil<milliseconds>(deadline.at() - now), wait_slice);
  pollfd writable{fd_, POLLOUT, 0};
  ::poll(&writable, 1, static_cast<int>(wait.count()));
  return true;
}

void log_sink::note_failure(int error) {
  if (!failing_) {
    failing_ = true;
    say(std::string("cannot write the log to standard output (") + std::strerror(error) +
        "); its lines are lost until it can");
  }
}

void log_sink::note_success() {
  if (failing_) {
    failing_ = false;
    say("the log is written again; " + std::to_string(lost_lines_) + " lines were lost");
    lost_lines_ = 0;
  }
}

void log_sink::say(std::string const& what) const {
  // Rare, and standard error is no log: a plain write, whatever it becomes.
  const std::string line = "tcp_server: " + what + "\n";
  const ssize_t ignored = ::write(errors_, line.data(), line.size());
  static_cast<void>(ignored);
}

console& console::instance() {
  static console the_console;
  return the_console;
}

console::console() : sink_(STDOUT_FILENO) {}

void console::never_wait_on_this_thread() {
  may_wait_here = false;
}

void console::stop_waiting_at(steady_clock::time_point deadline) {
  deadline_.bring_forward(deadline);
  queue_shrank_.notify_all();
}

void console::restore_waits_end(steady_clock::time_point deadline) {
  deadline_.reset(deadline);
}

log_sink console::exchange_sink(log_sink sink) {
  boost::unique_lock<boost::mutex> lock(globalStreamLock);
  queue_shrank_.wait(lock, [this] { return !writing_; });
  std::swap(sink_, sink);
  return sink;
}

void console::write(std::string const& lines) {
  boost::unique_lock<boost::mutex> lock(globalStreamLock);
  if (!room_in_queue(lock)) {
    dropped_lines_ += lines_in(lines, 0);
    return;
  }
  queued_ += lines;
  if (!writing_) {
    write_queued(lock, may_wait_here);
  }
}

// Whether lines may join the queue. Beyond its limit a thread that may wait waits for the
// writer to take some, until the stop's deadline; the thread that never waits may not.
bool console::room_in_queue(boost::unique_lock<boost::mutex>& lock) {
  if (!queue_over_limit()) {
    return true;
  }
  if (!may_wait_here) {
    return false;
  }
  while (queue_over_limit() && !deadline_.passed(steady_clock::now())) {
    queue_shrank_.wait_for(lock, boost::chrono::milliseconds(wait_slice.count()));
  }
  return true;
}

bool console::queue_over_limit() const {
  return writing_ && queued_.size() > settings::log_queue_limit;
}

void console::write_queued(boost::unique_lock<boost::mutex>& lock, bool may_wait) {
  writing_ = true;
  try {
    while (!queued_.empty() && write_batch(lock, may_wait)) {
    }
  } catch (...) {
    // Out of memory: the role must not stay taken, or nobody would write again.
    release_role(lock);
    throw;
  }
  writing_ = false;
  queue_shrank_.notify_all();
}

// Writes what is queued now, outside the lock; false when some of it could not be written
// without waiting and went back to the front of the queue, in order, for the next thread.
bool console::write_batch(boost::unique_lock<boost::mutex>& lock, bool may_wait) {
  batch_.swap(queued_);
  lock.unlock();
  const std::size_t done = sink_.write(batch_, may_wait ? &deadline_ : nullptr);
  lock.lock();
  const bool all = done == batch_.size();
  queued_.insert(0, batch_, done, std::string::npos);
  batch_.clear();
  queue_shrank_.notify_all();
  return all;
}

void console::release_role(boost::unique_lock<boost::mutex>& lock) {
  if (!lock.owns_lock()) {
    lock.lock();
  }
  batch_.clear();
  writing_ = false;
  queue_shrank_.notify_all();
}

void console::finish() {
  stop_waiting_at(steady_clock::now() + milliseconds(500));
  boost::unique_lock<boost::mutex> lock(globalStreamLock);
  if (writing_) {
    return;
  }
  // The end of the process: standard output is waited for, up to the deadline.
  write_queued(lock, true);
  sink_.count_lost(std::exchange(dropped_lines_, 0));
  sink_.report_lost();
}

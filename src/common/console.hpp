// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

/// A moment that a stop only brings closer: the end of waiting for standard output. Brought
/// forward from any thread, read by any thread; lock-free.
class log_deadline {
 public:
  /// Moves the deadline to `at`, unless it is earlier already.
  void bring_forward(std::chrono::steady_clock::time_point at);

  /// Sets the deadline to `at`, earlier or later than it is.
  void reset(std::chrono::steady_clock::time_point at) {
    at_.store(at.time_since_epoch().count(), std::memory_order_release);
  }

  /// Whether it has come by `now`.
  bool passed(std::chrono::steady_clock::time_point now) const { return now >= at(); }

  /// The deadline; the clock's end of time until a stop sets one.
  std::chrono::steady_clock::time_point at() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(at_.load(std::memory_order_acquire)));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> at_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

/// Where the log's lines go: a descriptor, and what a write that stopped short leaves behind,
/// the rest of the line it cut and the count of the lines it lost. A write that fails says so
/// once on `errors`, and again once writes succeed, with the count of the lines lost between.
/// One thread at a time: in the console, the one that holds its writer's role.
class log_sink {
 public:
  /// Writes to `descriptor`, which stays the caller's. A pipe or a terminal gets a description
  /// of its own that does not block; a socket is sent to without blocking, call by call.
  explicit log_sink(int descriptor, int errors = 2);
  ~log_sink();
  log_sink(log_sink&& other) noexcept;
  log_sink& operator=(log_sink&& other) noexcept;
  log_sink(log_sink const&) = delete;
  log_sink& operator=(log_sink const&) = delete;

  /// Writes the rest of the last cut line, then `batch` (whole lines), waiting for room until
  /// `deadline`, or not at all when it is null. Returns how much of `batch` is done with,
  /// written or lost; the rest is the caller's to write later. Past the deadline or on a failed
  /// write the rest is lost and counted, but for the rest of a line cut in the middle: that is
  /// kept, to be written first next time, so that no line runs into the next.
  std::size_t write(std::string const& batch, log_deadline const* deadline);

  /// Counts lines lost before they reached the sink.
  void count_lost(std::size_t lines) { lost_lines_ += lines; }

  /// Says on `errors` how many lines were lost, unless a failure already said it (or none were).
  void report_lost();

 private:
  enum class outcome { progress, full, failed };

  std::size_t write_from(std::string const& text, std::size_t prefix, log_deadline const* deadline);
  outcome write_some(std::string const& text, std::size_t& at);
  ssize_t put(char const* data, std::size_t size) const;
  std::size_t keep_unwritten(std::string const& text, std::size_t at, std::size_t prefix);
  std::size_t lose_rest(std::string const& text, std::size_t at, std::size_t prefix);
  bool wait_for_room(log_deadline const& deadline) const;
  void note_failure(int error);
  void note_success();
  void say(std::string const& what) const;

  int fd_;
  int errors_;
  bool own_fd_ = false;         // fd_ was opened here, and is closed here
  bool is_socket_ = false;      // fd_ is a socket: each send is made non-blocking on its own
  bool failing_ = false;        // the last write failed, and that was said
  std::string cut_line_;        // the rest of the line that a write left unfinished
  std::size_t lost_lines_ = 0;  // since the last report
};

/// The process's standard output, as the log writes it. A complete line is handed to the kernel
/// at once, unless another thread is writing at that moment: that thread then takes it along in
/// its next write (group commit). Lines never mix, each thread's lines keep their order, and
/// nothing waits on a timer.
/// A write that fails (the reader gone, the disk full) loses its lines and says so once on
/// standard error; the log resumes with whole lines as soon as writes succeed again. A thread
/// waits for a standard output that takes nothing only until the stop, and the thread that
/// handles the signals never waits for it at all.
/// One for the process, safe from any thread.
class console {
 public:
  /// The one console.
  static console& instance();

  console(console const&) = delete;
  console& operator=(console const&) = delete;

  /// Hands over whole lines, each ending with a line end.
  void write(std::string const& lines);

  /// The calling thread never waits for standard output: what it cannot write at once waits in
  /// the queue for the next writer, and beyond the queue's limit it is lost. For the thread that
  /// must stay free to handle the signals.
  static void never_wait_on_this_thread();

  /// From now on, waits for a standard output that takes nothing end at `deadline`; after it,
  /// lines that cannot be written at once are lost.
  void stop_waiting_at(std::chrono::steady_clock::time_point deadline);

  /// When waits for standard output end: the clock's end of time until a stop sets it.
  std::chrono::steady_clock::time_point waits_end() const { return deadline_.at(); }

  /// Sets the end of waits back to `deadline`, a later one too, which a stop never does: for
  /// tests and benchmarks, which stop many servers in one process and put the console back as
  /// they found it after each.
  void restore_waits_end(std::chrono::steady_clock::time_point deadline);

  /// Writes what is still queued, as far as standard output takes it by the deadline, and says
  /// on standard error how many lines were lost for want of a reader. Called once, at the exit,
  /// when no other thread logs any more.
  void finish();

  /// Writes to `sink` from now on, once the line being written is out, and returns the sink it
  /// wrote to: for tests and benchmarks, which keep the lines or send them elsewhere.
  log_sink exchange_sink(log_sink sink);

 private:
  console();

  bool room_in_queue(boost::unique_lock<boost::mutex>& lock);
  bool queue_over_limit() const;
  void write_queued(boost::unique_lock<boost::mutex>& lock, bool may_wait);
  bool write_batch(boost::unique_lock<boost::mutex>& lock, bool may_wait);
  void release_role(boost::unique_lock<boost::mutex>& lock);

  // The console's lock: it guards the queue, the writer's role and the count of dropped lines,
  // never the writing itself, so that other threads go on while one writes.
  mutable boost::mutex globalStreamLock;
  std::string queued_;    // lines waiting for the writer
  bool writing_ = false;  // a thread is writing; it takes `queued_` along before it returns
  std::size_t dropped_lines_ = 0;  // lines the thread that never waits could not queue
  boost::condition_variable queue_shrank_;

  // Used by the thread that holds the writer's role, alone, or under the lock while no thread
  // holds it:
  std::string batch_;
  log_sink sink_;

  // Set by the stop, put back by tests between servers, read by whoever waits; lock-free.
  log_deadline deadline_;
};

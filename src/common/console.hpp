// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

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

  /// Writes what is still queued, as far as standard output takes it by the deadline, and says
  /// on standard error how many lines were lost for want of a reader. Called once, at the exit,
  /// when no other thread logs any more.
  void finish();

  /// Writes to `descriptor` from now on instead of standard output; for benchmarks, while no
  /// line is being written.
  void use_descriptor(int descriptor);

  /// Keeps lines in memory instead of writing them, until `stop_capture`; for tests.
  void start_capture();
  /// The lines kept since the capture started.
  std::string captured() const;
  void stop_capture();

 private:
  console();

  void write_queued(boost::unique_lock<boost::mutex>& lock, bool may_wait);
  std::size_t write_out(std::string const& batch, bool may_wait);
  std::size_t lose_rest(std::string const& text, std::size_t at, std::size_t prefix,
                        std::size_t batch_size);
  void wait_until_writable(std::chrono::steady_clock::rep now) const;
  void say(std::string const& what) const;

  // The console's lock: it guards the queue, the writer's role and the capture below, never
  // the writing itself, so that other threads go on while one writes.
  mutable boost::mutex globalStreamLock;
  std::string queued_;    // lines waiting for the writer
  bool writing_ = false;  // a thread is writing; it takes `queued_` along before it returns
  std::size_t dropped_lines_ = 0;  // lines the thread that never waits could not queue
  boost::condition_variable queue_shrank_;
  bool capturing_ = false;
  std::string captured_;

  // Used by the thread that holds the writer's role, alone:
  std::string batch_;
  int fd_ = 1;
  bool is_socket_ = false;      // fd_ is a socket: each send is made non-blocking on its own
  bool failing_ = false;        // the last write failed, and that was said
  std::string cut_line_;        // the rest of the line that a write left unfinished
  std::size_t lost_lines_ = 0;  // since the last report

  // Set by the stop, read by whoever waits: the steady clock's count at which waiting ends.
  std::atomic<std::chrono::steady_clock::rep> give_up_at_;
};

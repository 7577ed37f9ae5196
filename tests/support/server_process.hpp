// SPDX-License-Identifier: MIT
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

/// A deadline stretched by the build's time scale, TCP_SERVER_TIME_SCALE (for emulators and
/// sanitizers).
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

/// Whether the server runs as a plain native program: not under an emulator or a sanitizer,
/// which need address space and descriptors of their own.
bool plain_native_server();

/// Whether the server is built with ThreadSanitizer.
bool server_under_thread_sanitizer();

/// Whether the server runs through an emulator, which runs threads of its own.
bool server_under_emulator();

/// The factor `scaled` applies: above 1 where the code runs slower than native.
double time_scale();

/// This process's turn on port 3001 while it lives: servers of other test runs and the scripts
/// that start servers on this machine wait for it. Turns of one process nest.
class port_3001_turn {
 public:
  port_3001_turn();
  ~port_3001_turn();
  port_3001_turn(port_3001_turn const&) = delete;
  port_3001_turn& operator=(port_3001_turn const&) = delete;
};

/// The real tcp_server binary, started as a user would start it (through the build's emulator
/// when it cross-compiles), its standard output and error kept in files: in the build's folder
/// of kept logs (kept_logs.hpp), which outlive the object, or else in temporary ones.
/// Killed, if still running, when the object goes.
class server_process {
 public:
  struct options {
    std::vector<std::string> args;  ///< command-line arguments
    rlim_t max_open_files = 0;      ///< RLIMIT_NOFILE of the child; 0 keeps the test's own
    rlim_t max_address_space = 0;   ///< RLIMIT_AS of the child in bytes; 0 keeps the test's own
    rlim_t max_data = 0;            ///< RLIMIT_DATA of the child in bytes; 0 keeps the test's own
    /// Lets the child run no thread besides its first (RLIMIT_NPROC, as user nobody when the
    /// test runs as root, whom the limit does not bind).
    bool one_thread_only = false;
    /// Where standard output goes instead of a file of its own: a file of the test's (kept, and
    /// copied to the kept logs once the server has ended), or a descriptor of the test's (the log
    /// is then the test's to read; a log_pipe's is kept when the pipe goes).
    std::string log_file;
    int log_descriptor = -1;
    bool stdout_closed = false;  ///< starts the child with standard output closed
  };

  explicit server_process(options how);
  server_process() : server_process(options{}) {}
  ~server_process();
  server_process(server_process const&) = delete;
  server_process& operator=(server_process const&) = delete;

  /// What the server wrote on standard output so far: its log (nothing when it went to a
  /// descriptor of the test's).
  std::string log() const;

  /// What it wrote on standard error so far.
  std::string errors() const;

  /// Waits until `needle` has appeared `times` times in the log; false at the deadline.
  bool wait_for_log(std::string const& needle, std::chrono::milliseconds deadline,
                    std::size_t times = 1) const;

  /// Waits for the "Server started! [" line.
  bool wait_started() const;

  void signal(int number) const;

  /// The wait status once the process has ended, or nothing at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline);

  /// How many threads the server runs now (as /proc shows the process, less the emulator's own).
  int thread_count() const;

  /// The process's id (the emulator's, when it runs through one).
  pid_t pid() const { return pid_; }

  /// How many descriptors the server holds open now.
  int open_descriptors() const;

  /// What the server's descriptor `fd` is open on, as /proc shows it ("/dev/null", a path,
  /// "pipe:[...]", ...).
  std::string descriptor_target(int fd) const;

 private:
  void keep_test_log_file();

  port_3001_turn turn_;        // held while this server may use port 3001
  std::string kept_log_;       // the kept logs' path for this server, less the extension; or empty
  bool own_stdout_file_;       // stdout_path_ is made here, not the test's
  bool stdout_kept_in_place_;  // ... in the kept logs, where it stays; else it is removed
  std::string stdout_path_;
  bool test_log_kept_ = false;  // the test's own log file has been copied to the kept logs
  std::string runnable_copy_;   // of the binary, for user nobody; empty when not made
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

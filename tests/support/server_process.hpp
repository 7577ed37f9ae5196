#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

/// A deadline stretched by the time scale (for emulators and sanitizers): the build's
/// TCP_SERVER_TIME_SCALE, or the environment variable of that name.
std::chrono::milliseconds scaled(std::chrono::milliseconds deadline);

/// Whether the server runs as a plain native program: not under an emulator or a sanitizer,
/// which need address space and descriptors of their own.
bool plain_native_server();

/// Whether the server is built with ThreadSanitizer.
bool server_under_thread_sanitizer();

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
/// when it cross-compiles), its standard output and error kept in files. The environment
/// variables TCP_SERVER_BINARY and TCP_SERVER_EMULATOR override the build's choices.
/// Killed, if still running, when the object goes.
class server_process {
 public:
  struct options {
    std::vector<std::string> args;  ///< command-line arguments
    rlim_t max_open_files = 0;      ///< RLIMIT_NOFILE of the child; 0 keeps the test's own
    rlim_t max_address_space = 0;   ///< RLIMIT_AS of the child in bytes; 0 keeps the test's own
  };

  explicit server_process(options how);
  server_process() : server_process(options{}) {}
  ~server_process();
  server_process(server_process const&) = delete;
  server_process& operator=(server_process const&) = delete;

  /// What the server wrote on standard output so far: its log.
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

  /// How many descriptors the server holds open now.
  int open_descriptors() const;

 private:
  port_3001_turn turn_;  // held while this server may use port 3001
  std::string stdout_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// SPDX-License-Identifier: MIT
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "kept_logs.hpp"
#include "log_capture.hpp"
#include "log_pipe.hpp"
#include "wait_until.hpp"

namespace {

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// mkstemp creates the file as well as the name, which reserves it; callers open it again by path
// and must unlink it.
std::string temp_path(const char* kind) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir ? dir : "/tmp") + "/tcp_server_" + kind + "_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  ::close(fd);
  return pattern;
}

// Returns -1 when the folder cannot be opened, as for a process that is gone, which keeps that
// apart from an empty folder's 0.
int count_entries(std::string const& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    return -1;
  }
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

}  // namespace

bool plain_native_server() {
  return !server_under_emulator() && *TCP_SERVER_SANITIZE == '\0';
}

bool server_under_emulator() {
  return *TCP_SERVER_EMULATOR != '\0';
}

bool server_under_thread_sanitizer() {
  return std::strstr(TCP_SERVER_SANITIZE, "thread") != nullptr;
}

double time_scale() {
  const double factor = std::atof(TCP_SERVER_TIME_SCALE);
  // atof gives 0 for text that is no number, so an empty or malformed scale leaves deadlines as
  // they are.
  return factor > 0 ? factor : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline) {
  // With a scale of 2.5, 1001 ms becomes 2502 ms: the fraction is cut off.
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(deadline.count()) * time_scale()));
}

// One lock file for all that start servers on port 3001 on this machine (test runs, scripts);
// within this process, turns nest, since the lock belongs to the open file, not the thread.
namespace {
std::mutex turns_mutex;  // guards turns_held and turn_descriptor
int turns_held = 0;
int turn_descriptor = -1;
}  // namespace

port_3001_turn::port_3001_turn() {
  std::lock_guard<std::mutex> guard(turns_mutex);
  // Only the step from 0 to 1 takes the file lock. The mutex stays held during that wait, so other
  // threads here wait too instead of counting themselves in early.
  if (turns_held++ == 0) {
    // O_CLOEXEC matters: a server that inherited this descriptor through exec would keep the lock
    // after it is closed here.
    turn_descriptor = ::open(TCP_SERVER_PORT_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (turn_descriptor >= 0) {
      // Blocks until the other holder lets go; a signal that interrupts the wait starts it again.
      while (::flock(turn_descriptor, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
}

port_3001_turn::~port_3001_turn() {
  std::lock_guard<std::mutex> guard(turns_mutex);
  // With two servers alive the first to go only lowers the count to 1; the second closes the
  // descriptor, which releases the lock.
  if (--turns_held == 0 && turn_descriptor >= 0) {
    ::close(turn_descriptor);
    turn_descriptor = -1;
  }
}

// Members are initialised in the header's order, and each path here depends on the ones before it,
// so reordering the fields breaks this. turn_ comes first, so the port is waited for before any
// file is made, and is given up last, after the destructor has ended the server.
server_process::server_process(options how)
    : kept_log_(next_kept_log()),
      own_stdout_file_(how.log_file.empty()),
      stdout_kept_in_place_(own_stdout_file_ && how.log_descriptor < 0 && !how.stdout_closed &&
                            !kept_log_.empty()),
      stdout_path_(!own_stdout_file_       ? how.log_file
                   : stdout_kept_in_place_ ? kept_log_ + ".out"
                                           : temp_path("out")),
      stderr_path_(kept_log_.empty() ? temp_path("err") : kept_log_ + ".err") {
  if (how.log_descriptor >= 0 && !kept_log_.empty()) {
    log_pipe::keep_server_log(how.log_descriptor, kept_log_ + ".out");
  }
  std::string binary = TCP_SERVER_BINARY;
  const bool as_root = ::geteuid() == 0;
  if (how.one_thread_only && as_root) {
    // User nobody may not reach the build folder; a copy in the temporary folder it can run.
    runnable_copy_ = temp_path("binary");
    std::ifstream from(binary, std::ios::binary);
    // The temporary stream closes at the end of this statement, so the copy is complete and no
    // longer open for writing when it is executed. mkstemp made the file private to its owner,
    // hence the chmod that follows.
    std::ofstream(runnable_copy_, std::ios::binary | std::ios::trunc) << from.rdbuf();
    ::chmod(runnable_copy_.c_str(), 0755);
    binary = runnable_copy_;
  }
  std::vector<std::string> words;
  if (server_under_emulator()) {
    words.emplace_back(TCP_SERVER_EMULATOR);
  }
  words.emplace_back(binary);
  words.insert(words.end(), how.args.begin(), how.args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    // Points into `words`, which must stay unchanged until execv.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  // Everything the child needs is ready before the fork: it only calls async-signal-safe
  // functions until exec.
  const int out = how.log_descriptor >= 0 ? ::fcntl(how.log_descriptor, F_DUPFD_CLOEXEC, 0)
                                          : ::open(stdout_path_.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (how.stdout_closed) {
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(out, STDOUT_FILENO);
    }
    ::dup2(err, STDERR_FILENO);
    const std::pair<int, rlim_t> limits[] = {{RLIMIT_AS, how.max_address_space},
                                             {RLIMIT_DATA, how.max_data},
                                             {RLIMIT_NOFILE, how.max_open_files},
                                             {RLIMIT_NPROC, how.one_thread_only ? 1 : 0}};
    for (auto const& [resource, value] : limits) {
      if (value != 0) {
        // Soft and hard limit are set alike, so an unprivileged server cannot raise its limit
        // again.
        const rlimit limit{value, value};
        ::setrlimit(resource, &limit);
      }
    }
    // The group goes first, since after setuid the process may no longer change it. Status 126
    // tells this failure from a failed execv, 127.
    if (how.one_thread_only && as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
}

server_process::~server_process() {
  // An empty status_ means the child was not reaped yet, so pid_ is still its own; once reaped,
  // the number could belong to another process and must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  keep_test_log_file();
  // Whatever a test asserted, a server that reported a fault under a sanitizer fails it.
  const std::string reported = errors();
  // Checked after the server has ended and before its error file may be unlinked, so the report is
  // whole.
  if (reported.find("Sanitizer") != std::string::npos ||
      reported.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "the server reported a fault:\n" << reported;
  }
  // Spares the test's own log file and anything in the kept logs.
  if (own_stdout_file_ && !stdout_kept_in_place_) {
    ::unlink(stdout_path_.c_str());
  }
  if (kept_log_.empty()) {
    ::unlink(stderr_path_.c_str());
  }
  if (!runnable_copy_.empty()) {
    ::unlink(runnable_copy_.c_str());
  }
}

// Once the server has ended, since the test may remove its file before the object goes.
void server_process::keep_test_log_file() {
  // Both wait_exit and the destructor come here; the flag lets only the first call copy, so a file
  // removed in between does no harm.
  if (!own_stdout_file_ && !kept_log_.empty() && !test_log_kept_) {
    test_log_kept_ = true;
    keep_copy(stdout_path_, kept_log_ + ".out");
  }
}

std::string server_process::log() const {
  return read_file(stdout_path_);
}

std::string server_process::errors() const {
  return read_file(stderr_path_);
}

bool server_process::wait_for_log(std::string const& needle, std::chrono::milliseconds deadline,
                                  std::size_t times) const {
  // Reads the whole log each time, hence the longer period.
  return wait_until([&] { return count_of(log(), needle) >= times; }, deadline,
                    std::chrono::milliseconds(10));
}

bool server_process::wait_started() const {
  return wait_for_log("Server started! [", scaled(std::chrono::seconds(20)));
}

void server_process::signal(int number) const {
  ::kill(pid_, number);
}

std::optional<int> server_process::wait_exit(std::chrono::milliseconds deadline) {
  // The result is dropped because status_ already tells it. Once set, status_ ends later calls at
  // once without another waitpid, which would find no child. The condition is tested before the
  // deadline, so a deadline of 0 still polls once.
  wait_until(
      [this] {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
          status_ = status;
          keep_test_log_file();
        }
        return status_.has_value();
      },
      deadline);
  return status_;
}

int server_process::thread_count() const {
  // Counting only the server's own threads keeps one expectation for every build. Through
  // qemu-user the process also holds the emulator's RCU reclaimer thread, started before the
  // guest program runs; ThreadSanitizer's runtime adds its background thread.
  const bool emulated = server_under_emulator();
  const int runtime_threads = (emulated ? 1 : 0) + (server_under_thread_sanitizer() ? 1 : 0);
  const int tasks = count_entries("/proc/" + std::to_string(pid_) + "/task");
  // Through the emulator, 13 tasks count as 12. A failed count of -1 passes through unchanged
  // rather than becoming -2.
  return tasks > 0 ? tasks - runtime_threads : tasks;
}

int server_process::open_descriptors() const {
  // The folder is opened by the test process, so the look itself adds no descriptor to the
  // server's count.
  return count_entries("/proc/" + std::to_string(pid_) + "/fd");
}

std::string server_process::descriptor_target(int fd) const {
  const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminating zero, so the length comes from `size`; a descriptor that is not
  // open gives an empty string.
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

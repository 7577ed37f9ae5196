// SPDX-License-Identifier: MIT
#include "probe_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait_until.hpp"

namespace {

// A temporary file for one of the child's streams, removed when the object goes.
class output_file {
 public:
  output_file() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir ? dir : "/tmp") + "/tcp_server_probe_XXXXXX";
    // mkstemp fills in the X's inside path_ itself, so path_ names the real file from here on.
    descriptor_ = ::mkstemp(path_.data());
    if (descriptor_ < 0) {
      throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    }
  }
  ~output_file() {
    ::close(descriptor_);
    ::unlink(path_.c_str());
  }
  output_file(output_file const&) = delete;
  output_file& operator=(output_file const&) = delete;

  int descriptor() const { return descriptor_; }
  std::string text() const {
    // Opening by path gives a read position of its own; the one behind descriptor_ is shared with
    // the child and moves as it writes.
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::string path_;
  int descriptor_ = -1;
};

}  // namespace

probe_run run_probe(std::vector<std::string> const& arguments, std::chrono::milliseconds deadline) {
  std::vector<std::string> words;
  // With an emulator set, it becomes argv[0] and the probe its first argument; otherwise the probe
  // is argv[0].
  if (*TCP_SERVER_EMULATOR != '\0') {
    words.emplace_back(TCP_SERVER_EMULATOR);
  }
  words.emplace_back(TCP_SERVER_PROBE_BINARY);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not change or grow before execv.
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  output_file out;
  output_file errors;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.descriptor(), STDOUT_FILENO);
    ::dup2(errors.descriptor(), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  probe_run run;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so polling goes on; it returns pid once,
  // when it reaps the child and fills `status`.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (ended) {
    // An exit with 3 gives 3, and death by signal 11 gives 128 + 11 = 139. A failed execv shows as
    // 127.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Read only after the child was reaped on either path, so the files hold all it wrote.
  run.out = out.text();
  run.errors = errors.text();
  return run;
}

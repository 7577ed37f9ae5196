// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

// The server in a memory cgroup it shares with a neighbour: its messages must leave the
// neighbour the memory it holds, rather than drive the group into the kernel's OOM killer.

namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

std::string first_line_of(std::string const& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool write_file(std::string const& path, std::string const& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Where this process's memory cgroup lives: the directory of its group in the version 1
// memory controller's mount, or in version 2's hierarchy; empty if it has neither.
struct own_group {
  std::string directory;
  bool version_2 = false;
};

own_group find_own_group() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string v1_path, v2_path;
  bool has_v1 = false, has_v2 = false;
  while (std::getline(membership, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers.empty()) {
      has_v2 = true;
      v2_path = line.substr(second + 1);
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      has_v1 = true;
      v1_path = line.substr(second + 1);
    }
  }
  std::ifstream mounts("/proc/self/mountinfo");
  std::string v1_mount, v2_mount;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, top, directory, field;
    fields >> id >> parent >> device >> top >> directory;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (top != "/") {
      continue;  // a mount of a group below the top: the paths would not match
    }
    if (type == "cgroup2") {
      v2_mount = directory;
    } else if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) {
      v1_mount = directory;
    }
  }
  if (has_v1 && !v1_mount.empty()) {
    return {v1_mount + (v1_path == "/" ? "" : v1_path), false};
  }
  if (has_v2 && !v2_mount.empty() &&
      first_line_of(v2_mount + v2_path + "/cgroup.controllers").find("memory") !=
          std::string::npos) {
    return {v2_mount + (v2_path == "/" ? "" : v2_path), true};
  }
  return {};
}

// A memory cgroup of its own for one test, below the test process's group, with a memory
// limit and no swap to escape to; removed when it goes. The test process enters it only to
// start the processes that are to run in it, and leaves again: what it allocates later (the
// messages, the replies) is charged elsewhere.
class memory_cgroup {
 public:
  explicit memory_cgroup(std::size_t limit) {
    const own_group own = find_own_group();
    if (own.directory.empty()) {
      why_not_ = "no memory cgroup controller is mounted for this process";
      return;
    }
    parent_ = own.directory;
    version_2_ = own.version_2;
    const std::string directory = parent_ + "/tcp_server_test_" + std::to_string(::getpid());
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      why_not_ = "cannot make a cgroup in " + parent_ + ": " + std::strerror(errno);
      return;
    }
    directory_ = directory;
    if (!write_file(directory_ + (version_2_ ? "/memory.max" : "/memory.limit_in_bytes"),
                    std::to_string(limit))) {
      why_not_ = "cannot set the memory limit of " + directory_;
    }
    // Where the machine swaps, the neighbour is to stay in memory, as a real one would have to.
    write_file(directory_ + (version_2_ ? "/memory.swap.max" : "/memory.swappiness"), "0");
  }

  ~memory_cgroup() {
    if (directory_.empty()) {
      return;
    }
    // The processes in it have ended by now; the kernel removes a group only once they have
    // all gone, which it records a moment after their exit.
    wait_until([&] { return ::rmdir(directory_.c_str()) == 0 || errno != EBUSY; }, 10s);
  }

  memory_cgroup(memory_cgroup const&) = delete;
  memory_cgroup& operator=(memory_cgroup const&) = delete;

  /// Why the group cannot be used; empty when it can.
  std::string const& why_not() const { return why_not_; }

  /// This test process inside the group while it lives: the processes it starts meanwhile
  /// start in the group.
  class inside {
   public:
    explicit inside(memory_cgroup const& group) : group_(group), entered_(group.move_here(true)) {}
    ~inside() {
      if (entered_) {
        group_.move_here(false);
      }
    }
    inside(inside const&) = delete;
    inside& operator=(inside const&) = delete;
    bool entered() const { return entered_; }

   private:
    memory_cgroup const& group_;
    const bool entered_;
  };

  /// How many processes of the group the kernel's OOM killer has killed.
  std::size_t oom_kills() const {
    std::ifstream in(directory_ + (version_2_ ? "/memory.events" : "/memory.oom_control"));
    std::string key;
    std::size_t value = 0;
    while (in >> key >> value) {
      if (key == "oom_kill") {
        return value;
      }
    }
    return 0;
  }

  /// The most memory the group has held (version 1), or 0 where that is not kept.
  std::size_t peak() const {
    const std::string text = first_line_of(directory_ + "/memory.max_usage_in_bytes");
    return text.empty() ? 0 : std::stoull(text);
  }

 private:
  // Moves this test process into the group, or back to where it was.
  bool move_here(bool in) const {
    return write_file((in ? directory_ : parent_) + "/cgroup.procs", std::to_string(::getpid()));
  }

  std::string parent_;
  std::string directory_;
  bool version_2_ = false;
  std::string why_not_;
};

// A process that holds `size` bytes of memory it has touched, until the test lets it go or
// the kernel kills it.
class neighbour {
 public:
  explicit neighbour(std::size_t size) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process may have had other threads.
      ::close(ready[0]);
      ::close(hold[1]);
      auto* memory = static_cast<volatile char*>(
          ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (memory == MAP_FAILED) {
        ::_exit(2);
      }
      for (std::size_t at = 0; at < size; at += 4096) {
        memory[at] = 1;
      }
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) {
        ::_exit(3);
      }
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }

  ~neighbour() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {ready_, hold_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  neighbour(neighbour const&) = delete;
  neighbour& operator=(neighbour const&) = delete;

  /// Waits until it has touched all its memory; false if it ended or the deadline passed.
  bool wait_ready(std::chrono::milliseconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const int flags = ::fcntl(ready_, F_GETFL);
    ::fcntl(ready_, F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t count = ::read(ready_, &byte, 1);
      if (count == 1) {
        return true;
      }
      if (count == 0) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  /// Whether it still runs.
  bool alive() {
    if (status_) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

  /// Lets it go, and its wait status once it has ended.
  std::optional<int> release(std::chrono::milliseconds deadline) {
    ::close(hold_);
    hold_ = -1;
    wait_until([&] { return !alive(); }, deadline);
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int hold_ = -1;
  std::optional<int> status_;
};

std::string wait_status_text(std::optional<int> status) {
  if (!status) {
    return "still running";
  }
  if (WIFSIGNALED(*status)) {
    return std::string("killed by ") + ::strsignal(WTERMSIG(*status));
  }
  return "exited with status " + std::to_string(WEXITSTATUS(*status));
}

// 512 MiB for the group, 350 MiB of it held by a neighbour, and three clients that send 60 MiB
// each at once: together more than the group has left. Each message comes back whole or is
// reset; the neighbour keeps its memory, and the kernel kills no one.
TEST(server_memory, three_large_messages_leave_a_neighbour_in_its_cgroup_alive) {
  if (!plain_native_server()) {
    GTEST_SKIP() << "emulators and sanitizers need more memory than the cgroup leaves";
  }
  memory_cgroup group(512 * mebibyte);
  if (!group.why_not().empty()) {
    GTEST_SKIP() << "no memory cgroup can be made here: " << group.why_not();
  }
  const std::string message = random_bytes(60 * mebibyte, 17);
  const port_3001_turn turn;  // before entering: the wait for it may be long

  std::optional<neighbour> next_door;
  std::optional<server_process> server;
  {
    const memory_cgroup::inside in(group);
    ASSERT_TRUE(in.entered()) << "cannot enter the cgroup";
    next_door.emplace(350 * mebibyte);
    server.emplace();
  }
  ASSERT_TRUE(next_door->wait_ready(scaled(20s))) << "the neighbour could not take its memory";
  ASSERT_TRUE(ready(*server));

  std::vector<exchange_result> results(3);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back(
        [&results, &message, i] { results[i] = send_and_read_back(message, scaled(120s)); });
  }
  for (auto& client : clients) {
    client.join();
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(results[i].exact || results[i].reset)
        << results[i].received << " bytes back without a reset";
  }
  // Each reset is the budget's doing, said in the log.
  const auto resets =
      std::count_if(results.begin(), results.end(), [](auto& r) { return r.reset; });
  EXPECT_TRUE(server->wait_for_log("Message over the memory budget after ", scaled(20s),
                                   static_cast<std::size_t>(resets)))
      << server->log();
  EXPECT_TRUE(next_door->alive()) << "the neighbour " << wait_status_text(next_door->release(0ms));
  EXPECT_EQ(group.oom_kills(), 0u) << "the group's peak " << group.peak() / mebibyte << " MiB";
  expect_still_serving(*server, 18);
  expect_clean_stop(*server);
  const auto status = next_door->release(scaled(20s));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(status);
  std::cout << "exact replies: "
            << std::count_if(results.begin(), results.end(), [](auto& r) { return r.exact; })
            << " of " << results.size() << "; the group's peak " << group.peak() / mebibyte
            << " MiB\n";
}

}  // namespace

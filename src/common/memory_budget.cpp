// SPDX-License-Identifier: MIT
#include "common/memory_budget.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "common/settings.hpp"

namespace {

constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// The files read on every growth step are a few KiB at most (memory.stat, /proc/self/status).
constexpr std::size_t file_buffer_size = 16 * 1024;

// Reads a small file into `buffer`, without allocating, for the growth steps, which must not
// throw; its length, or nothing if it cannot be read.
std::optional<std::size_t> read_small_file(std::string const& path, char* buffer,
                                           std::size_t size) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::size_t length = 0;
  while (length < size) {
    const ssize_t count = ::read(fd, buffer + length, size - length);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    length += static_cast<std::size_t>(count);
  }
  ::close(fd);
  return length;
}

// The decimal number at the start of `text`, after blanks; nothing if there is none.
std::optional<std::size_t> number_at(const char* text, const char* end) noexcept {
  while (text < end && (*text == ' ' || *text == '\t')) {
    ++text;
  }
  if (text == end || *text < '0' || *text > '9') {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (; text < end && *text >= '0' && *text <= '9'; ++text) {
    const auto digit = static_cast<std::size_t>(*text - '0');
    if (value > (no_limit - digit) / 10) {
      return no_limit;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The number on the line of a key-value file that starts with `key` ("MemAvailable:",
// "inactive_file "), or nothing when no line does.
std::optional<std::size_t> figure_in(std::string const& path, const char* key) noexcept {
  char buffer[file_buffer_size];
  const auto length = read_small_file(path, buffer, sizeof buffer);
  if (!length) {
    return std::nullopt;
  }
  const char* const end = buffer + *length;
  const std::size_t key_length = std::strlen(key);
  for (const char* line = buffer; line < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', end - line));
    line_end = line_end != nullptr ? line_end : end;
    if (static_cast<std::size_t>(line_end - line) > key_length &&
        std::memcmp(line, key, key_length) == 0) {
      return number_at(line + key_length, line_end);
    }
    line = line_end + 1;
  }
  return std::nullopt;
}

// A figure in kB (/proc/meminfo, /proc/self/status) in bytes.
std::optional<std::size_t> kib_figure_in(std::string const& path, const char* key) noexcept {
  const auto kib = figure_in(path, key);
  if (!kib) {
    return std::nullopt;
  }
  return *kib > no_limit / 1024 ? no_limit : *kib * 1024;
}

// The number in a one-number file such as memory.current; nothing when it cannot be read.
std::optional<std::size_t> number_in(std::string const& path) noexcept {
  char buffer[64];
  const auto length = read_small_file(path, buffer, sizeof buffer);
  if (!length) {
    return std::nullopt;
  }
  return number_at(buffer, buffer + *length);
}

// A memory limit: no limit when the file is missing or says "max".
std::size_t limit_in(std::string const& path) noexcept {
  return number_in(path).value_or(no_limit);
}

bool readable(std::string const& path) {
  return ::access(path.c_str(), R_OK) == 0;
}

// `path` under the root the budget reads from.
std::string under(std::string const& root, std::string const& path) {
  std::string joined = root;
  while (!joined.empty() && joined.back() == '/') {
    joined.pop_back();
  }
  return joined + path;
}

// Where a cgroup hierarchy is mounted: the directory and the group that is its top.
struct mount {
  std::string directory;
  std::string top = "/";
};

// The mount of version 2's hierarchy, or of version 1's memory controller, from
// /proc/self/mountinfo; where systems usually mount it when that does not say.
mount cgroup_mount(std::string const& root, bool version_2) {
  std::ifstream mounts(under(root, "/proc/self/mountinfo"));
  std::string line;
  while (std::getline(mounts, line)) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) {
      continue;
    }
    std::istringstream before(line.substr(0, separator));
    std::istringstream after(line.substr(separator + 3));
    std::string id, parent, device, top, directory, type, source, options;
    if (!(before >> id >> parent >> device >> top >> directory) ||
        !(after >> type >> source >> options)) {
      continue;
    }
    const bool memory_v1 =
        type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos;
    if (version_2 ? type == "cgroup2" : memory_v1) {
      return {under(root, directory), top};
    }
  }
  return {under(root, version_2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory"), "/"};
}

}  // namespace

// The memory cgroups of this process, its own group first and then each one above it up to the
// top of the hierarchy: version 2's groups where the memory controller is on (they have
// memory.max), or version 1's memory controller.
std::vector<memory_budget::cgroup_files> memory_budget::memory_cgroups(std::string const& root) {
  std::vector<cgroup_files> groups;
  std::ifstream membership(under(root, "/proc/self/cgroup"));
  std::string line;
  while (std::getline(membership, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool version_2 = controllers.empty();
    if (!version_2 && ("," + controllers + ",").find(",memory,") == std::string::npos) {
      continue;
    }
    const mount where = cgroup_mount(root, version_2);
    std::string path = line.substr(second + 1);
    // A group seen from a mount of a group below the top: its path below that group.
    if (where.top != "/" && path.compare(0, where.top.size(), where.top) == 0 &&
        (path.size() == where.top.size() || path[where.top.size()] == '/')) {
      path.erase(0, where.top.size());
    }
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    for (;;) {
      const std::string directory = where.directory + path + "/";
      cgroup_files files{directory + (version_2 ? "memory.max" : "memory.limit_in_bytes"),
                         directory + (version_2 ? "memory.current" : "memory.usage_in_bytes"),
                         directory + "memory.stat", !version_2};
      if (readable(files.limit)) {
        groups.push_back(std::move(files));
      }
      if (path.empty()) {
        break;
      }
      const std::size_t parent = path.rfind('/');
      if (parent == std::string::npos) {
        break;
      }
      path.erase(parent);
    }
  }
  return groups;
}

namespace {

std::size_t soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return no_limit;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// What is left of `limit` beyond what the process holds of what it counts ("VmRSS:", ...).
std::size_t left_of(std::size_t limit, std::string const& status, const char* figure) {
  if (limit == no_limit) {
    return no_limit;
  }
  const std::size_t held = kib_figure_in(status, figure).value_or(0);
  return limit > held ? limit - held : 0;
}

}  // namespace

memory_budget::memory_budget(std::size_t limit, std::string const& root)
    : limit_(limit),
      checks_headroom_(true),
      meminfo_(under(root, "/proc/meminfo")),
      status_(under(root, "/proc/self/status")),
      cgroups_(memory_cgroups(root)),
      anonymous_at_start_(kib_figure_in(status_, "RssAnon:").value_or(0)) {}

memory_budget::memory_budget() noexcept
    : limit_(no_limit), checks_headroom_(false), anonymous_at_start_(0) {}

bool memory_budget::take(std::size_t bytes) noexcept {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) {
      return false;
    }
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  // Reserved first and checked with every reservation made so far, this one included: steps
  // taken at once on several threads each count the others', so they cannot all pass on the
  // same free memory (at worst both are refused).
  if (checks_headroom_ && !leaves_headroom(in_use_.load(std::memory_order_relaxed), bytes)) {
    give_back(bytes);
    return false;
  }
  return true;
}

void memory_budget::give_back(std::size_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

// The rule: were every reservation filled now, the machine and each group would still have the
// margin free. What the machine and the groups report free already excludes the pages the
// messages have touched; the pages reserved but not yet touched are not in their usage, so
// they are taken off. The touched part is the process's anonymous memory beyond what it had at
// the start (message buffers are anonymous mappings and are most of what grows), never more
// than what was reserved before this step, which is not even mapped yet.
bool memory_budget::leaves_headroom(std::size_t reserved, std::size_t step) const noexcept {
  const std::size_t free = free_now();
  if (free == no_limit) {
    return true;
  }
  const std::size_t anonymous = kib_figure_in(status_, "RssAnon:").value_or(0);
  const std::size_t touched =
      std::min(reserved - std::min(reserved, step),
               anonymous > anonymous_at_start_ ? anonymous - anonymous_at_start_ : 0);
  return free >= settings::memory_headroom &&
         free - settings::memory_headroom >= reserved - touched;
}

// What the tightest of the machine and the process's cgroups has free now: the machine's
// MemAvailable; a group's limit less its working set, which is its usage less the inactive file
// cache that the kernel drops before it reclaims anything else.
std::size_t memory_budget::free_now() const noexcept {
  std::size_t free = kib_figure_in(meminfo_, "MemAvailable:").value_or(no_limit);
  for (cgroup_files const& group : cgroups_) {
    const std::size_t limit = limit_in(group.limit);
    if (limit == no_limit) {
      continue;
    }
    const std::size_t usage = number_in(group.usage).value_or(0);
    std::optional<std::size_t> inactive;
    if (group.version_1) {
      inactive = figure_in(group.stat, "total_inactive_file ");
    }
    if (!inactive) {
      inactive = figure_in(group.stat, "inactive_file ");
    }
    const std::size_t working_set = usage - std::min(usage, inactive.value_or(0));
    free = std::min(free, limit > working_set ? limit - working_set : 0);
  }
  return free;
}

memory_budget& memory_budget::unlimited() noexcept {
  static memory_budget none;
  return none;
}

std::size_t memory_budget::for_this_process(std::string const& root) {
  std::size_t cgroup_limit = no_limit;
  for (cgroup_files const& group : memory_cgroups(root)) {
    cgroup_limit = std::min(cgroup_limit, limit_in(group.limit));
  }
  const std::size_t physical =
      kib_figure_in(under(root, "/proc/meminfo"), "MemTotal:").value_or(no_limit);
  const std::string status = under(root, "/proc/self/status");
  // Each limit counts something else: resident memory, address space, writable private memory.
  const std::size_t left =
      std::min({left_of(physical, status, "VmRSS:"), left_of(cgroup_limit, status, "VmRSS:"),
                left_of(soft_limit(RLIMIT_AS), status, "VmSize:"),
                left_of(soft_limit(RLIMIT_DATA), status, "VmData:")});
  if (left == no_limit) {
    return no_limit;
  }
  return left > settings::memory_own_needs ? (left - settings::memory_own_needs) / 2 : 0;
}

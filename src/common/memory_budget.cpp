// SPDX-License-Identifier: MIT
#include "common/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;
constexpr std::size_t own_needs = 64 * mebibyte;
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

std::size_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                               : no_limit;
}

// A number from a one-line file such as a cgroup's memory limit; no limit when the file is
// missing or says "max".
std::size_t number_in(std::string const& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") {
    return no_limit;
  }
  try {
    return static_cast<std::size_t>(std::stoull(text));
  } catch (std::exception const&) {
    return no_limit;
  }
}

// The tightest memory limit on the cgroup this process is in and on those above it: version 2's
// memory.max, or version 1's memory.limit_in_bytes of the memory controller.
std::size_t cgroup_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::size_t limit = no_limit;
  while (std::getline(groups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool version_2 = controllers.empty();
    if (!version_2 && ("," + controllers + ",").find(",memory,") == std::string::npos) {
      continue;
    }
    for (;;) {
      limit = std::min(
          limit, version_2 ? number_in("/sys/fs/cgroup" + path + "/memory.max")
                           : number_in("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
      if (path.empty() || path == "/") {
        break;
      }
      path.erase(path.rfind('/'));
    }
  }
  return limit;
}

std::size_t soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return no_limit;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A figure of this process's memory from /proc/self/status ("VmSize:", "VmData:", "VmRSS:").
std::size_t held_now(std::string const& figure) {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == figure && status >> kib) {
      return kib * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// What is left of `limit` beyond what the process holds of what it counts.
std::size_t left_of(std::size_t limit, std::string const& figure) {
  if (limit == no_limit) {
    return no_limit;
  }
  const std::size_t held = held_now(figure);
  return limit > held ? limit - held : 0;
}

}  // namespace

bool memory_budget::take(std::size_t bytes) noexcept {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) {
      return false;
    }
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void memory_budget::give_back(std::size_t bytes) noexcept {
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

memory_budget& memory_budget::unlimited() noexcept {
  static memory_budget none(no_limit);
  return none;
}

std::size_t memory_budget::for_this_process() {
  // Each limit counts something else: resident memory, address space, writable private memory.
  const std::size_t left = std::min(
      {left_of(physical_memory(), "VmRSS:"), left_of(cgroup_limit(), "VmRSS:"),
       left_of(soft_limit(RLIMIT_AS), "VmSize:"), left_of(soft_limit(RLIMIT_DATA), "VmData:")});
  if (left == no_limit) {
    return no_limit;
  }
  return left > own_needs ? (left - own_needs) / 2 : 0;
}

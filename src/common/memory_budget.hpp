// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

/// How many bytes the messages of all connections may hold at once: being read, queued, being
/// written back. A message that would cross it is given up, so that no message ever takes the
/// memory the process needs, or another client's message. Each growth step also needs headroom
/// in the machine and in the process's memory cgroups as they stand at that moment, so that the
/// messages never push the neighbours that share them into the kernel's OOM killer.
/// Taken by readers as their messages grow and given back as messages go, from any thread:
/// `in_use_` is atomic, everything else is fixed at construction, and no lock is needed. Owned
/// by the server, which outlives every message.
class memory_budget {
 public:
  /// A budget of `limit` bytes, each step of which also needs headroom in the machine and the
  /// cgroups as the files under `root` (`/proc`, the cgroup mounts) show them.
  explicit memory_budget(std::size_t limit, std::string const& root = "/");

  memory_budget(memory_budget const&) = delete;
  memory_budget& operator=(memory_budget const&) = delete;

  /// Takes `bytes` if that keeps the messages within the limit and leaves headroom; false,
  /// taking nothing, if not.
  bool take(std::size_t bytes) noexcept;

  /// Gives back bytes taken before.
  void give_back(std::size_t bytes) noexcept;

  /// A budget without limit and without headroom checks, for buffers that belong to no server.
  static memory_budget& unlimited() noexcept;

  /// The budget this process can afford: half of what is left of its tightest limit once what
  /// it holds now and 64 MiB for its own needs are taken off. The limits are physical memory
  /// and its cgroups' memory limits (against what it has resident), its address-space limit
  /// (against the address space it holds) and its data limit (against its data). `root` is
  /// where `/proc` and the cgroup mounts are read.
  static std::size_t for_this_process(std::string const& root = "/");

 private:
  /// The files of one of the process's memory cgroups, the own group first, then those above.
  struct cgroup_files {
    std::string limit;       // memory.max or memory.limit_in_bytes
    std::string usage;       // memory.current or memory.usage_in_bytes
    std::string stat;        // memory.stat
    bool version_1 = false;  // whose memory.stat counts the whole subtree as total_*
  };

  static std::vector<cgroup_files> memory_cgroups(std::string const& root);

  memory_budget() noexcept;
  bool leaves_headroom(std::size_t reserved, std::size_t step) const noexcept;
  std::size_t free_now() const noexcept;

  const std::size_t limit_;
  const bool checks_headroom_;
  const std::string meminfo_;  // <root>/proc/meminfo
  const std::string status_;   // <root>/proc/self/status
  const std::vector<cgroup_files> cgroups_;
  // Anonymous memory the process had resident when the budget was made: what it holds beyond
  // that is counted as the part of the reservations it has touched.
  const std::size_t anonymous_at_start_;
  std::atomic<std::size_t> in_use_{0};
};

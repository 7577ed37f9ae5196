// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>

/// How many bytes the messages of all connections may hold at once: being read, queued, being
/// written back. A message that would cross it is given up, so that no message ever takes the
/// memory the process needs, or another client's message. Taken by readers as their messages
/// grow and given back as messages go, from any thread: `in_use_` is atomic, and no lock is
/// needed. Owned by the server, which outlives every message.
class memory_budget {
 public:
  /// A budget of `limit` bytes.
  explicit memory_budget(std::size_t limit) noexcept : limit_(limit) {}

  memory_budget(memory_budget const&) = delete;
  memory_budget& operator=(memory_budget const&) = delete;

  /// Takes `bytes` if that keeps the messages within the limit; false, taking nothing, if not.
  bool take(std::size_t bytes) noexcept;

  /// Gives back bytes taken before.
  void give_back(std::size_t bytes) noexcept;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }

  /// A budget without limit, for buffers that belong to no server.
  static memory_budget& unlimited() noexcept;

  /// The budget this process can afford: half of what is left of its tightest limit once what
  /// it holds now and 64 MiB for its own needs are taken off. The limits are physical memory
  /// and its cgroup's memory limit (against what it has resident), its address-space limit
  /// (against the address space it holds) and its data limit (against its data).
  static std::size_t for_this_process();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "common/memory_budget.hpp"

/// The bytes of one message, in one anonymous mapping of their own. The reader appends to it as
/// the bytes come; from then on it is only read, by the reply and by anyone who shares it.
/// Growing moves the mapping with `mremap` and never copies the bytes already in; large mappings
/// get huge pages before they are filled. The address space it holds is taken from a memory
/// budget, and goes back to the budget and to the system when it goes.
/// Filled by one thread; once handed on (as a shared handle to a const buffer) it is immutable,
/// so any number of threads may read it without a lock.
class message_buffer {
 public:
  /// What `make_room` could do.
  enum class room { made, over_budget, no_memory };

  /// An empty buffer that takes its memory from `budget`, which must outlive it.
  explicit message_buffer(memory_budget& budget = memory_budget::unlimited()) noexcept
      : budget_(budget) {}
  ~message_buffer();
  message_buffer(message_buffer const&) = delete;
  message_buffer& operator=(message_buffer const&) = delete;

  /// Makes room for at least `bytes` more after those in. When the budget or the system cannot
  /// give the memory, says which, and leaves the buffer as it was.
  room make_room(std::size_t bytes) noexcept;

  /// Where the next bytes go, and how many fit there without `make_room`.
  char* free_space() noexcept { return data_ + size_; }
  std::size_t free_size() const noexcept { return capacity_ - size_; }

  /// Counts `bytes` written at `free_space()` as part of the message.
  void commit(std::size_t bytes) noexcept { size_ += bytes; }

  /// The message's bytes.
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  /// The bytes of address space the buffer holds, at least `size()`.
  std::size_t capacity() const noexcept { return capacity_; }

  /// The capacity the buffer grows to, from `capacity`, to take at least `needed` bytes.
  static std::size_t next_capacity(std::size_t capacity, std::size_t needed) noexcept;

 private:
  memory_budget& budget_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

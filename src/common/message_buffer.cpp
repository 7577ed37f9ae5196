// SPDX-License-Identifier: MIT
#include "common/message_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "common/settings.hpp"

namespace {

// Larger than any address space a process gets; keeps the arithmetic below from overflowing.
constexpr std::size_t largest_message = std::size_t{1} << 56;
// Faulting hundreds of MiB in 4 KiB at a time costs more than moving the bytes; below this a
// message is too small for huge pages to matter.
constexpr std::size_t huge_page_threshold = 8 * 1024 * 1024;

void* map_anonymous(std::size_t size) {
  return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// Moves a mapping to a larger one. The kernel moves the pages themselves; ThreadSanitizer cannot
// follow that (it would see each new buffer with the history of whatever lived at its address
// before), so under it the bytes are copied instead.
void* grow_mapping(char* data, std::size_t used, std::size_t capacity, std::size_t grown) {
#if defined(__SANITIZE_THREAD__)
  void* larger = map_anonymous(grown);
  if (larger != MAP_FAILED) {
    std::memcpy(larger, data, used);
    ::munmap(data, capacity);
  }
  return larger;
#else
  static_cast<void>(used);
  return ::mremap(data, capacity, grown, MREMAP_MAYMOVE);
#endif
}

}  // namespace

message_buffer::~message_buffer() {
  if (data_ != nullptr) {
    ::munmap(data_, capacity_);
    budget_.give_back(capacity_);
  }
}

std::size_t message_buffer::next_capacity(std::size_t capacity, std::size_t needed) noexcept {
  std::size_t next = std::max(capacity, settings::message_first_capacity);
  while (next < needed && next < settings::message_largest_step) {
    next *= 2;
  }
  if (next < needed) {
    next += (needed - next + settings::message_largest_step - 1) / settings::message_largest_step *
            settings::message_largest_step;
  }
  return next;
}

message_buffer::room message_buffer::make_room(std::size_t bytes) noexcept {
  if (bytes <= free_size()) {
    return room::made;
  }
  if (bytes > largest_message - size_) {
    return room::no_memory;
  }
  const std::size_t grown = next_capacity(capacity_, size_ + bytes);
  if (!budget_.take(grown - capacity_)) {
    return room::over_budget;
  }
  void* moved =
      data_ == nullptr ? map_anonymous(grown) : grow_mapping(data_, size_, capacity_, grown);
  if (moved == MAP_FAILED) {
    budget_.give_back(grown - capacity_);
    return room::no_memory;
  }
  data_ = static_cast<char*>(moved);
  capacity_ = grown;
  if (capacity_ >= huge_page_threshold) {
    // A kernel without transparent huge pages just says no.
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  return room::made;
}

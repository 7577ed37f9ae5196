// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/message_buffer.hpp"

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

// `size` bytes that differ from one offset to the next, quickly made even for tens of MiB.
std::string bytes_of(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 24);
  }
  return bytes;
}

// Appends `bytes` the way the reader does: room first, then the bytes at the free space.
bool append(message_buffer& buffer, std::string const& bytes) {
  if (buffer.make_room(bytes.size()) != message_buffer::room::made) {
    return false;
  }
  std::memcpy(buffer.free_space(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  return true;
}

TEST(message_buffer, maps_nothing_until_asked_and_keeps_every_byte_while_it_grows) {
  message_buffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 0u);

  // Pieces of awkward sizes, across the doubling steps and the first fixed step beyond 64 MiB.
  std::string whole;
  unsigned seed = 1;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{65535}, std::size_t{2},
                                  3 * mebibyte + 5, 61 * mebibyte, 7 * mebibyte}) {
    const std::string bytes = bytes_of(piece, seed++);
    ASSERT_TRUE(append(buffer, bytes)) << piece;
    whole += bytes;
    ASSERT_EQ(buffer.size(), whole.size());
    ASSERT_GE(buffer.capacity(), buffer.size());
    ASSERT_EQ(buffer.free_size(), buffer.capacity() - buffer.size());
  }
  EXPECT_TRUE(std::memcmp(buffer.data(), whole.data(), whole.size()) == 0);
  // Beyond 64 MiB the address space held past the message stays under one step.
  EXPECT_LT(buffer.capacity() - buffer.size(), 64 * mebibyte);
}

TEST(message_buffer, grows_by_doubling_then_by_fixed_steps) {
  struct growth_case {
    std::size_t capacity;
    std::size_t needed;
    std::size_t grown;
  };
  const growth_case cases[] = {
      {0, 1, 64 * 1024},
      {64 * 1024, 64 * 1024 + 1, 128 * 1024},
      {0, 5 * mebibyte, 8 * mebibyte},
      {64 * mebibyte, 64 * mebibyte + 1, 128 * mebibyte},
      {128 * mebibyte, 300 * mebibyte, 320 * mebibyte},
  };
  for (growth_case const& c : cases) {
    EXPECT_EQ(message_buffer::next_capacity(c.capacity, c.needed), c.grown)
        << c.capacity << " for " << c.needed;
  }
}

TEST(message_buffer, a_growth_the_system_refuses_leaves_the_buffer_as_it_was) {
  message_buffer buffer;
  ASSERT_TRUE(append(buffer, "kept"));
  const std::size_t capacity = buffer.capacity();
  // More than any address space holds.
  EXPECT_EQ(buffer.make_room(static_cast<std::size_t>(-1) / 4), message_buffer::room::no_memory);
  EXPECT_EQ(buffer.capacity(), capacity);
  ASSERT_EQ(buffer.size(), 4u);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "kept");
  EXPECT_TRUE(append(buffer, " and more"));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "kept and more");
}

}  // namespace

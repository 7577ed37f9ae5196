// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/messagequeue.hpp"
#include "common/settings.hpp"
#include "log_capture.hpp"

namespace {

constexpr std::size_t capacity = settings::queue_capacity;
constexpr int records = static_cast<int>(capacity) + 1;

// Record n comes from 127.0.0.n, port 1000 + n, and carries bytes that a text copy could mangle.
// Its token, when `told` is given, adds n to it as it goes.
boost::shared_ptr<TcpData> record_of(int n, std::vector<int>* told = nullptr) {
  auto record = boost::make_shared<TcpData>();
  const std::string text = "message " + std::to_string(n) + std::string("\0\n\xff", 3);
  const auto bytes = boost::make_shared<message_buffer>();
  bytes->make_room(text.size());
  std::copy(text.begin(), text.end(), bytes->free_space());
  bytes->commit(text.size());
  record->text = bytes;
  record->port = static_cast<unsigned short>(1000 + n);
  record->origin.client.connection = static_cast<std::uint64_t>(n);
  record->origin.client.peer = {"127.0.0." + std::to_string(n), record->port};
  if (told != nullptr) {
    record->origin.handled = handled_token([told, n] { told->push_back(n); });
  }
  return record;
}

// One operation on the queue and the lines it must write, all at error level from the header.
struct queue_step {
  const char* operation;  // "push" or "pop"
  int record;             // the record pushed, or the one the pop must return (0: none)
  std::vector<std::string> lines;
};

TEST(messagequeue, keeps_the_newest_records_in_order_and_says_what_it_drops) {
  std::vector<queue_step> steps;
  for (int n = 1; n <= static_cast<int>(capacity); ++n) {
    steps.push_back({"push", n, {" called"}});
  }
  steps.push_back(
      {"push", 11, {" called", "Message queue full, dropped the message of [127.0.0.1:1001]"}});
  for (int n = 2; n <= records; ++n) {
    steps.push_back({"pop", n, {" called"}});
  }
  steps.push_back({"pop", 0, {" called", "empty message queue"}});
  steps.push_back({"pop", 0, {" called", "empty message queue"}});

  log_capture capture;
  std::vector<int> told;  // the records whose tokens have gone, in that order
  messagequeue queue(capacity);
  std::vector<boost::shared_ptr<TcpData>> made;
  for (int n = 1; n <= records; ++n) {
    made.push_back(record_of(n, &told));
  }

  std::size_t seen = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    queue_step const& step = steps[i];
    SCOPED_TRACE(std::string("step ") + std::to_string(i) + ": " + step.operation + " " +
                 std::to_string(step.record));
    if (std::string(step.operation) == "push") {
      // The queue alone holds the record from here on, as the server's receive path leaves it.
      queue.push(made[static_cast<std::size_t>(step.record - 1)]);
      made[static_cast<std::size_t>(step.record - 1)].reset();
    } else {
      const boost::shared_ptr<TcpData> popped = queue.pop();
      if (step.record == 0) {
        EXPECT_FALSE(popped);
      } else {
        const auto expected = record_of(step.record);
        ASSERT_TRUE(popped);
        EXPECT_EQ(std::string(popped->text->data(), popped->text->size()),
                  std::string(expected->text->data(), expected->text->size()));
        EXPECT_EQ(popped->port, expected->port);
        EXPECT_EQ(popped->origin.client.connection, expected->origin.client.connection);
      }
    }
    if (std::string(step.operation) == "pop" && step.record != 0) {
      // The popped record is gone, and its token with it: the one it was made with.
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.back(), step.record);
    }

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), seen + step.lines.size()) << capture.text();
    for (std::size_t k = 0; k < step.lines.size(); ++k) {
      const auto line = parse_log_line(lines[seen + k]);
      ASSERT_TRUE(line) << lines[seen + k];
      EXPECT_EQ(line->tag, "[ERR]");
      EXPECT_EQ(line->file, "common/messagequeue.hpp");
      EXPECT_EQ(line->function, step.operation);
      EXPECT_EQ(line->message, step.lines[k]);
    }
    seen = lines.size();

    if (i == capacity) {
      // Dropping the oldest releases it, and with it the token its session waits on; no other.
      EXPECT_EQ(told, std::vector<int>{1});
    }
  }
  std::vector<int> all(static_cast<std::size_t>(records));
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(told, all);
}

TEST(messagequeue, destroying_it_releases_the_records_it_holds) {
  log_capture capture;
  std::vector<int> told;
  {
    messagequeue queue(capacity);
    for (int n = 1; n <= 3; ++n) {
      queue.push(record_of(n, &told));
    }
    EXPECT_TRUE(told.empty());
  }
  EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
}

}  // namespace

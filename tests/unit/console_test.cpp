// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.hpp"
#include "common/logger.hpp"
#include "log_lines.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// The console writing into a pipe whose other end the test reads; standard output again after.
class console_into_pipe {
 public:
  explicit console_into_pipe(int flags = 0) {
    EXPECT_EQ(::pipe2(ends_, O_CLOEXEC | flags), 0);
    console::instance().use_descriptor(ends_[1]);
  }
  ~console_into_pipe() {
    console::instance().use_descriptor(STDOUT_FILENO);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  console_into_pipe(console_into_pipe const&) = delete;
  console_into_pipe& operator=(console_into_pipe const&) = delete;

  int reader() const { return ends_[0]; }
  int writer() const { return ends_[1]; }

  // All there is to read now.
  std::string drain() {
    std::string text;
    const int flags = ::fcntl(ends_[0], F_GETFL);
    ::fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK);
    char chunk[65536];
    for (ssize_t count; (count = ::read(ends_[0], chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(count));
    }
    ::fcntl(ends_[0], F_SETFL, flags);
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(console, lines_of_many_threads_come_whole_and_each_threads_in_order) {
  constexpr int threads = 8;
  constexpr int lines_per_thread = 2000;
  console_into_pipe pipe;
  std::string received;
  std::thread reading([&] {
    char chunk[65536];
    for (ssize_t count; (count = ::read(pipe.reader(), chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(count));
      if (count_of(received, "\n") == static_cast<std::size_t>(threads * lines_per_thread)) {
        break;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < lines_per_thread; ++i) {
        LOG_LINE(info, "thread " << t << " line " << i);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  reading.join();

  EXPECT_TRUE(well_formed(received));
  std::map<int, int> next;  // each thread's next line number
  for (auto const& line : lines_of(received)) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d line %d", &thread, &number), 2)
        << line.message;
    EXPECT_EQ(number, next[thread]) << "thread " << thread << "'s lines out of order";
    next[thread] = number + 1;
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(next[t], lines_per_thread) << "thread " << t;
  }
}

// After the stop, a standard output with little room cuts a line; what is left of that line
// must come before the next line, not be glued to it.
TEST(console, a_line_cut_after_the_stop_is_finished_before_the_next_one) {
  console_into_pipe pipe(O_NONBLOCK);
  ::fcntl(pipe.writer(), F_SETPIPE_SZ, 4096);
  const std::string filler(3000, 'f');
  ASSERT_EQ(::write(pipe.writer(), filler.data(), filler.size()),
            static_cast<ssize_t>(filler.size()));
  console::instance().stop_waiting_at(std::chrono::steady_clock::now());

  LOG_LINE(info, std::string(5000, 'a'));
  std::string received = pipe.drain();
  ASSERT_GT(received.size(), filler.size()) << "nothing of the long line went out";
  // Room again, for the rest of the cut line and the next one.
  ::fcntl(pipe.writer(), F_SETPIPE_SZ, 65536);
  LOG_LINE(info, "the next line");
  received += pipe.drain();

  const std::string log = received.substr(filler.size());
  EXPECT_TRUE(well_formed(log)) << log.substr(0, 200);
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, std::string(5000, 'a'));
  EXPECT_EQ(lines[1].message, "the next line");
}

}  // namespace

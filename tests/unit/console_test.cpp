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
#include "log_capture.hpp"
#include "log_lines.hpp"
#include "log_pipe.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// The console writing into a pipe whose other end the test reads; its sink and its end of waits
// before, after.
class console_into_pipe : public log_pipe {
 public:
  explicit console_into_pipe(int flags = 0)
      : log_pipe(flags), replaced_(console::instance().exchange_sink(log_sink(writer()))) {}
  ~console_into_pipe() { console::instance().exchange_sink(std::move(replaced_)); }
  console_into_pipe(console_into_pipe const&) = delete;
  console_into_pipe& operator=(console_into_pipe const&) = delete;

 private:
  console_waits_restored waits_;
  log_sink replaced_;
};

TEST(console, lines_of_many_threads_come_whole_and_each_threads_in_order) {
  constexpr int threads = 8;
  constexpr int lines_per_thread = 2000;
  // Past a stop's end of waits, lines the pipe cannot take at once are lost.
  ASSERT_EQ(console::instance().waits_end(), std::chrono::steady_clock::time_point::max())
      << "a test before this one left the console's waits ended";
  console_into_pipe pipe;
  std::thread reading([&] {
    const std::size_t all = threads * lines_per_thread;
    EXPECT_TRUE(
        wait_until([&] { return count_of(pipe.read_available(), "\n") >= all; }, scaled(60s)));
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
  std::string const& received = pipe.text();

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
  ASSERT_GT(pipe.read_available().size(), filler.size()) << "nothing of the long line went out";
  // Room again, for the rest of the cut line and the next one.
  ::fcntl(pipe.writer(), F_SETPIPE_SZ, 65536);
  LOG_LINE(info, "the next line");
  std::string const& received = pipe.read_available();

  const std::string log = received.substr(filler.size());
  EXPECT_TRUE(well_formed(log)) << log.substr(0, 200);
  const auto lines = lines_of(log);
  ASSERT_EQ(lines.size(), 2u) << log.substr(0, 200);
  EXPECT_EQ(lines[0].message, std::string(5000, 'a'));
  EXPECT_EQ(lines[1].message, "the next line");
}

}  // namespace

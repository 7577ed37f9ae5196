// SPDX-License-Identifier: MIT
#include <pthread.h>

#include <ios>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include "common/logger.hpp"
#include "log_capture.hpp"

// Logs from a second translation unit, as a second unit of the server would.
void log_from_other_unit(int lines);

namespace {

// One level and the complete line expected for it, newline included.
struct head_case {
  logger::level level;
  const char* expected;
};

TEST(logger, head_names_level_file_function_and_line) {
  // The values 3 and -1 stand for no named level: the tag is left out, but the rest of the head is
  // still written, so the line begins with " : ".
  const head_case cases[] = {
      {logger::info, "[INF] : a.cpp: f(): 7: text\n"},
      {logger::warning, "[WRN] : a.cpp: f(): 7: text\n"},
      {logger::error, "[ERR] : a.cpp: f(): 7: text\n"},
      {static_cast<logger::level>(3), " : a.cpp: f(): 7: text\n"},
      {static_cast<logger::level>(-1), " : a.cpp: f(): 7: text\n"},
  };
  for (head_case const& c : cases) {
    // A new capture for each case, so that text() holds one line and can be compared whole.
    log_capture capture;
    logger::log(c.level, "a.cpp", "f", 7) << "text" << std::endl;
    EXPECT_EQ(capture.text(), c.expected) << "level " << static_cast<int>(c.level);
  }
}

// Whatever prefix the build's flags leave before the sources' folder, the log names the file by
// its path below it.
TEST(logger, names_a_source_file_by_its_path_below_src) {
  // The last "src" folder counts: "/home/src/tcp_server/src/packet.cpp" gives "packet.cpp", not
  // "tcp_server/src/packet.cpp". A path without such a folder comes back unchanged, as does the
  // empty one.
  const struct {
    const char* path;
    const char* logged;
  } cases[] = {
      {"server.cpp", "server.cpp"},
      {"common/messagequeue.hpp", "common/messagequeue.hpp"},
      {"./src/server.cpp", "server.cpp"},
      {"/build/tcp-server-1.0/src/common/console.cpp", "common/console.cpp"},
      {"/home/src/tcp_server/src/packet.cpp", "packet.cpp"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(source_name(c.path), c.logged) << c.path;
  }
  // Only a constant expression is accepted here, so the build stops if source_name can no longer
  // run at compile time.
  static_assert(source_name("./src/session.cpp")[0] == 's', "worked out as it compiles");
}

TEST(logger, statement_names_its_own_function_and_line) {
  log_capture capture;
  // Must stay directly above the LOG_LINE statement; a line put between them makes the expected
  // number wrong.
  const unsigned long line = __LINE__ + 1;
  LOG_LINE(info, "hello " << 42);
  const auto parsed = parse_log_line(capture.lines().at(0));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tag, "[INF]");
  // The TEST macro turns the body into a member function called TestBody.
  EXPECT_EQ(parsed->function, "TestBody");
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(parsed->message, "hello 42");
}

TEST(logger, thread_id_text_is_the_native_handle_in_lower_case_hex) {
  std::string from_logger;
  std::string expected;
  // Both texts are made inside the worker, since pthread_self() names the calling thread; join()
  // comes before they are read.
  boost::thread worker([&] {
    from_logger = thread_id_text();
    std::ostringstream hex;
    hex << std::hex << static_cast<unsigned long long>(pthread_self());
    expected = hex.str();
  });
  worker.join();
  EXPECT_EQ(from_logger, expected);
  // Also rules out a "0x" prefix, as x is not in the set.
  EXPECT_EQ(from_logger.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(thread_id_text(boost::thread::id()), "{Not-any-thread}");
}

TEST(logger, numbers_stay_decimal_after_a_thread_id_line) {
  log_capture capture;
  const std::string id = thread_id_text();
  // An id written in hex could leave the stream in that base, and the 255 below would then come
  // out as "ff".
  LOG_LINE(error, "ThreadId : " << id);
  const unsigned long line = __LINE__ + 1;
  LOG_LINE(info, "count " << 255);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  const auto parsed = parse_log_line(lines[1]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(parsed->message, "count 255");
  EXPECT_EQ(std::cout.flags() & std::ios::basefield, std::ios::dec);
}

TEST(logger, lines_from_many_threads_of_different_units_stay_whole) {
  constexpr int threads_per_unit = 4;
  constexpr int lines_per_thread = 500;
  log_capture capture;
  {
    // The threads are joined before the capture is read, so no line is still on its way when the
    // count is made.
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_per_unit; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < lines_per_thread; ++i) {
          LOG_LINE(info, "from this unit " << i);
        }
      });
      threads.emplace_back([] { log_from_other_unit(lines_per_thread); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }
  const auto lines = capture.lines();
  // Two units with 4 threads of 500 lines each make 4000; a line split or merged by another
  // changes the count or fails to parse.
  ASSERT_EQ(lines.size(), 2u * threads_per_unit * lines_per_thread) << last_lines(capture.text());
  for (auto const& line : lines) {
    const auto parsed = parse_log_line(line);
    ASSERT_TRUE(parsed) << line;
    // rfind with position 0 looks only at the start of the message, so this tests for a prefix.
    EXPECT_TRUE(parsed->message.rfind("from this unit ", 0) == 0 ||
                parsed->message.rfind("from the other unit ", 0) == 0)
        << line;
  }
}

}  // namespace

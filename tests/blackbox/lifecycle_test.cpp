#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(server_binary, starts_with_its_lines_in_order_and_stops_on_each_signal) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    server_process server;
    ASSERT_TRUE(server.wait_started()) << server.log() << server.errors();
    server.signal(signal_number);
    const auto status = server.wait_exit(scaled(1s));
    ASSERT_TRUE(status) << "still running 1 s after signal " << signal_number;
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The main thread's own lines; the pending session's constructor lines come before them.
    std::vector<log_line> main_lines;
    for (auto const& text : split_lines(server.log())) {
      const auto line = parse_log_line(text);
      ASSERT_TRUE(line) << text;
      if (line->file == "server.cpp" && line->tag == "[INF]") {
        main_lines.push_back(*line);
      }
    }
    ASSERT_EQ(main_lines.size(), 3u) << server.log();
    EXPECT_EQ(main_lines[0].function, "server");
    EXPECT_EQ(main_lines[0].message, "Initiating server...");
    EXPECT_EQ(main_lines[1].message, "Server started! [0.0.0.0:3001]");
    EXPECT_EQ(main_lines[2].function, "~server");
    EXPECT_EQ(main_lines[2].message, "Server closed successfully! Bye bye! :)");
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

// Holds 0.0.0.0:port the way another program would, listening.
class port_holder {
 public:
  explicit port_holder(unsigned short port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Connections of earlier tests may linger in TIME_WAIT on the port; they must not stop us.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot hold the port: " + reason);
    }
  }
  ~port_holder() { ::close(fd_); }
  port_holder(port_holder const&) = delete;
  port_holder& operator=(port_holder const&) = delete;

 private:
  int fd_;
};

TEST(server_lifecycle, starts_with_its_lines_in_order_and_stops_on_each_signal) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    server_process server;
    ASSERT_TRUE(ready(server));
    expect_clean_stop(server, signal_number);

    const auto lines = lines_of(server.log());
    ASSERT_GE(lines.size(), 4u) << server.log();
    // The pending session is made before the first line of the server itself.
    const std::vector<std::string> first = {
        "[ERR] packet.cpp packet(): Constructor", "[ERR] session.cpp session(): Constructor",
        "[INF] server.cpp server(): Initiating server...",
        "[INF] server.cpp server(): Server started! [0.0.0.0:3001]"};
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(
          lines[i].tag + " " + lines[i].file + " " + lines[i].function + "(): " + lines[i].message,
          first[i]);
    }

    // With no client, the main thread writes three lines and nothing else.
    std::vector<std::string> main_lines;
    for (auto const& line : lines) {
      if (line.file == "server.cpp" && line.function != "process_queue") {
        main_lines.push_back(line.function + ": " + line.message);
      }
    }
    EXPECT_EQ(main_lines, (std::vector<std::string>{"server: Initiating server...",
                                                    "server: Server started! [0.0.0.0:3001]",
                                                    "~server: " + farewell}))
        << server.log();
  }
}

// A stop signal that comes while the server is being built waits, and stops it as soon as its
// accept loop runs, whatever the constructor was doing.
TEST(server_lifecycle, signal_right_after_start_is_not_lost) {
  if (server_under_thread_sanitizer()) {
    // The stop signals wait, blocked, until the accept loop runs. libtsan defers a signal that
    // arrives outside a blocking call, and one let through as the main thread enters the loop
    // is now and then never handled. The plain and ASan builds check this moment.
    GTEST_SKIP() << "ThreadSanitizer defers signals";
  }
  for (const std::string trigger : {"Initiating server...", "Server started! ["}) {
    SCOPED_TRACE(trigger);
    server_process server;
    const auto until = std::chrono::steady_clock::now() + scaled(20s);
    while (server.log().find(trigger) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << server.log() << server.errors();
      std::this_thread::sleep_for(100us);
    }
    expect_clean_stop(server);
  }
}

TEST(server_lifecycle, port_taken_exits_1_with_one_line_on_standard_error) {
  const port_3001_turn turn;
  const port_holder taken(listen_port);
  server_process server;
  const auto status = server.wait_exit(scaled(20s));
  ASSERT_TRUE(status) << "still running with its port taken";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << server.errors();
  EXPECT_EQ(server.log(), "");
  const std::string errors = server.errors();
  const auto lines = split_lines(errors);
  ASSERT_EQ(lines.size(), 1u) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(lines[0].rfind("tcp_server: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("bind"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::strerror(EADDRINUSE)), std::string::npos) << lines[0];
}

TEST(server_lifecycle, threads_that_cannot_start_exit_1_with_one_line_and_no_log) {
  if (server_under_emulator()) {
    GTEST_SKIP() << "the emulator runs threads of its own";
  }
  server_process::options starved;
  starved.one_thread_only = true;
  server_process server(starved);
  const auto status = server.wait_exit(scaled(20s));
  ASSERT_TRUE(status) << "still running without room for its threads";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << server.errors();
  EXPECT_EQ(server.log(), "");
  const auto lines = split_lines(server.errors());
  ASSERT_EQ(lines.size(), 1u) << server.errors();
  EXPECT_EQ(lines[0].rfind("tcp_server: ", 0), 0u) << lines[0];
}

TEST(server_lifecycle, arguments_change_nothing) {
  server_process::options with_arguments;
  with_arguments.args = {"--port", "4000", "--workers", "1", "-h", "0.0.0.0:4000"};
  server_process server(with_arguments);
  ASSERT_TRUE(ready(server));
  const auto lines = lines_of(server.log());
  EXPECT_TRUE(find_line(lines, {"server", "Server started! [0.0.0.0:3001]"})) << server.log();

  EXPECT_THROW(loopback_client("127.0.0.1", 4000), std::runtime_error);
  expect_still_serving(server, 7);
  expect_clean_stop(server);
}

}  // namespace

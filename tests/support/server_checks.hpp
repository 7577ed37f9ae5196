// SPDX-License-Identifier: MIT
#pragma once

// Checks on the log and the exit of a real server process, shared by the black-box tests.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "loopback_client.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

/// The port every client of the real server uses; written out, not taken from the settings, so
/// that a changed port fails the tests that see it.
constexpr unsigned short listen_port = 3001;

/// The threads of a running server: main, the 10 workers, the processing thread.
constexpr int server_threads = 10 + 2;

/// Waits until the log holds at least `times` lines that match.
inline bool wait_for_lines(server_process const& server, line_pattern const& pattern,
                           std::size_t times, std::chrono::milliseconds deadline) {
  return wait_for_lines([&] { return server.log(); }, pattern, times, deadline);
}

/// Waits until the server listens and all its threads run (the processing thread's first line).
inline ::testing::AssertionResult ready(server_process const& server) {
  if (!server.wait_started() || !wait_for_lines(server, {"process_queue", "ThreadId : ", true}, 1,
                                                scaled(std::chrono::seconds(20)))) {
    return ::testing::AssertionFailure() << "the server did not start\nlog:\n"
                                         << server.log() << "errors:\n"
                                         << server.errors();
  }
  return ::testing::AssertionSuccess();
}

/// A fresh client of the server, from `source_host` when given.
inline std::unique_ptr<loopback_client> connect_client(
    std::optional<std::string> source_host = std::nullopt, unsigned short source_port = 0) {
  return std::make_unique<loopback_client>("127.0.0.1", listen_port, std::move(source_host),
                                           source_port);
}

/// Sends `signal_number` and checks that the server exits with status 0 within a second.
inline void expect_stopped_by(server_process& server, int signal_number = SIGTERM) {
  using namespace std::chrono_literals;
  server.signal(signal_number);
  const auto status = server.wait_exit(scaled(1s));
  ASSERT_TRUE(status) << "still running 1 s after signal " << signal_number << "\n" << server.log();
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << server.errors() << last_lines(server.log());
}

/// Sends `signal_number` and checks the way out: exit status 0 within a second, nothing on
/// standard error, and a clean teardown in the log.
inline void expect_clean_stop(server_process& server, int signal_number = SIGTERM) {
  expect_stopped_by(server, signal_number);
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  EXPECT_EQ(server.errors(), "");
  expect_clean_teardown_log(server.log());
}

/// What became of one message sent whole and its reply, read to the close.
struct exchange_result {
  bool reset = false;  // the connection failed, was refused, or ended with a reset
  bool exact = false;  // every byte came back, then a normal end
  std::size_t received = 0;
};

/// Sends `message`, ends it, and reads the reply until the close or the deadline.
inline exchange_result send_and_read_back(std::string const& message,
                                          std::chrono::milliseconds deadline) {
  exchange_result result;
  try {
    const auto client = connect_client();
    if (!client->send_all(message)) {
      result.reset = true;
      return result;
    }
    client->shutdown_write();
    const auto reply = client->read_until_close(deadline);
    result.reset = reply.reset;
    result.received = reply.bytes.size();
    result.exact = reply.closed && !reply.reset && reply.bytes == message;
  } catch (std::exception const&) {
    result.reset = true;  // the connection was refused or broke
  }
  return result;
}

/// Checks that the server still answers: one fresh client gets its message back, then the
/// close, and the server still runs its fixed set of threads.
inline void expect_still_serving(server_process const& server, unsigned seed) {
  using namespace std::chrono_literals;
  const std::string message = random_bytes(4000, seed);
  const auto client = connect_client();
  ASSERT_TRUE(client->send_all(message));
  client->shutdown_write();
  const auto reply = client->read_until_close(scaled(20s));
  EXPECT_TRUE(reply.closed) << (reply.reset ? "reset" : "no close") << "\n"
                            << last_lines(server.log());
  EXPECT_TRUE(same_bytes(reply.bytes, message));
  EXPECT_EQ(server.thread_count(), server_threads) << last_lines(server.log());
}

#pragma once

// Checks on the log and the exit of a real server process, shared by the black-box tests.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback_client.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

/// The port every server process listens on.
constexpr unsigned short server_port = 3001;

/// The threads of a running server: main, 10 workers, the processing thread.
constexpr int server_threads = 12;

/// The farewell, the main thread's last line.
inline const std::string farewell = "Server closed successfully! Bye bye! :)";

/// A line by its function field and its message: the whole message, or only its beginning.
struct line_pattern {
  std::string function;
  std::string message;
  bool prefix = false;

  bool matches(log_line const& line) const {
    return line.function == function &&
           (prefix ? line.message.compare(0, message.size(), message) == 0
                   : line.message == message);
  }
};

inline std::ostream& operator<<(std::ostream& out, line_pattern const& pattern) {
  return out << pattern.function << "(): \"" << pattern.message << "\""
             << (pattern.prefix ? "..." : "");
}

/// The lines of `log` that follow the log format, in order. Waits use this; the final check of
/// every test (`well_formed`) fails on the others.
inline std::vector<log_line> lines_of(std::string const& log) {
  std::vector<log_line> lines;
  for (auto const& text : split_lines(log)) {
    if (auto line = parse_log_line(text)) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

/// Whether every whole line of `log` follows the log format.
inline ::testing::AssertionResult well_formed(std::string const& log) {
  std::ostringstream wrong;
  std::size_t count = 0;
  for (auto const& text : split_lines(log)) {
    if (!parse_log_line(text)) {
      ++count;
      wrong << "\n  \"" << text << "\"";
    }
  }
  if (count == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << count << " malformed log lines:" << wrong.str();
}

/// The index of the first line at or after `from` that matches.
inline std::optional<std::size_t> find_line(std::vector<log_line> const& lines,
                                            line_pattern const& pattern, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (pattern.matches(lines[i])) {
      return i;
    }
  }
  return std::nullopt;
}

/// The indexes of all matching lines, in order.
inline std::vector<std::size_t> find_lines(std::vector<log_line> const& lines,
                                           line_pattern const& pattern) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (pattern.matches(lines[i])) {
      found.push_back(i);
    }
  }
  return found;
}

/// The message of the first matching line with the pattern's text cut off: the thread id of a
/// "ThreadId : " line, for instance. Empty when there is none.
inline std::string rest_of(std::vector<log_line> const& lines, line_pattern const& pattern) {
  const auto at = find_line(lines, pattern);
  return at ? lines[*at].message.substr(pattern.message.size()) : std::string();
}

/// Whether the patterns match lines in this order (other lines may come between them).
inline ::testing::AssertionResult in_order(std::vector<log_line> const& lines,
                                           std::vector<line_pattern> const& patterns) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto at = find_line(lines, patterns[i], from);
    if (!at) {
      return ::testing::AssertionFailure()
             << "no line " << patterns[i] << " after " << patterns[i == 0 ? 0 : i - 1]
             << " (pattern " << i << ")";
    }
    from = *at + 1;
  }
  return ::testing::AssertionSuccess();
}

/// Waits until the log holds at least `times` lines that match.
inline bool wait_for_lines(server_process const& server, line_pattern const& pattern,
                           std::size_t times, std::chrono::milliseconds deadline) {
  return wait_until([&] { return find_lines(lines_of(server.log()), pattern).size() >= times; },
                    deadline);
}

/// The thread-id line that each session's start writes on its worker thread.
inline const line_pattern session_start{"start", "ThreadId : ", true};

/// The line the accepting thread writes for every connection it takes.
inline const line_pattern connection_established{"accept_handler",
                                                 "Connection established with client! [", true};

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

/// "127.0.0.1:port", as the server writes a client in most lines.
inline std::string peer_text(unsigned short port, std::string const& host = "127.0.0.1") {
  return host + ":" + std::to_string(port);
}

/// " [127.0.0.1 : port]", as a packet writes its client in its peer lines.
inline std::string bracketed_peer_text(unsigned short port, std::string const& host = "127.0.0.1") {
  return " [" + host + " : " + std::to_string(port) + "]";
}

/// "tag function: message" of each line, for whole-sequence comparisons.
inline std::vector<std::string> described(std::vector<log_line> const& lines) {
  std::vector<std::string> texts;
  for (auto const& line : lines) {
    texts.push_back(line.tag + " " + line.function + ": " + line.message);
  }
  return texts;
}

/// A fresh client of the server, from `source_host` when given.
inline std::unique_ptr<loopback_client> connect_client(
    std::optional<std::string> source_host = std::nullopt, unsigned short source_port = 0) {
  return std::make_unique<loopback_client>("127.0.0.1", server_port, std::move(source_host),
                                           source_port);
}

/// Checks the log of a server that has been destroyed: only well-formed lines, the processing
/// thread's "Exit : " before the farewell, and after the farewell only the pending session's
/// two destructor lines.
inline void expect_clean_teardown_log(std::string const& log) {
  EXPECT_TRUE(well_formed(log));
  const auto lines = lines_of(log);
  const std::string processing_id = rest_of(lines, {"process_queue", "ThreadId : ", true});
  ASSERT_FALSE(processing_id.empty()) << log;
  const auto farewells = find_lines(lines, {"~server", farewell});
  ASSERT_EQ(farewells.size(), 1u) << log;
  const auto exit_line = find_line(lines, {"process_queue", "Exit : " + processing_id});
  ASSERT_TRUE(exit_line) << log;
  EXPECT_LT(*exit_line, farewells[0]) << log;

  std::vector<std::string> after;
  for (std::size_t i = farewells[0] + 1; i < lines.size(); ++i) {
    after.push_back(lines[i].function + ": " + lines[i].message);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"~session: Destructor", "~packet: Destructor"}))
      << log;
}

/// Sends `signal_number` and checks the way out: exit status 0 within a second, nothing on
/// standard error, and a clean teardown in the log.
inline void expect_clean_stop(server_process& server, int signal_number = SIGTERM) {
  using namespace std::chrono_literals;
  server.signal(signal_number);
  const auto status = server.wait_exit(scaled(1s));
  ASSERT_TRUE(status) << "still running 1 s after signal " << signal_number << "\n" << server.log();
  EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(server.errors(), "");
  expect_clean_teardown_log(server.log());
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
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(reply.bytes == message) << reply.bytes.size() << " bytes";
  EXPECT_EQ(server.thread_count(), server_threads);
}

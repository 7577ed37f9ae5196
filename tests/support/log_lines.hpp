// SPDX-License-Identifier: MIT
#pragma once

// Reading the server's log: taking lines apart, finding them, and the lines that one connection
// writes. Shared by the in-process and the black-box tests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

/// One console line taken apart.
struct log_line {
  std::string tag;  // "[INF]", "[WRN]", "[ERR]" or empty
  std::string file;
  std::string function;
  unsigned long line = 0;
  std::string message;
};

/// Splits a line of the server's log format; nothing when the line does not follow it.
std::optional<log_line> parse_log_line(std::string const& text);

/// Splits text into lines; a last line without its line end is dropped as unfinished.
std::vector<std::string> split_lines(std::string const& text);

/// How often `needle` occurs in `text`.
std::size_t count_of(std::string const& text, std::string const& needle);

/// The lines of `log` that follow the log format, in order. Waits use this; the final check of
/// every test (`well_formed`) fails on the others.
std::vector<log_line> lines_of(std::string const& log);

/// Whether every whole line of `log` follows the log format.
::testing::AssertionResult well_formed(std::string const& log);

/// Whether every line that names a client names it by its address and port: the server reads
/// them when it accepts, so not even a client that reset at once goes unnamed.
::testing::AssertionResult names_every_client(std::string const& log);

/// A line by its function field and its message: the whole message, or only its beginning.
struct line_pattern {
  std::string function;
  std::string message;
  bool prefix = false;

  bool matches(log_line const& line) const;
};

std::ostream& operator<<(std::ostream& out, line_pattern const& pattern);

/// The index of the first line at or after `from` that matches.
std::optional<std::size_t> find_line(std::vector<log_line> const& lines,
                                     line_pattern const& pattern, std::size_t from = 0);

/// The indexes of all matching lines, in order.
std::vector<std::size_t> find_lines(std::vector<log_line> const& lines,
                                    line_pattern const& pattern);

/// Waits until the log that `read` returns holds at least `times` lines that match `pattern`,
/// reading it every `period`; false when the deadline passes first. The one wait for lines of a
/// log, whoever keeps it: a capture in the test process or a real server's file.
bool wait_for_lines(std::function<std::string()> const& read, line_pattern const& pattern,
                    std::size_t times, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds period = std::chrono::milliseconds(5));

/// The message of the first matching line with the pattern's text cut off: the thread id of a
/// "ThreadId : " line, for instance. Empty when there is none.
std::string rest_of(std::vector<log_line> const& lines, line_pattern const& pattern);

/// Whether the patterns match lines in this order (other lines may come between them).
::testing::AssertionResult in_order(std::vector<log_line> const& lines,
                                    std::vector<line_pattern> const& patterns);

/// Whether `got` holds the bytes of `wanted`; if not, how many bytes each holds and at which
/// offset they first differ.
::testing::AssertionResult same_bytes(std::string const& got, std::string const& wanted);

/// Whether `got` is the beginning of `whole`, or all of it; if not, where they first differ.
::testing::AssertionResult beginning_of(std::string const& got, std::string const& whole);

/// The last `count` whole lines of `log`, one per line, to say what a server had done when a
/// check failed.
std::string last_lines(std::string const& log, std::size_t count = 30);

/// The lines of `log` that hold `text` (a client's "127.0.0.1:port", say), one per line.
std::string lines_with(std::string const& log, std::string const& text);

/// "tag function: message" of each line, for whole-sequence comparisons.
std::vector<std::string> described(std::vector<log_line> const& lines);

/// "127.0.0.1:port", as the server writes a client in most lines.
std::string peer_text(unsigned short port, std::string const& host = "127.0.0.1");

/// " [127.0.0.1 : port]", as a packet writes its client in its peer lines.
std::string bracketed_peer_text(unsigned short port, std::string const& host = "127.0.0.1");

/// The thread-id line that each session's start writes on its worker thread.
inline const line_pattern session_start{"start", "ThreadId : ", true};

/// The line the accepting thread writes for every connection it takes.
inline const line_pattern connection_established{"accept_handler",
                                                 "Connection established with client! [", true};

/// The farewell, the main thread's last line.
inline const std::string farewell = "Server closed successfully! Bye bye! :)";

/// A connection from `host`:`port` as the log shows it, and the threads that serve it: empty
/// thread ids match any.
struct connection_view {
  explicit connection_view(unsigned short client_port, std::string client_host = "127.0.0.1")
      : port(client_port), host(std::move(client_host)) {}

  unsigned short port;
  std::string host;
  std::string worker_id;
  std::string processing_id;
};

/// The lines a connection that sends a message writes on its worker thread, in their order: from
/// the accept to the session's destruction.
std::vector<line_pattern> session_trace(connection_view const& connection);

/// The lines of its reply, in their order: from the delivery on the worker thread through the
/// processing thread's lookup and write, to the session's close.
std::vector<line_pattern> reply_trace(connection_view const& connection);

/// Checks the log of a server that has been destroyed: only well-formed lines that name every
/// client, the processing
/// thread's "Exit : " before the farewell, and after the farewell only the destructor lines of
/// sessions that never started.
void expect_clean_teardown_log(std::string const& log);

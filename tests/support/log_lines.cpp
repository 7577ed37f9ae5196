// SPDX-License-Identifier: MIT
#include "log_lines.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include "catalogue.hpp"
#include "wait_until.hpp"

namespace {

// A function field as the logger writes one: a name (a destructor's with its tilde), or a call
// operator's.
bool is_function_name(std::string_view name) {
  if (name == "operator()") {
    return true;
  }
  // Takes off one tilde only: "~session" is checked as "session", while "~" alone becomes empty
  // and "~~x" keeps a tilde, so both are refused.
  if (!name.empty() && name.front() == '~') {
    name.remove_prefix(1);
  }
  const auto is_name_char = [](char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
         std::all_of(name.begin(), name.end(), is_name_char);
}

}  // namespace

// The catalogue's own reading of the format, with the file and function fields held to what the
// logger writes.
std::optional<log_line> parse_log_line(std::string const& text) {
  const std::optional<log_line_fields> fields = split_log_line(text);
  if (!fields || fields->file.find(':') != std::string_view::npos ||
      !is_function_name(fields->function)) {
    return std::nullopt;
  }
  // The result owns copies of its fields, so it may outlive `text`.
  log_line line;
  line.tag = std::string(fields->tag);
  line.file = std::string(fields->file);
  line.function = std::string(fields->function);
  line.line = std::stoul(std::string(fields->number));
  line.message = std::string(fields->message);
  return line;
}

std::vector<std::string> split_lines(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Each pass takes the text up to the next line end: "a\nb\nc" gives "a" and "b", and "c" stays
  // out because its writer may still be in the middle of it. An empty line is kept as an empty
  // string.
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::size_t count_of(std::string const& text, std::string const& needle) {
  std::size_t count = 0;
  // Goes on behind each match, so matches do not overlap: "aa" occurs twice in "aaaa". The needle
  // must not be empty, or the search would stay at the same place for ever.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::vector<log_line> lines_of(std::string const& log) {
  std::vector<log_line> lines;
  for (auto const& text : split_lines(log)) {
    // Malformed lines are left out here, so an index into the result counts well-formed lines and
    // can differ from the line's place in the raw log.
    if (auto line = parse_log_line(text)) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

::testing::AssertionResult well_formed(std::string const& log) {
  // Gathers all the malformed lines before failing, so that one run shows every one of them.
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

::testing::AssertionResult names_every_client(std::string const& log) {
  for (auto const& text : split_lines(log)) {
    // The two spellings are those of `peer_text` and `bracketed_peer_text` for a host "unknown"
    // with port 0.
    if (text.find("unknown:0") != std::string::npos ||
        text.find("unknown : 0") != std::string::npos) {
      return ::testing::AssertionFailure() << "a line names no client: \"" << text << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

bool line_pattern::matches(log_line const& line) const {
  // A message shorter than the prefix compares unequal and does not match. An empty message with
  // `prefix` set matches every line of the function.
  return line.function == function &&
         (prefix ? line.message.compare(0, message.size(), message) == 0 : line.message == message);
}

std::ostream& operator<<(std::ostream& out, line_pattern const& pattern) {
  return out << pattern.function << "(): \"" << pattern.message << "\""
             << (pattern.prefix ? "..." : "");
}

std::optional<std::size_t> find_line(std::vector<log_line> const& lines,
                                     line_pattern const& pattern, std::size_t from) {
  // A `from` at or past the end finds nothing, which `in_order` relies on after matching the last
  // line.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (pattern.matches(lines[i])) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<std::size_t> find_lines(std::vector<log_line> const& lines,
                                    line_pattern const& pattern) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (pattern.matches(lines[i])) {
      found.push_back(i);
    }
  }
  return found;
}

bool wait_for_lines(std::function<std::string()> const& read, line_pattern const& pattern,
                    std::size_t times, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds period) {
  // Parses the whole log again each time and counts from its start, so `read` has to return
  // everything logged so far, not just what is new.
  return wait_until([&] { return find_lines(lines_of(read()), pattern).size() >= times; }, deadline,
                    period);
}

std::string rest_of(std::vector<log_line> const& lines, line_pattern const& pattern) {
  const auto at = find_line(lines, pattern);
  // The cut cannot go out of range, since a matching message is at least as long as the pattern's:
  // "ThreadId : 42" with the prefix "ThreadId : " gives "42". A pattern for the whole message
  // leaves an empty string.
  return at ? lines[*at].message.substr(pattern.message.size()) : std::string();
}

::testing::AssertionResult in_order(std::vector<log_line> const& lines,
                                    std::vector<line_pattern> const& patterns) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto at = find_line(lines, patterns[i], from);
    if (!at) {
      return ::testing::AssertionFailure()
             << "no line " << patterns[i] << " after " << patterns[i == 0 ? 0 : i - 1]
             << " (pattern " << i << ")";
    }
    // Moves past the matched line, so that one line cannot serve two patterns: a trace that lists
    // the same `recv` line twice needs two such lines in the log.
    from = *at + 1;
  }
  return ::testing::AssertionSuccess();
}

namespace {

std::size_t first_difference(std::string const& a, std::string const& b) {
  // Only the common length is compared, because `mismatch` would otherwise read past the end of a
  // shorter `b`. When one text begins the other, the result is the shorter length: "ab" and "abc"
  // differ at 2.
  const std::size_t common = std::min(a.size(), b.size());
  return static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin()).first -
      a.begin());
}

}  // namespace

::testing::AssertionResult same_bytes(std::string const& got, std::string const& wanted) {
  if (got == wanted) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << got.size() << " bytes, not the " << wanted.size()
         << " wanted; the first difference at byte " << first_difference(got, wanted);
}

::testing::AssertionResult beginning_of(std::string const& got, std::string const& whole) {
  if (got.size() <= whole.size() && whole.compare(0, got.size(), got) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << got.size() << " bytes are not the beginning of " << whole.size()
         << "; the first difference at byte " << first_difference(got, whole);
}

std::string last_lines(std::string const& log, std::size_t count) {
  const auto lines = split_lines(log);
  std::string text;
  // The sizes are unsigned, so the test keeps a short log from wrapping below zero: of 50 lines
  // the last 30 start at index 20, and of 10 lines all are taken.
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

std::string lines_with(std::string const& log, std::string const& text) {
  std::string found;
  for (auto const& line : split_lines(log)) {
    if (line.find(text) != std::string::npos) {
      found += line + "\n";
    }
  }
  return found;
}

std::vector<std::string> described(std::vector<log_line> const& lines) {
  std::vector<std::string> texts;
  for (auto const& line : lines) {
    // Leaves out the file and line number, so that expected sequences still hold when code moves.
    // A line without a tag starts with the space.
    texts.push_back(line.tag + " " + line.function + ": " + line.message);
  }
  return texts;
}

std::string peer_text(unsigned short port, std::string const& host) {
  return host + ":" + std::to_string(port);
}

std::string bracketed_peer_text(unsigned short port, std::string const& host) {
  return " [" + host + " : " + std::to_string(port) + "]";
}

namespace {

// A thread-id line of `function`: for the given thread, or for any when `id` is empty.
line_pattern thread_line(std::string const& function, std::string const& id) {
  // With an id the whole message must match, so "7" does not accept thread "71"; without one the
  // text is only a prefix.
  return {function, "ThreadId : " + id, id.empty()};
}

}  // namespace

// Made for `in_order`: the `recv` lines come twice, first for the read that brings the message and
// then for the one that meets the client's end of sending. Apart from thread lines without an id,
// each message has to match in full, spaces and brackets included. The error text comes from
// `strerror`, since its wording belongs to the platform.
std::vector<line_pattern> session_trace(connection_view const& c) {
  const std::string peer = peer_text(c.port, c.host);
  const std::string bracketed = bracketed_peer_text(c.port, c.host);
  const std::string port = "Port : " + std::to_string(c.port);
  return {
      {"accept_handler", "Connection established with client! [" + peer + "]"},
      thread_line("start", c.worker_id),
      thread_line("AddSession", c.worker_id),
      {"AddSession", port},
      thread_line("process", c.worker_id),
      {"process", bracketed},
      thread_line("recv", c.worker_id),
      {"recv", bracketed},
      thread_line("receive_data", c.worker_id),
      {"push", " called"},
      thread_line("recv", c.worker_id),
      {"recv", bracketed},
      {"recv", "FIN Request "},
      {"process", std::string("recv error: ") + std::strerror(ENOENT)},
      {"process", "Session ended with client for " + peer + "]..."},
      {"stop", "Connection closed with client! [" + peer + "]"},
      thread_line("RemoveSession", c.worker_id),
      {"RemoveSession", port},
      {"~session", "Destructor"},
      {"~packet", "Destructor"},
  };
}

// Shares the delivery and the close with `session_trace` but is a list of its own: the processing
// thread writes alongside the worker, so a single merged order of both would not hold on every
// run.
std::vector<line_pattern> reply_trace(connection_view const& c) {
  const std::string peer = peer_text(c.port, c.host);
  const std::string port = std::to_string(c.port);
  return {
      thread_line("receive_data", c.worker_id),
      {"push", " called"},
      {"pop", " called"},
      thread_line("GetSession", c.processing_id),
      {"GetSession", "Port : " + port},
      {"GetSession", " session found port = " + port},
      thread_line("send", c.processing_id),
      {"send", "Socket is open : 1"},
      {"send", bracketed_peer_text(c.port, c.host)},
      {"send", "Packet sent to [" + peer + "]..."},
      {"stop", "Connection closed with client! [" + peer + "]"},
  };
}

// The fatal checks need a void function and return only from here, so the calling test goes on
// after a failure.
void expect_clean_teardown_log(std::string const& log) {
  EXPECT_TRUE(well_formed(log));
  EXPECT_TRUE(names_every_client(log));
  const auto lines = lines_of(log);
  // The id in the first such line is used below to demand the exit line of that same thread.
  const std::string processing_id = rest_of(lines, {"process_queue", "ThreadId : ", true});
  ASSERT_FALSE(processing_id.empty()) << log;
  const auto farewells = find_lines(lines, {"~server", farewell});
  // Has to be fatal, because the code below uses `farewells[0]`.
  ASSERT_EQ(farewells.size(), 1u) << log;
  const auto exit_line = find_line(lines, {"process_queue", "Exit : " + processing_id});
  ASSERT_TRUE(exit_line) << log;
  EXPECT_LT(*exit_line, farewells[0]) << log;

  // The members go after the farewell: with them the pending session, and any session that
  // waited for a worker when the server stopped. Nothing else writes.
  const std::size_t after = lines.size() - farewells[0] - 1;
  // Each session leaves two lines, so the count is even, and the pending session makes it at least
  // two. With 45 lines and the farewell at index 40, 45 - 40 - 1 = 4 lines follow: two sessions.
  EXPECT_TRUE(after >= 2 && after % 2 == 0) << log;
  // Steps through the pairs, in the example 41 with 42 and 43 with 44. The check above does not
  // stop the function, so `i + 1` is tested to stay in range when the count is odd.
  for (std::size_t i = farewells[0] + 1; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].function + ": " + lines[i].message, "~session: Destructor") << log;
    EXPECT_EQ(lines[i + 1].function + ": " + lines[i + 1].message, "~packet: Destructor") << log;
  }
}

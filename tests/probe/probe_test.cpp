// SPDX-License-Identifier: MIT
// The real tcp_server_probe against small servers of one behaviour each: its exit status and
// its status line are what a monitoring system reads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "probe_run.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough for any run of the probe on a slow machine, emulated: a probe still running then
// has not applied its timeout.
const auto run_deadline = scaled(60s);

void echo(int client, fake_server const&) {
  write_all(client, read_to_end(client));
  ::close(client);
}

void reset_after_the_message(int client, fake_server const&) {
  read_to_end(client);
  close_with_reset(client);
}

void all_but_the_last_bytes(int client, fake_server const&) {
  const std::string message = read_to_end(client);
  write_all(client, message.substr(0, message.size() - 5));
  ::close(client);
}

void one_byte_changed(int client, fake_server const&) {
  std::string message = read_to_end(client);
  message[message.size() / 2] ^= 0x20;
  write_all(client, message);
  ::close(client);
}

void one_byte_more(int client, fake_server const&) {
  write_all(client, read_to_end(client) + "!");
  ::close(client);
}

// Reads the message and answers nothing until the server goes.
void silent(int client, fake_server const& server) {
  read_to_end(client);
  server.stopping_within(std::chrono::milliseconds::max() / 2);
  ::close(client);
}

// The echo, half a second late: the probe's time is at least that.
void late_echo(int client, fake_server const& server) {
  const std::string message = read_to_end(client);
  if (!server.stopping_within(500ms)) {
    write_all(client, message);
  }
  ::close(client);
}

struct probe_case {
  const char* name;
  fake_server::behaviour serve;  // empty: nothing listens on the port
  std::vector<std::string> options;
  int exit_status;
  const char* says;  // in the status line, after its first word
};

// A scaled number of seconds as the probe's options take it.
std::string seconds(std::chrono::milliseconds time) {
  return std::to_string(static_cast<double>(scaled(time).count()) / 1000);
}

TEST(probe, rates_each_kind_of_server_by_its_exit_status_and_status_line) {
  const probe_case cases[] = {
      {"an echo", echo, {}, 0, "OK - 70 bytes echoed in "},
      {"an echo within both thresholds", echo, {"-w", "30", "-c", "60"}, 0, "OK - 70 bytes echoed"},
      {"nothing listening", nullptr, {}, 2, "CRITICAL - cannot connect to 127.0.0.1 port "},
      {"a reset after the message",
       reset_after_the_message,
       {},
       2,
       "CRITICAL - connection reset by 127.0.0.1 port "},
      {"five bytes fewer", all_but_the_last_bytes, {}, 2, " ended after 65 of 70 bytes"},
      {"one byte changed", one_byte_changed, {}, 2, " differs from the message at byte 36 of 70"},
      {"one byte more", one_byte_more, {}, 2, " is longer than the 70 bytes sent"},
      {"no answer",
       silent,
       {"-t", "1"},
       2,
       "CRITICAL - no echo within the 1.000 s timeout, while reading the reply (0 of 70 bytes"},
      {"a late echo, over -w",
       late_echo,
       {"-w", "0.2", "-c", seconds(30s)},
       1,
       "WARNING - 70 bytes echoed in "},
      {"a late echo, over -c",
       late_echo,
       {"-w", "0.1", "-c", "0.2", "-t", seconds(30s)},
       2,
       "CRITICAL - 70 bytes echoed in "},
  };
  for (probe_case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<fake_server> server;
    std::unique_ptr<closed_port> nothing;
    std::string port;
    if (c.serve) {
      server = std::make_unique<fake_server>(c.serve);
      port = server->port();
    } else {
      nothing = std::make_unique<closed_port>();
      port = nothing->port();
    }
    std::vector<std::string> arguments{"-p", port};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const probe_run run = run_probe(arguments, run_deadline);
    ASSERT_TRUE(run.exit_status) << "still running after " << run_deadline.count() << " ms";
    EXPECT_EQ(*run.exit_status, c.exit_status) << run.out << run.errors;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    // One line: the state, a summary without the separator, then the time (with the thresholds
    // given, 0 and the timeout as its bounds) and the size in the plugins' format.
    const std::regex status_line(
        "TCP_SERVER_PROBE (OK|WARNING|CRITICAL) - [^|\n]+"
        "\\|time=[0-9]+\\.[0-9]{6}s;([0-9]+\\.[0-9]{6})?;([0-9]+\\.[0-9]{6})?;0\\.000000;"
        "[0-9]+\\.[0-9]{6} size=[0-9]+B\n");
    EXPECT_TRUE(std::regex_match(run.out, status_line)) << run.out;
    EXPECT_EQ(run.errors, "");
  }
}

// The plugins' thresholds and timeout as given come back in the performance data.
TEST(probe, performance_data_carries_the_thresholds_and_the_timeout) {
  fake_server server(echo);
  const probe_run run =
      run_probe({"-p", server.port(), "-w", "30", "-c", "45.5", "-t", "50"}, run_deadline);
  ASSERT_TRUE(run.exit_status);
  EXPECT_EQ(*run.exit_status, 0) << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\\|time=[0-9.]+s;30\\.000000;45\\.500000;0\\.000000;50\\.000000 "
                          "size=70B\n$")))
      << run.out;
}

// Each run sends a message of its own, so that a reply kept from an earlier run cannot pass.
TEST(probe, a_reply_to_an_earlier_run_does_not_pass) {
  auto first = std::make_shared<std::optional<std::string>>();
  fake_server server([first](int client, fake_server const&) {
    const std::string message = read_to_end(client);
    if (!*first) {
      *first = message;
    }
    write_all(client, **first);
    ::close(client);
  });
  const probe_run earlier = run_probe({"-p", server.port()}, run_deadline);
  ASSERT_TRUE(earlier.exit_status);
  EXPECT_EQ(*earlier.exit_status, 0) << earlier.out;
  const probe_run later = run_probe({"-p", server.port()}, run_deadline);
  ASSERT_TRUE(later.exit_status);
  EXPECT_EQ(*later.exit_status, 2) << later.out;
}

// A probe that gives up leaves no half-open connection behind: the server sees a reset, and its
// worker may let the client go at once.
TEST(probe, a_probe_that_gives_up_resets_its_connection) {
  auto reset_seen = std::make_shared<std::atomic<bool>>(false);
  fake_server server([reset_seen](int client, fake_server const& self) {
    read_to_end(client);
    // The message has ended, so the stream reads as ended from now on; only a reset makes the
    // socket report an error.
    while (!self.stopping_within(10ms)) {
      pollfd entry{client, 0, 0};
      if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size);
        // A reset after the client's end of stream reads as EPIPE, before it as ECONNRESET.
        *reset_seen = error == EPIPE || error == ECONNRESET;
        break;
      }
    }
    ::close(client);
  });
  const probe_run run = run_probe({"-p", server.port(), "-t", "1"}, run_deadline);
  ASSERT_TRUE(run.exit_status);
  EXPECT_EQ(*run.exit_status, 2) << run.out;
  EXPECT_TRUE(wait_until([&] { return reset_seen->load(); }, scaled(20s)))
      << "the server saw no reset of the probe's connection";
}

struct usage_case {
  const char* name;
  std::vector<std::string> arguments;
  const char* says;
};

TEST(probe, bad_usage_is_unknown_and_says_what_was_wrong) {
  const usage_case cases[] = {
      {"an unknown option", {"-x"}, "unknown option -x"},
      {"port 0", {"-p", "0"}, "invalid port '0'"},
      {"port 70000", {"-p", "70000"}, "invalid port '70000'"},
      {"a port not a number", {"-p", "echo"}, "invalid port 'echo'"},
      {"-w above -c", {"-w", "5", "-c", "1"}, "the warning threshold (-w) is above the critical"},
      {"a timeout not a number", {"-t", "ten"}, "invalid -t 'ten'"},
      {"a timeout of 0", {"-t", "0"}, "invalid -t '0'"},
      {"a negative threshold", {"-w", "-1"}, "invalid -w '-1'"},
      {"an option without its value", {"-c"}, "option -c needs a value"},
      {"a stray argument", {"127.0.0.1"}, "unexpected argument '127.0.0.1'"},
  };
  for (usage_case const& c : cases) {
    SCOPED_TRACE(c.name);
    const probe_run run = run_probe(c.arguments, run_deadline);
    ASSERT_TRUE(run.exit_status);
    EXPECT_EQ(*run.exit_status, 3) << run.out;
    EXPECT_EQ(run.out.rfind("TCP_SERVER_PROBE UNKNOWN - ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(run.errors.rfind("Usage: tcp_server_probe ", 0), 0u) << run.errors;
  }
}

TEST(probe, help_and_version_exit_0) {
  const probe_run help = run_probe({"-h"}, run_deadline);
  ASSERT_TRUE(help.exit_status);
  EXPECT_EQ(*help.exit_status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 OK, 1 WARNING, 2 CRITICAL"), std::string::npos)
      << help.out;
  const probe_run version = run_probe({"--version"}, run_deadline);
  ASSERT_TRUE(version.exit_status);
  EXPECT_EQ(*version.exit_status, 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("tcp_server_probe [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

}  // namespace

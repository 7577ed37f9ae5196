// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_pipe.hpp"
#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

// What the server does when the machine or its surroundings fail it: memory that runs out, a
// log nobody reads or that cannot be written, signals at any moment, too few descriptors.

namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

// Sends `size` bytes of a pattern in pieces, then ends the stream; false as soon as the
// connection breaks (the server reset it).
bool send_pattern(loopback_client& client, std::size_t size) {
  const std::string piece = random_bytes(mebibyte, 3);
  for (std::size_t sent = 0; sent < size; sent += piece.size()) {
    if (!client.send_all(piece.substr(0, std::min(piece.size(), size - sent)))) {
      return false;
    }
  }
  client.shutdown_write();
  return true;
}

// A message of `size` bytes and its reply.
exchange_result exchange(std::size_t size) {
  return send_and_read_back(message_of(size), scaled(60s));
}

TEST(server_resilience,
     a_message_beyond_the_memory_it_may_use_is_reset_and_smaller_ones_are_exact) {
  if (!plain_native_server()) {
    GTEST_SKIP() << "emulators and sanitizers need more memory than the limit leaves";
  }
  server_process::options limited;
  limited.max_data = 768 * mebibyte;
  server_process server(limited);
  ASSERT_TRUE(ready(server));

  {
    const auto client = connect_client();
    const bool sent_all = send_pattern(*client, 2048 * mebibyte);
    const auto reply = client->read_until_close(scaled(60s));
    EXPECT_TRUE(!sent_all || reply.reset) << "a message beyond memory got a normal end";
    EXPECT_EQ(reply.bytes.size(), 0u) << "part of a message beyond memory came back";
  }
  EXPECT_TRUE(server.wait_for_log("Message over the memory budget after ", scaled(20s)))
      << server.log();
  for (const std::size_t size : {1 * mebibyte, 64 * mebibyte}) {
    SCOPED_TRACE(std::to_string(size) + " bytes after it");
    const auto result = exchange(size);
    EXPECT_TRUE(result.exact) << result.received << " bytes back, reset " << result.reset;
  }
  expect_clean_stop(server);
}

// A message that exactly fills a growth step of its buffer needs no more room than that step:
// under a data limit that leaves a budget between the 64 MiB step and the next, 64 MiB comes
// back as 64 MiB less 64 KiB does, and a byte more, which needs the next step, is refused.
TEST(server_resilience, a_message_that_exactly_fills_its_room_needs_no_more) {
  if (!plain_native_server()) {
    GTEST_SKIP() << "emulators and sanitizers need more memory than the limit leaves";
  }
  std::size_t held = 0;
  {
    server_process unlimited;
    ASSERT_TRUE(ready(unlimited));
    std::ifstream status("/proc/" + std::to_string(unlimited.pid()) + "/status");
    std::string key;
    while (status >> key && key != "VmData:") {
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    ASSERT_TRUE(status >> held) << "no VmData";
    held *= 1024;
    expect_clean_stop(unlimited);
  }
  // The budget is half of what the limit leaves beyond what the server holds and 64 MiB of its
  // own: 96 MiB here.
  server_process::options limited;
  limited.max_data = held + 64 * mebibyte + 2 * 96 * mebibyte;
  server_process server(limited);
  ASSERT_TRUE(ready(server));
  const struct {
    std::size_t size;
    bool exact;
  } cases[] = {
      {64 * mebibyte - 64 * 1024, true}, {64 * mebibyte, true}, {64 * mebibyte + 1, false}};
  for (const auto& one : cases) {
    SCOPED_TRACE(std::to_string(one.size) + " bytes");
    const auto result = exchange(one.size);
    EXPECT_EQ(result.exact, one.exact) << result.received << " bytes back, reset " << result.reset;
    EXPECT_EQ(result.reset, !one.exact);
  }
  expect_clean_stop(server);
}

TEST(server_resilience, large_messages_at_once_under_an_address_space_limit_get_theirs_or_a_reset) {
  if (!plain_native_server()) {
    GTEST_SKIP() << "emulators and sanitizers need more address space than the limit leaves";
  }
  server_process::options limited;
  limited.max_address_space = 1536 * mebibyte;
  server_process server(limited);
  ASSERT_TRUE(ready(server));

  message_of(150 * mebibyte);
  std::vector<exchange_result> results(10);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back([&results, i] { results[i] = exchange(150 * mebibyte); });
  }
  for (auto& client : clients) {
    client.join();
  }
  std::size_t exact = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(results[i].exact || (results[i].reset && results[i].received == 0))
        << results[i].received << " bytes back, reset " << results[i].reset;
    exact += results[i].exact ? 1 : 0;
  }
  EXPECT_GE(exact, 1u) << "the limit leaves room for one message at least";
  expect_still_serving(server, 20);
  expect_clean_stop(server);
}

server_process::options logging_into(log_pipe const& pipe) {
  server_process::options options;
  options.log_descriptor = pipe.writer();
  return options;
}

TEST(server_resilience, a_log_reader_that_goes_away_leaves_the_server_serving) {
  log_pipe log;
  server_process server(logging_into(log));
  ASSERT_TRUE(log.read_until("process_queue(): ", scaled(20s))) << log.text() << server.errors();
  log.close_reader();

  // Lines now fail to be written; clients are still served, and the stop is as ever.
  for (unsigned i = 0; i < 3; ++i) {
    expect_still_serving(server, 30 + i);
  }
  expect_stopped_by(server);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto said = split_lines(server.errors());
  ASSERT_EQ(said.size(), 1u) << server.errors();
  EXPECT_EQ(said[0].rfind("tcp_server: cannot write the log to standard output (", 0), 0u)
      << said[0];
}

TEST(server_resilience, standard_output_closed_at_start_takes_nothing_from_the_server) {
  server_process::options closed;
  closed.stdout_closed = true;
  server_process server(closed);
  // No log to wait for: a client that is served shows the server up.
  ASSERT_TRUE(wait_until(
      [] {
        try {
          connect_client();
          return true;
        } catch (std::exception const&) {
          return false;
        }
      },
      scaled(20s)));
  expect_still_serving(server, 60);
  // What takes the place of standard output is nothing of the server's own.
  EXPECT_EQ(server.descriptor_target(STDOUT_FILENO), "/dev/null");
  expect_still_serving(server, 61);
  expect_stopped_by(server);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(server.errors(), "");
}

TEST(server_resilience, a_log_nobody_reads_does_not_hold_up_the_stop) {
  log_pipe log;
  // The smallest pipe fills after a few connections.
  ::fcntl(log.writer(), F_SETPIPE_SZ, 4096);
  server_process server(logging_into(log));
  ASSERT_TRUE(log.read_until("process_queue(): ", scaled(20s))) << log.text() << server.errors();

  std::vector<std::unique_ptr<loopback_client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(connect_client());
    clients.back()->shutdown_write();
  }
  // Full, or as full as whole lines make it: the threads that log wait for a reader.
  ASSERT_TRUE(wait_until(
      [&] {
        int queued = 0;
        return ::ioctl(log.reader(), FIONREAD, &queued) == 0 && queued > 3000;
      },
      scaled(20s)));
  expect_stopped_by(server);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_NE(server.errors().find("lines of the log were lost"), std::string::npos)
      << server.errors();
}

TEST(server_resilience, a_full_disk_loses_lines_and_the_log_resumes_with_whole_lines) {
  // A small file system of this test's own, in a mount namespace of its own.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  }
  std::string dir = "/tmp/tcp_server_disk_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(::mount("tcp_server_test", dir.c_str(), "tmpfs", 0, "size=256k"), 0)
      << std::strerror(errno);
  server_process::options on_small_disk;
  on_small_disk.log_file = dir + "/log";
  server_process server(on_small_disk);
  ASSERT_TRUE(ready(server));

  // Fill the disk, and log while it is full.
  const std::string filler = dir + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  for (unsigned i = 0; i < 3; ++i) {
    expect_still_serving(server, 40 + i);
  }
  EXPECT_TRUE(
      wait_until([&] { return server.errors().find("cannot write the log") != std::string::npos; },
                 scaled(20s)))
      << server.errors();

  // Room again: the log goes on with whole lines.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(wait_until(
      [&] { return server.errors().find("the log is written again") != std::string::npos; },
      scaled(20s)))
      << server.errors();
  expect_still_serving(server, 50);
  expect_stopped_by(server);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string written = server.log();
  EXPECT_TRUE(well_formed(written));
  EXPECT_EQ(written.back(), '\n');
  EXPECT_NE(written.find(farewell), std::string::npos);
  ::umount(dir.c_str());
  ::rmdir(dir.c_str());
}

TEST(server_resilience, every_stop_by_signal_ends_at_status_0_with_the_farewell) {
  struct signal_case {
    const char* name;
    int number;
    int times;  // sent as fast as they go
  };
  const signal_case cases[] = {
      {"SIGHUP", SIGHUP, 1},
      {"a burst of SIGTERM", SIGTERM, 100},
      {"a burst of SIGINT", SIGINT, 100},
      {"a burst of SIGHUP", SIGHUP, 100},
  };
  for (signal_case const& c : cases) {
    // A burst lands at any moment of the stop; several runs meet several moments.
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      server_process server;
      ASSERT_TRUE(ready(server));
      for (int i = 0; i < c.times; ++i) {
        server.signal(c.number);
      }
      const auto status = server.wait_exit(scaled(1s));
      ASSERT_TRUE(status) << "still running 1 s after the signal";
      EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      EXPECT_EQ(server.errors(), "");
      expect_clean_teardown_log(server.log());
    }
  }
}

// With the least descriptors it starts with, whatever its standard output, the server serves:
// below that, it says so and exits 1.
TEST(server_resilience,
     too_few_descriptors_to_serve_a_client_exit_1_and_the_least_that_start_serve) {
  if (server_under_emulator()) {
    GTEST_SKIP() << "the emulator holds descriptors of its own";
  }
  for (const bool into_pipe : {false, true}) {
    SCOPED_TRACE(into_pipe ? "standard output a pipe" : "standard output a file");
    log_pipe output;
    for (rlim_t allowed = 8;; ++allowed) {
      SCOPED_TRACE(std::to_string(allowed) + " descriptors");
      ASSERT_LT(allowed, 64u) << "never started";
      server_process::options few;
      few.max_open_files = allowed;
      few.log_descriptor = into_pipe ? output.writer() : -1;
      server_process server(few);
      // Started (its log says so), or gone: one of the two within the deadline.
      const auto log = [&] { return into_pipe ? output.read_available() : server.log(); };
      ASSERT_TRUE(wait_until(
          [&] {
            return server.wait_exit(0ms).has_value() ||
                   log().find("Server started! [") != std::string::npos;
          },
          scaled(20s)));
      if (const auto status = server.wait_exit(0ms)) {
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_EQ(log(), "");
        const auto said = split_lines(server.errors());
        ASSERT_EQ(said.size(), 1u) << server.errors();
        EXPECT_NE(said[0].find(std::strerror(EMFILE)), std::string::npos) << said[0];
        continue;
      }
      expect_still_serving(server, 70);
      expect_stopped_by(server);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      break;
    }
  }
}

}  // namespace

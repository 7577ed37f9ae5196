// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

// What a client that holds a worker sends before it goes quiet. A client that sends nothing
// holds none, and one that sends a byte is let go by the minimum data rate after 20 s; 20,000
// bytes earn the rate 40 s more, so that the idle limit, a minute, is what ends it, however
// slowly the test runs meanwhile.
std::string const& holding_message() {
  return message_of(20000);
}

// Clients that connect, send and then neither send an end of stream nor go: each holds a worker.
std::vector<std::unique_ptr<loopback_client>> hold_clients(std::size_t count) {
  std::vector<std::unique_ptr<loopback_client>> held;
  for (std::size_t i = 0; i < count; ++i) {
    held.push_back(connect_client());
    EXPECT_TRUE(held.back()->send_all(holding_message()));
  }
  return held;
}

TEST(server_limits, eleventh_client_is_announced_at_once_but_read_only_when_a_worker_is_free) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const auto held = hold_clients(10);
  ASSERT_TRUE(wait_for_lines(server, session_start, 10, scaled(20s))) << server.log();

  const auto eleventh = connect_client();
  const std::string message = random_bytes(2000, 11);
  ASSERT_TRUE(eleventh->send_all(message));
  eleventh->shutdown_write();
  ASSERT_TRUE(wait_for_lines(server, connection_established, 11, scaled(20s))) << server.log();
  const std::string eleventh_peer = peer_text(eleventh->local_port());
  EXPECT_TRUE(
      find_line(lines_of(server.log()),
                {"accept_handler", "Connection established with client! [" + eleventh_peer + "]"}))
      << server.log();

  // While all ten workers are held, nothing comes back and nothing of it is read.
  const auto early = eleventh->read_until_close(scaled(300ms));
  EXPECT_EQ(early.bytes, "");
  EXPECT_FALSE(early.closed) << lines_with(server.log(), eleventh_peer);
  EXPECT_EQ(find_lines(lines_of(server.log()), session_start).size(), 10u) << server.log();
  EXPECT_EQ(server.thread_count(), server_threads) << last_lines(server.log());

  // One held client ends its message: it is answered and closed, and its worker is free.
  const unsigned short freed_port = held[3]->local_port();
  held[3]->shutdown_write();
  EXPECT_TRUE(same_bytes(held[3]->read_until_close(scaled(20s)).bytes, holding_message()));
  const auto reply = eleventh->read_until_close(scaled(20s));
  EXPECT_TRUE(reply.closed) << lines_with(server.log(), eleventh_peer);
  EXPECT_TRUE(same_bytes(reply.bytes, message));

  const auto lines = lines_of(server.log());
  const auto freed =
      find_line(lines, {"stop", "Connection closed with client! [" + peer_text(freed_port) + "]"});
  const auto starts = find_lines(lines, session_start);
  const auto registered =
      find_line(lines, {"AddSession", "Port : " + std::to_string(eleventh->local_port())});
  ASSERT_TRUE(freed) << server.log();
  ASSERT_EQ(starts.size(), 11u) << server.log();
  ASSERT_TRUE(registered) << server.log();
  EXPECT_GT(starts[10], *freed) << server.log();
  EXPECT_GT(*registered, *freed) << server.log();
  expect_clean_stop(server);
}

// One client reads its large reply slowly and steadily; the replies of others keep their turn.
TEST(server_limits, a_slow_reader_holds_up_no_one_else) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const std::string large = random_bytes(32 << 20, 80);
  const auto slow = connect_client();
  ASSERT_TRUE(slow->send_all(large));
  slow->shutdown_write();
  ASSERT_TRUE(
      wait_for_lines(server, {"send", bracketed_peer_text(slow->local_port())}, 1, scaled(20s)))
      << server.log();

  // 256 KiB a second, in the background, for as long as the test lasts.
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    std::vector<char> chunk(32 * 1024);
    while (!done) {
      const long count = slow->read_some(chunk.data(), chunk.size(), 1s);
      if (count > 0) {
        received.append(chunk.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        break;
      }
      std::this_thread::sleep_for(125ms);
    }
  });
  for (unsigned i = 0; i < 5; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const auto other = connect_client();
    const std::string message = random_bytes(100, 90 + i);
    ASSERT_TRUE(other->send_all(message));
    other->shutdown_write();
    // One processing period, and then some for a slow machine.
    const auto reply = other->read_until_close(scaled(2s));
    EXPECT_TRUE(reply.closed) << lines_with(server.log(), peer_text(other->local_port()));
    EXPECT_EQ(reply.bytes, message);
  }
  done = true;
  reader.join();
  EXPECT_LT(received.size(), large.size()) << "the slow reader was not slow";
  EXPECT_TRUE(beginning_of(received, large));
  // Its reply waited all along on its own worker: once it reads promptly, the rest comes whole.
  const auto rest = slow->read_until_close(scaled(60s));
  EXPECT_TRUE(rest.closed);
  EXPECT_FALSE(rest.reset);
  EXPECT_TRUE(same_bytes(received + rest.bytes, large));
  EXPECT_EQ(count_of(server.log(), "Could not send message! ["), 0u)
      << lines_with(server.log(), "Could not send message! [");
  expect_clean_stop(server);
}

TEST(server_limits, hundreds_of_connections_in_a_row_leave_threads_and_descriptors_as_they_were) {
  server_process server;
  ASSERT_TRUE(ready(server));
  ASSERT_EQ(server.thread_count(), server_threads);
  const int descriptors = server.open_descriptors();
  ASSERT_GT(descriptors, 0);

  constexpr std::size_t connections = 300;
  for (std::size_t i = 0; i < connections; ++i) {
    const auto client = connect_client();
    client->shutdown_write();
    ASSERT_TRUE(client->wait_closed(scaled(20s))) << "connection " << i;
    ASSERT_EQ(server.thread_count(), server_threads) << "after connection " << i;
  }
  ASSERT_TRUE(server.wait_for_log("Connection closed with client! [", scaled(20s), connections))
      << last_lines(server.log());
  EXPECT_TRUE(wait_until([&] { return server.open_descriptors() == descriptors; }, scaled(20s)))
      << server.open_descriptors() << " descriptors open, " << descriptors << " before";
  const std::string log = server.log();
  EXPECT_EQ(count_of(log, "Connection established with client! ["), connections) << last_lines(log);
  EXPECT_EQ(count_of(log, "Packet sent to ["), 0u) << lines_with(log, "Packet sent to [");
  expect_clean_stop(server);
}

// Sessions waiting for a worker keep their descriptors, so a flood of clients can use them all
// up. A client that comes then is closed at once, not left hanging in the backlog, and once
// clients go, accepting goes on.
TEST(server_limits, out_of_descriptors_a_new_client_is_closed_at_once_and_accepting_resumes) {
  server_process::options low_limit;
  low_limit.max_open_files = 64;
  server_process server(low_limit);
  ASSERT_TRUE(ready(server));

  // How many connections exhaust the limit depends on what the process holds at start (an
  // emulator holds some of its own), so connect until the server says so.
  std::vector<std::unique_ptr<loopback_client>> held;
  while (count_of(server.log(), "Accept failed: ") == 0) {
    ASSERT_LT(held.size(), low_limit.max_open_files) << "no accept failed\n" << server.log();
    held.push_back(connect_client());
    ASSERT_TRUE(held.back()->send_all(holding_message()));  // a silent one would not be accepted
    const std::size_t count = held.size();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = server.log();
          return count_of(log, "Connection established with client! [") >= count ||
                 count_of(log, "Accept failed: ") > 0;
        },
        scaled(20s)))
        << server.log();
  }
  // The last one took the last descriptor or was refused; either way one more is refused.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("refused client " + std::to_string(i));
    const auto refused = connect_client();
    ASSERT_TRUE(refused->send_all(random_bytes(3000, 41)));
    refused->shutdown_write();
    const auto reply = refused->read_until_close(scaled(20s));
    EXPECT_TRUE(reply.closed) << "a client hangs while descriptors are out\n" << server.log();
    EXPECT_EQ(reply.bytes, "");
    EXPECT_TRUE(server.wait_for_log("No descriptor left to serve the client, connection closed! [" +
                                        peer_text(refused->local_port()) + "]",
                                    scaled(20s)))
        << server.log();
  }
  const auto lines = lines_of(server.log());
  const auto failure = find_line(lines, {"accept_handler", "Accept failed: ", true});
  ASSERT_TRUE(failure) << last_lines(server.log());
  EXPECT_EQ(lines[*failure].tag, "[ERR]");
  EXPECT_EQ(lines[*failure].message, "Accept failed: Too many open files");

  held.clear();
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() < 32; }, scaled(20s)))
      << server.open_descriptors() << " descriptors still open";
  expect_still_serving(server, 42);
  expect_clean_stop(server);
}

}  // namespace

// SPDX-License-Identifier: MIT
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

struct message_case {
  const char* name;
  std::string bytes;
  std::size_t piece;  // the client writes the message in pieces of this size
};

TEST(server_round_trip, one_message_comes_back_whole_then_the_close_in_log_order) {
  const message_case cases[] = {
      {"three bytes, no line end", std::string("\x00\x0A\xFF", 3), 3},
      {"200000 bytes in small pieces", random_bytes(200000, 1), 997},
  };
  for (message_case const& c : cases) {
    SCOPED_TRACE(c.name);
    server_process server;
    ASSERT_TRUE(ready(server));
    const auto client = connect_client();
    for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
      ASSERT_TRUE(client->send_all(c.bytes.substr(at, c.piece)));
    }
    client->shutdown_write();
    const auto reply = client->read_until_close(scaled(20s));
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    EXPECT_EQ(reply.bytes.size(), c.bytes.size());
    EXPECT_TRUE(same_bytes(reply.bytes, c.bytes));
    // The session is gone once its destructor has written; only then is the log complete.
    ASSERT_TRUE(wait_for_lines(server, {"~packet", "Destructor"}, 1, scaled(20s))) << server.log();

    const auto lines = lines_of(server.log());
    connection_view connection(client->local_port());
    const std::string accepting = rest_of(lines, {"accept_handler", "ThreadId : ", true});
    connection.worker_id = rest_of(lines, session_start);
    connection.processing_id = rest_of(lines, {"process_queue", "ThreadId : ", true});
    ASSERT_FALSE(connection.worker_id.empty()) << server.log();
    EXPECT_NE(connection.worker_id, accepting);
    EXPECT_NE(connection.worker_id, connection.processing_id);
    EXPECT_NE(connection.processing_id, accepting);

    // The session from its making as the pending session to its destruction, on its worker
    // thread; then the reply, on the processing thread, between the delivery and the close.
    std::vector<line_pattern> made_then_served = {
        {"packet", "Constructor"},
        {"session", "Constructor"},
        {"accept_handler", "ThreadId : " + accepting},
    };
    for (auto const& pattern : session_trace(connection)) {
      made_then_served.push_back(pattern);
    }
    EXPECT_TRUE(in_order(lines, made_then_served)) << server.log();
    EXPECT_TRUE(in_order(lines, reply_trace(connection))) << server.log();
    EXPECT_FALSE(find_line(lines, {"send", "Could not send message! [", true})) << server.log();
    expect_clean_stop(server);
  }
}

// Ten clients at once, one for each worker, then fifty, which wait their turns: at most ten
// messages are ever queued, so none is dropped or answered to another.
TEST(server_round_trip, many_clients_at_once_each_get_their_own_bytes) {
  server_process server;
  ASSERT_TRUE(ready(server));
  std::size_t answered = 0;
  for (const unsigned count : {10u, 50u}) {
    SCOPED_TRACE(std::to_string(count) + " clients");
    std::vector<std::unique_ptr<loopback_client>> clients;
    std::vector<std::string> messages;
    for (unsigned i = 0; i < count; ++i) {
      clients.push_back(connect_client());
      // Small enough that no reply waits for its client to read.
      messages.push_back(random_bytes(100 + 1500 * (i % 10), 100 + i));
    }
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_TRUE(clients[i]->send_all(messages[i]));
    }
    const auto asked_at = std::chrono::steady_clock::now();
    for (auto const& client : clients) {
      client->shutdown_write();
    }
    for (unsigned i = 0; i < count; ++i) {
      const auto reply = clients[i]->read_until_close(scaled(30s));
      EXPECT_TRUE(reply.closed) << "client " << i;
      EXPECT_TRUE(reply.bytes == messages[i]) << "client " << i << ": " << reply.bytes.size()
                                              << " bytes back of " << messages[i].size();
    }
    answered += count;
    EXPECT_EQ(count_of(server.log(), "Packet sent to ["), answered);
    // One reply per 100 ms period at most: n replies span at least n - 1 periods. A slow
    // machine only makes it longer.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked_at);
    EXPECT_GE(took.count(), (count - 1) * 100) << count << " replies in " << took.count() << " ms";
  }
  EXPECT_EQ(count_of(server.log(), "Message queue full"), 0u);
  expect_clean_stop(server);
}

// Both connections use one client port; only the address tells them apart.
TEST(server_round_trip, same_client_port_on_two_addresses_each_get_their_own_bytes) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const auto first = connect_client("127.0.0.2");
  const unsigned short port = first->local_port();
  const auto second = connect_client("127.0.0.3", port);
  ASSERT_EQ(second->local_port(), port);
  const std::string first_message = random_bytes(3000, 21);
  const std::string second_message = random_bytes(5000, 22);
  ASSERT_TRUE(first->send_all(first_message));
  ASSERT_TRUE(second->send_all(second_message));
  // Both sessions registered before either message ends.
  ASSERT_TRUE(
      wait_for_lines(server, {"AddSession", "Port : " + std::to_string(port)}, 2, scaled(20s)))
      << server.log();
  first->shutdown_write();
  second->shutdown_write();

  const auto first_reply = first->read_until_close(scaled(20s));
  const auto second_reply = second->read_until_close(scaled(20s));
  EXPECT_TRUE(first_reply.closed);
  EXPECT_TRUE(second_reply.closed);
  EXPECT_TRUE(first_reply.bytes == first_message) << first_reply.bytes.size() << " bytes";
  EXPECT_TRUE(second_reply.bytes == second_message) << second_reply.bytes.size() << " bytes";
  const std::string log = server.log();
  for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
    const std::string peer = peer_text(port, host);
    EXPECT_EQ(count_of(log, "Connection established with client! [" + peer + "]"), 1u) << peer;
    EXPECT_EQ(count_of(log, "Packet sent to [" + peer + "]..."), 1u) << peer;
  }
  expect_clean_stop(server);
}

// A reset can come before the server has read the bytes, or while it writes the reply; either
// way the session ends and the server goes on.
TEST(server_round_trip, client_that_resets_right_after_sending_leaves_the_server_serving) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const std::size_t sizes[] = {0, 1, 1000, 100000, 1000000};
  std::vector<unsigned short> never_accepted;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const auto client = connect_client();
    const unsigned short port = client->local_port();
    ASSERT_TRUE(client->send_all(random_bytes(size, 31)));
    client->reset();
    if (size == 0) {
      // The kernel kept the silent client to itself, and drops it with the reset.
      never_accepted.push_back(port);
      continue;
    }
    // Named as it connected, though it has gone by the time most lines are written.
    ASSERT_TRUE(server.wait_for_log("Connection closed with client! [" + peer_text(port) + "]",
                                    scaled(20s)))
        << server.log();
    EXPECT_EQ(
        count_of(server.log(), "Connection established with client! [" + peer_text(port) + "]"),
        1u);
  }

  expect_still_serving(server, 32);
  for (const unsigned short port : never_accepted) {
    EXPECT_EQ(count_of(server.log(), "[" + peer_text(port) + "]"), 0u) << server.log();
  }
  expect_clean_stop(server);
}

}  // namespace

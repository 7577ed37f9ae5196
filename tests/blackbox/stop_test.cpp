// SPDX-License-Identifier: MIT
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

using clients = std::vector<std::unique_ptr<loopback_client>>;

// Brings the server into one state and returns the clients that keep it there; then checks
// what those clients and the log show of the stop.
struct stop_case {
  const char* state;
  std::function<clients(server_process&)> enter;
  std::function<void(server_process const&, clients const&)> seen = [](server_process const&,
                                                                       clients const&) {};
};

// Every client sees its connection end, none is left open.
void expect_all_closed(server_process const&, clients const& held) {
  for (auto const& client : held) {
    EXPECT_TRUE(client->read_until_close(scaled(2s)).closed) << "a client was left open";
  }
}

clients idle(server_process&) {
  return {};
}

clients sessions_reading(server_process& server) {
  clients held;
  for (unsigned i = 0; i < 5; ++i) {
    held.push_back(connect_client());
    // Some are blocked in the middle of a message, some after its first byte.
    EXPECT_TRUE(held.back()->send_all(i % 2 == 0 ? random_bytes(500, 50 + i) : "m"));
  }
  EXPECT_TRUE(wait_for_lines(server, {"AddSession", "Port : ", true}, 5, scaled(20s)))
      << server.log();
  // And some have not said a word: the kernel keeps them, and the server never sees them.
  for (unsigned i = 0; i < 2; ++i) {
    held.push_back(connect_client());
  }
  return held;
}

clients sessions_queued(server_process& server) {
  clients held;
  for (unsigned i = 0; i < 13; ++i) {
    held.push_back(connect_client());
    EXPECT_TRUE(held.back()->send_all("q"));
  }
  EXPECT_TRUE(wait_for_lines(server, connection_established, 13, scaled(20s))) << server.log();
  EXPECT_TRUE(wait_for_lines(server, session_start, 10, scaled(20s))) << server.log();
  return held;
}

const std::string& large_message() {
  return message_of(64 << 20);
}

// The reply is far larger than what the kernel buffers of both ends can take, so its write
// waits for as long as the client does not read.
clients reply_to_a_client_that_does_not_read(server_process& server) {
  clients held;
  held.push_back(connect_client());
  held.back()->set_receive_buffer(4096);
  EXPECT_TRUE(held.back()->send_all(large_message()));
  held.back()->shutdown_write();
  EXPECT_TRUE(wait_for_lines(server, {"send", " [", true}, 1, scaled(30s))) << server.log();
  EXPECT_EQ(count_of(server.log(), "Packet sent to ["), 0u) << "the reply did not block";
  return held;
}

TEST(server_stop, sigterm_exits_cleanly_within_a_second_in_every_state) {
  const stop_case cases[] = {
      {"idle", idle},
      {"sessions reading", sessions_reading,
       [](server_process const& server, clients const& held) {
         const clients::size_type accepted = held.size() - 2;
         for (clients::size_type i = 0; i < held.size(); ++i) {
           SCOPED_TRACE("client " + std::to_string(i));
           if (i >= accepted) {
             // Never accepted, a silent client learns of the stop when it speaks: a reset.
             held[i]->send_all("late");
           }
           const auto reply = held[i]->read_until_close(scaled(2s));
           EXPECT_TRUE(reply.closed) << "a client was left open";
           EXPECT_TRUE(i < accepted || reply.reset);
         }
         EXPECT_EQ(count_of(server.log(), "Connection established with client! ["), accepted);
       }},
      {"sessions queued behind busy workers", sessions_queued,
       [](server_process const& server, clients const& held) {
         expect_all_closed(server, held);
         EXPECT_EQ(find_lines(lines_of(server.log()), session_start).size(), 10u)
             << "a queued session started after the stop";
       }},
      {"a reply being written to a client that does not read", reply_to_a_client_that_does_not_read,
       [](server_process const& server, clients const& held) {
         EXPECT_EQ(count_of(server.log(), "Could not send message! ["), 1u);
         // Cut by the stop: an error after what came, never what looks like a whole reply.
         const auto reply = held.front()->read_until_close(scaled(20s));
         EXPECT_TRUE(reply.reset) << reply.bytes.size() << " bytes, then a normal end";
         EXPECT_LT(reply.bytes.size(), large_message().size());
         EXPECT_TRUE(beginning_of(reply.bytes, large_message()));
       }},
  };
  for (stop_case const& c : cases) {
    SCOPED_TRACE(c.state);
    server_process server;
    ASSERT_TRUE(ready(server));
    const clients held = c.enter(server);
    ASSERT_FALSE(::testing::Test::HasFailure());
    expect_clean_stop(server);
    c.seen(server, held);
  }
}

}  // namespace

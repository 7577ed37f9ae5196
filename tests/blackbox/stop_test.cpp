// SPDX-License-Identifier: MIT
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"
#include "wait_until.hpp"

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

// What a client saw of the stop, as the manual's SIGNALS lists the outcomes.
enum class outcome {
  normal_close_nothing_back,  // its connection ends with a normal close, and no byte came
  reset_nothing_back,         // a reset, and no byte came
};

void expect_outcome(loopback_client& client, outcome expected) {
  const auto reply = client.read_until_close(scaled(2s));
  ASSERT_TRUE(reply.closed) << "a client was left open";
  EXPECT_EQ(reply.reset, expected == outcome::reset_nothing_back)
      << (reply.reset ? "a reset" : "a normal close");
  EXPECT_EQ(reply.bytes.size(), 0u) << "bytes came back";
}

// The lines that name the client at `port`, of the session's start and of its close.
bool was_started(std::string const& log, unsigned short port) {
  return find_line(lines_of(log), {"AddSession", "Port : " + std::to_string(port)}).has_value();
}
bool close_logged(std::string const& log, unsigned short port) {
  return count_of(log, "Connection closed with client! [" + peer_text(port) + "]") > 0;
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

// Ten sessions still sending hold the workers; three more still sending and one whole message
// wait for a worker.
clients sessions_queued(server_process& server) {
  clients held;
  for (unsigned i = 0; i < 13; ++i) {
    held.push_back(connect_client());
    EXPECT_TRUE(held.back()->send_all("q"));
  }
  EXPECT_TRUE(wait_for_lines(server, connection_established, 13, scaled(20s))) << server.log();
  EXPECT_TRUE(wait_for_lines(server, session_start, 10, scaled(20s))) << server.log();
  held.push_back(connect_client());
  EXPECT_TRUE(held.back()->send_all("a whole message"));
  held.back()->shutdown_write();
  EXPECT_TRUE(wait_for_lines(server, connection_established, 14, scaled(20s))) << server.log();
  return held;
}

// One client was answered and has not read its reply yet; ten more ended their messages at once
// and wait for their replies, which the processing thread writes one a period.
clients replies_awaited(server_process& server) {
  clients held;
  held.push_back(connect_client());
  EXPECT_TRUE(held.back()->send_all(random_bytes(100, 70)));
  held.back()->shutdown_write();
  EXPECT_TRUE(wait_for_lines(
      server, {"send", "Packet sent to [" + peer_text(held.back()->local_port()) + "]..."}, 1,
      scaled(20s)))
      << server.log();
  for (unsigned i = 0; i < 10; ++i) {
    held.push_back(connect_client());
    EXPECT_TRUE(held.back()->send_all(random_bytes(100, 71 + i)));
  }
  EXPECT_TRUE(wait_for_lines(server, {"AddSession", "Port : ", true}, 11, scaled(20s)))
      << server.log();
  for (unsigned i = 1; i < held.size(); ++i) {
    held[i]->shutdown_write();
  }
  EXPECT_TRUE(
      wait_for_lines(server, {"process", "Session ended with client for ", true}, 11, scaled(20s)))
      << server.log();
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
             expect_outcome(*held[i], outcome::reset_nothing_back);
             continue;
           }
           // Still sending to its worker: a normal close, and a client that keeps sending finds
           // its sends fail.
           expect_outcome(*held[i], outcome::normal_close_nothing_back);
           EXPECT_TRUE(wait_until([&] { return !held[i]->send_all("more"); }, scaled(2s)))
               << "sends still succeed";
         }
         EXPECT_EQ(count_of(server.log(), "Connection established with client! ["), accepted);
       }},
      {"sessions queued behind busy workers", sessions_queued,
       [](server_process const& server, clients const& held) {
         EXPECT_EQ(find_lines(lines_of(server.log()), session_start).size(), 10u)
             << "a queued session started after the stop";
         std::size_t waited = 0;
         for (clients::size_type i = 0; i < held.size(); ++i) {
           SCOPED_TRACE("client " + std::to_string(i));
           const unsigned short port = held[i]->local_port();
           if (was_started(server.log(), port)) {
             expect_outcome(*held[i], outcome::normal_close_nothing_back);
             continue;
           }
           // Waiting for a worker, whole or still sending: a reset, and no line of a close.
           ++waited;
           expect_outcome(*held[i], outcome::reset_nothing_back);
           EXPECT_FALSE(close_logged(server.log(), port)) << "a close logged for a waiting client";
         }
         EXPECT_EQ(waited, 4u);
       }},
      {"messages waiting for their replies", replies_awaited,
       [](server_process const& server, clients const& held) {
         std::size_t awaited = 0;
         for (clients::size_type i = 0; i < held.size(); ++i) {
           SCOPED_TRACE("client " + std::to_string(i));
           const std::string sent = "Packet sent to [" + peer_text(held[i]->local_port()) + "]...";
           if (count_of(server.log(), sent) == 0) {
             // Read, and waiting for its reply: a normal close, nothing back.
             ++awaited;
             expect_outcome(*held[i], outcome::normal_close_nothing_back);
             continue;
           }
           // Its reply written in full: the whole reply and a normal close.
           const auto reply = held[i]->read_until_close(scaled(2s));
           EXPECT_TRUE(reply.closed && !reply.reset) << "not a normal close";
           EXPECT_TRUE(same_bytes(reply.bytes, random_bytes(100, 70 + static_cast<unsigned>(i))));
         }
         // One a period: ten cannot all have been answered in the moment before the stop.
         EXPECT_GE(awaited, 1u);
         EXPECT_LT(awaited, held.size()) << "the first was answered before";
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

#include <signal.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_server.hpp"
#include "log_lines.hpp"
#include "loopback_client.hpp"

namespace {

using namespace std::chrono_literals;
using client_list = std::vector<std::unique_ptr<loopback_client>>;

const line_pattern reading_line{"recv", "ThreadId : ", true};
const line_pattern drop_line{"push", "Message queue full, dropped the message of [", true};

// The line that `packet::send` writes right before it writes to this client.
line_pattern about_to_send(loopback_client const& client) {
  return {"send", bracketed_peer_text(client.local_port())};
}

// A client whose reply backs up: it reads nothing until the test says so, and the message is
// larger than what the server's send buffer and its own receive buffer hold together. (A
// shrunken receive buffer would back it up sooner, but then the reply trickles in on window
// probes once it does read.)
const std::string& large_message() {
  static const std::string message = random_bytes(16 << 20, 5);
  return message;
}

std::unique_ptr<loopback_client> client_that_does_not_read(in_process_server const& server) {
  auto client = server.connect();
  EXPECT_TRUE(client->send_all(large_message()));
  client->shutdown_write();
  return client;
}

// Stops the server as a signal or the test thread would, and checks that `start` returns and
// the destruction ends, each within a second.
void stop_and_destroy(in_process_server& server, bool by_signal) {
  if (by_signal) {
    ASSERT_EQ(::raise(SIGTERM), 0);
  } else {
    server.stop();
  }
  ASSERT_TRUE(server.start_returned_within(scaled(1s))) << server.log().text();
  ASSERT_TRUE(server.destroyed_within(scaled(1s))) << server.log().text();
}

// The way out of a destroyed server, as its captured log shows it.
void expect_clean_teardown(in_process_server const& server) {
  expect_clean_teardown_log(server.log().text());
}

TEST(server, without_worker_threads_announces_clients_but_never_reads_them) {
  in_process_server server(0);
  client_list clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(server.connect());
    ASSERT_TRUE(clients.back()->send_all("never read"));
    clients.back()->shutdown_write();
  }
  ASSERT_TRUE(server.wait_for_lines(connection_established, 2, scaled(5s))) << server.log().text();
  // A few more rounds of the processing thread: time enough for a session to have started.
  const std::size_t polls = find_lines(server.lines(), {"pop", "empty message queue"}).size();
  ASSERT_TRUE(server.wait_for_lines({"pop", "empty message queue"}, polls + 3, scaled(5s)));

  server.stop();
  ASSERT_TRUE(server.start_returned_within(scaled(1s)));
  ASSERT_TRUE(server.wait_for_lines({"process_queue", "Exit : ", true}, 1, scaled(1s)));
  const std::string stopped = server.log().text();
  server.stop();
  EXPECT_EQ(server.log().text(), stopped) << "a second stop wrote something";
  ASSERT_TRUE(server.destroyed_within(scaled(1s)));
  expect_clean_teardown(server);

  const auto lines = server.lines();
  EXPECT_FALSE(find_line(lines, session_start)) << server.log().text();
  EXPECT_FALSE(find_line(lines, reading_line));
  // The sessions that never started went with the server, closing their connections unread.
  for (auto& client : clients) {
    const auto reply = client->read_until_close(scaled(2s));
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
  }
}

TEST(server, a_client_that_stops_reading_is_dropped_after_the_stall_limit_and_others_are_served) {
  in_process_server server(4, 300ms);
  const auto stuck = client_that_does_not_read(server);
  ASSERT_TRUE(server.wait_for_lines(about_to_send(*stuck), 1, scaled(20s))) << server.log().text();

  // Sent while the stuck reply holds the one thread that writes replies.
  const auto other = server.connect();
  const std::string message = random_bytes(5000, 9);
  ASSERT_TRUE(other->send_all(message));
  other->shutdown_write();
  const auto reply = other->read_until_close(scaled(20s));
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(reply.bytes == message) << reply.bytes.size() << " bytes";

  const std::string stuck_peer = "[127.0.0.1:" + std::to_string(stuck->local_port()) + "]";
  EXPECT_TRUE(
      server.wait_for_lines({"send", "Could not send message! " + stuck_peer}, 1, scaled(20s)))
      << server.log().text();
  EXPECT_TRUE(server.wait_for_lines({"stop", "Connection closed with client! " + stuck_peer}, 1,
                                    scaled(20s)))
      << server.log().text();
  stop_and_destroy(server, false);
  expect_clean_teardown(server);
}

TEST(server, a_full_queue_closes_the_dropped_clients_without_reply_and_answers_the_rest) {
  constexpr std::size_t capacity = 10;
  constexpr std::size_t senders = 15;
  // One worker more than senders: the first client holds the processing thread in a reply it
  // does not read, so that no record leaves the queue while the senders' arrive. The stall limit
  // must not end that reply before the test lets it go.
  in_process_server server(senders + 1, scaled(120s));
  const auto blocker = client_that_does_not_read(server);
  ASSERT_TRUE(server.wait_for_lines(about_to_send(*blocker), 1, scaled(10s)))
      << server.log().text();

  client_list clients;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < senders; ++i) {
    clients.push_back(server.connect());
    messages.push_back("client " + std::to_string(i) + ": " +
                       random_bytes(1000, static_cast<unsigned>(100 + i)));
    ASSERT_TRUE(clients.back()->send_all(messages.back()));
  }
  // Every sender is being read (the blocker's two reads are done), then all end at once.
  ASSERT_TRUE(server.wait_for_lines(reading_line, 2 + senders, scaled(10s)));
  for (auto& client : clients) {
    client->shutdown_write();
  }

  // The oldest five go, and their clients are closed while the processing thread still waits.
  const std::size_t dropped = senders - capacity;
  ASSERT_TRUE(server.wait_for_lines(drop_line, dropped, scaled(10s))) << server.log().text();
  std::set<std::string> dropped_peers;
  const auto lines = server.lines();
  for (std::size_t at : find_lines(lines, drop_line)) {
    dropped_peers.insert(lines[at].message.substr(drop_line.message.size()));
  }
  ASSERT_EQ(dropped_peers.size(), dropped);
  std::vector<bool> answered(senders, true);
  for (std::size_t i = 0; i < senders; ++i) {
    if (dropped_peers.count(peer_text(clients[i]->local_port()) + "]") != 0) {
      answered[i] = false;
      SCOPED_TRACE("dropped client " + std::to_string(i));
      const auto reply = clients[i]->read_until_close(scaled(5s));
      EXPECT_TRUE(reply.closed) << "a client whose message was dropped hangs";
      EXPECT_EQ(reply.bytes, "");
    }
  }

  // Let the blocker have its reply; then the other ten are answered in turn.
  const auto blocker_reply = blocker->read_until_close(scaled(30s));
  EXPECT_TRUE(blocker_reply.closed);
  EXPECT_TRUE(blocker_reply.bytes == large_message()) << blocker_reply.bytes.size() << " bytes";
  for (std::size_t i = 0; i < senders; ++i) {
    if (answered[i]) {
      SCOPED_TRACE("answered client " + std::to_string(i));
      const auto reply = clients[i]->read_until_close(scaled(10s));
      EXPECT_TRUE(reply.closed) << "a client hangs";
      EXPECT_TRUE(reply.bytes == messages[i]) << reply.bytes.size() << " bytes back";
    }
  }
  EXPECT_EQ(find_lines(server.lines(), drop_line).size(), dropped);

  stop_and_destroy(server, false);
  expect_clean_teardown(server);
}

// A state to stop the server in: how to bring it there, and what its clients see afterwards.
struct stop_case {
  const char* state;
  unsigned int workers;
  bool by_signal;
  void (*enter)(in_process_server&, client_list&);
  void (*after)(in_process_server&, client_list&);
};

void connect_held_clients(in_process_server& server, client_list& clients, std::size_t count,
                          std::size_t reading) {
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(server.connect());
    ASSERT_TRUE(clients.back()->send_all("half a message"));
  }
  ASSERT_TRUE(server.wait_for_lines(connection_established, count, scaled(5s)));
  ASSERT_TRUE(server.wait_for_lines(reading_line, reading, scaled(5s)));
}

void expect_all_closed(in_process_server&, client_list& clients) {
  for (auto& client : clients) {
    EXPECT_TRUE(client->read_until_close(scaled(2s)).closed) << "a client was left open";
  }
}

const stop_case stop_cases[] = {
    {"idle", 10, true,
     [](in_process_server& server, client_list&) {
       ASSERT_TRUE(server.wait_for_lines({"pop", "empty message queue"}, 1, scaled(5s)));
     },
     [](in_process_server&, client_list&) {}},
    {"sessions reading", 2, false,
     [](in_process_server& server, client_list& clients) {
       connect_held_clients(server, clients, 2, 2);
     },
     expect_all_closed},
    {"sessions queued behind busy workers", 2, false,
     [](in_process_server& server, client_list& clients) {
       connect_held_clients(server, clients, 4, 2);
     },
     [](in_process_server& server, client_list& clients) {
       expect_all_closed(server, clients);
       EXPECT_EQ(find_lines(server.lines(), session_start).size(), 2u)
           << "a queued session started after the stop";
     }},
    {"a reply blocked on a client that does not read", 2, false,
     [](in_process_server& server, client_list& clients) {
       clients.push_back(client_that_does_not_read(server));
       ASSERT_TRUE(server.wait_for_lines(about_to_send(*clients.back()), 1, scaled(10s)));
     },
     [](in_process_server& server, client_list& clients) {
       EXPECT_TRUE(find_line(server.lines(), {"send", "Could not send message! [", true}));
       const auto reply = clients.front()->read_until_close(scaled(10s));
       EXPECT_TRUE(reply.closed);
       EXPECT_LT(reply.bytes.size(), large_message().size());
       EXPECT_TRUE(reply.bytes == large_message().substr(0, reply.bytes.size()));
     }},
};

void PrintTo(stop_case const& c, std::ostream* out) {
  *out << c.state;
}

class stop_in : public ::testing::TestWithParam<stop_case> {};

TEST_P(stop_in, returns_and_destroys_promptly) {
  stop_case const& c = GetParam();
  client_list clients;
  in_process_server server(c.workers);
  c.enter(server, clients);
  if (HasFatalFailure()) {
    return;
  }
  stop_and_destroy(server, c.by_signal);
  if (HasFatalFailure()) {
    return;
  }
  expect_clean_teardown(server);
  c.after(server, clients);
}

std::string state_name(::testing::TestParamInfo<stop_case> const& info) {
  std::string name;
  for (const char* at = info.param.state; *at != '\0'; ++at) {
    name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(server, stop_in, ::testing::ValuesIn(stop_cases), state_name);

}  // namespace

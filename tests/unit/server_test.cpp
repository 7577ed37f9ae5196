// SPDX-License-Identifier: MIT
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "background.hpp"
#include "clients_in_a_loop.hpp"
#include "common/settings.hpp"
#include "in_process_server.hpp"
#include "log_lines.hpp"
#include "loopback_client.hpp"

namespace {

using namespace std::chrono_literals;
using client_list = std::vector<std::unique_ptr<loopback_client>>;

const line_pattern reading_line{"recv", "ThreadId : ", true};
const line_pattern drop_line{"push", "Message queue full, dropped the message of [", true};

// A client whose reply backs up: it reads nothing until the test says so, and the message is
// larger than what the server's send buffer and its own receive buffer hold together. (A
// shrunken receive buffer would back it up sooner, but then the reply trickles in on window
// probes once it does read.)
const std::string& large_message() {
  return message_of(16 << 20);
}

std::unique_ptr<loopback_client> client_that_does_not_read(in_process_server const& server) {
  auto client = server.connect();
  EXPECT_TRUE(client->send_all(large_message()));
  client->shutdown_write();
  return client;
}

// Stops the server as the test thread would, and checks that `start` returns and the
// destruction ends, each within a second.
void stop_and_destroy(in_process_server& server) {
  server.stop();
  ASSERT_TRUE(server.start_returned_within(scaled(1s))) << server.log().text();
  ASSERT_TRUE(server.destroyed_within(scaled(1s))) << server.log().text();
}

// The way out of a destroyed server, as its captured log shows it.
void expect_clean_teardown(in_process_server const& server) {
  expect_clean_teardown_log(server.log().text());
}

// How most tests end: the test thread stops the server, which returns and goes promptly, and
// its log ends as a clean teardown's does.
void stop_cleanly(in_process_server& server) {
  stop_and_destroy(server);
  if (!::testing::Test::HasFatalFailure()) {
    expect_clean_teardown(server);
  }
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
  ASSERT_TRUE(server.wait_for_lines({"pop", "empty message queue"}, polls + 3, scaled(5s)))
      << last_lines(server.log().text());

  server.stop();
  ASSERT_TRUE(server.start_returned_within(scaled(1s)));
  ASSERT_TRUE(server.wait_for_lines({"process_queue", "Exit : ", true}, 1, scaled(1s)))
      << last_lines(server.log().text());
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

// Sent while a client that does not read holds a large reply: each answered at its turn.
void expect_answered_promptly(in_process_server const& server, int count) {
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("other client " + std::to_string(i));
    const auto other = server.connect();
    const std::string message = random_bytes(100, static_cast<unsigned>(60 + i));
    ASSERT_TRUE(other->send_all(message));
    other->shutdown_write();
    // One period per message, and a few for a slow machine.
    const auto reply = other->read_until_close(scaled(2s));
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    EXPECT_EQ(reply.bytes, message);
  }
}

TEST(server, a_reply_the_client_stops_taking_fails_with_a_reset) {
  connection_limits impatient;
  impatient.write_stall = scaled(300ms);
  in_process_server server(4, impatient);
  const auto stuck = client_that_does_not_read(server);
  const std::string stuck_peer = "[" + peer_text(stuck->local_port()) + "]";
  EXPECT_TRUE(
      server.wait_for_lines({"send", "Could not send message! " + stuck_peer}, 1, scaled(20s)))
      << server.log().text();
  EXPECT_TRUE(server.wait_for_lines({"stop", "Connection closed with client! " + stuck_peer}, 1,
                                    scaled(20s)))
      << server.log().text();

  // What came before the failure, then an error: never what looks like a whole reply.
  const auto reply = stuck->read_until_close(scaled(20s));
  EXPECT_TRUE(reply.reset) << reply.bytes.size() << " bytes, then a normal end";
  EXPECT_LT(reply.bytes.size(), large_message().size());
  EXPECT_TRUE(beginning_of(reply.bytes, large_message()));
  expect_answered_promptly(server, 1);
  stop_cleanly(server);
}

TEST(server, quiet_clients_are_let_go_after_the_idle_limit_and_a_trickle_is_not) {
  connection_limits short_idle;
  short_idle.read_idle = scaled(700ms);
  in_process_server server(3, short_idle);
  // One client sends a byte and goes quiet, one trickles a message in for longer than the
  // limit, never pausing as long: both hold a worker. One sends nothing at all: it holds none,
  // and meets the same limit, counted from its accept.
  client_list quiet;
  quiet.push_back(server.connect());
  ASSERT_TRUE(quiet.back()->send_all("a"));
  quiet.push_back(server.connect());
  const auto trickling = server.connect();
  std::string trickled = "drop ";
  ASSERT_TRUE(trickling->send_all(trickled));
  ASSERT_TRUE(server.wait_for_lines(reading_line, 2, scaled(5s))) << server.log().text();
  const auto waiting = server.connect();
  ASSERT_TRUE(waiting->send_all("served once a worker is free"));
  waiting->shutdown_write();

  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(short_idle.read_idle / 3);
    ASSERT_TRUE(trickling->send_all("drop "));
    trickled += "drop ";
  }
  trickling->shutdown_write();

  for (auto& client : quiet) {
    const std::string peer = "[" + peer_text(client->local_port()) + "]";
    EXPECT_TRUE(server.wait_for_lines(
        {"recv", "Client sent nothing for " + std::to_string(short_idle.read_idle.count()) +
                     " ms, closing without reply! " + peer},
        1, scaled(5s)))
        << server.log().text();
    // A reset, so that the client sees an error rather than an empty reply.
    const auto reply = client->read_until_close(scaled(5s));
    EXPECT_TRUE(reply.reset);
    EXPECT_EQ(reply.bytes, "");
  }
  const auto waited = waiting->read_until_close(scaled(5s));
  EXPECT_EQ(waited.bytes, "served once a worker is free");
  const auto trickle_reply = trickling->read_until_close(scaled(5s));
  EXPECT_EQ(trickle_reply.bytes, trickled);
  stop_cleanly(server);
}

// A client that trickles its message in keeps the idle limit at bay, but not the minimum rate:
// it is let go with a reset, and the client that waited behind it is served. A client above the
// rate is not cut, though it takes longer than the rate's grace.
TEST(server, clients_below_the_minimum_rate_are_let_go_and_the_next_is_served) {
  connection_limits slow_rate;
  slow_rate.read_idle = scaled(5s);
  slow_rate.message_time = scaled(600ms);
  slow_rate.min_data_rate = 1000;
  in_process_server server(3, slow_rate);
  client_list tricklers;
  for (int i = 0; i < 2; ++i) {
    tricklers.push_back(server.connect());
    ASSERT_TRUE(tricklers.back()->send_all("t"));
  }
  const auto steady = server.connect();
  std::string sent_steadily = random_bytes(400, 17);
  ASSERT_TRUE(steady->send_all(sent_steadily));
  ASSERT_TRUE(server.wait_for_lines(reading_line, 3, scaled(5s))) << server.log().text();
  const auto waiting = server.connect();
  ASSERT_TRUE(waiting->send_all("served once a trickler is let go"));
  waiting->shutdown_write();

  // Each trickler keeps sending a byte a period, well within the idle limit; the steady client
  // sends enough each period to stay above the rate, for longer than the grace.
  const auto period = slow_rate.message_time / 6;
  bool send_failed[2] = {false, false};
  const auto tricklers_cut = [&] {
    return find_lines(server.lines(), {"recv", "Client sent too slowly (", true}).size() >= 2;
  };
  for (int i = 0; i < 24 && !tricklers_cut(); ++i) {
    std::this_thread::sleep_for(period);
    for (std::size_t t = 0; t < tricklers.size(); ++t) {
      // A send that fails has met the reset, and takes the error away from the read below.
      send_failed[t] = send_failed[t] || !tricklers[t]->send_all("t");
    }
    const std::string more = random_bytes(400, 18 + i);
    ASSERT_TRUE(steady->send_all(more));
    sent_steadily += more;
  }
  steady->shutdown_write();

  for (std::size_t t = 0; t < tricklers.size(); ++t) {
    auto& trickler = tricklers[t];
    const std::string peer =
        "), closing without reply! [" + peer_text(trickler->local_port()) + "]";
    const auto names_it = [&] {
      for (const auto& line : server.lines()) {
        const auto& text = line.message;
        if (line.function == "recv" && text.rfind("Client sent too slowly (", 0) == 0 &&
            text.size() > peer.size() &&
            text.compare(text.size() - peer.size(), peer.size(), peer) == 0) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(wait_until(names_it, scaled(5s))) << server.log().text();
    const auto reply = trickler->read_until_close(scaled(5s));
    EXPECT_TRUE(reply.reset || send_failed[t]);
    EXPECT_EQ(reply.bytes, "");
  }
  const auto lines = server.lines();
  const auto line = find_line(lines, {"recv", "Client sent too slowly (", true});
  ASSERT_TRUE(line);
  EXPECT_TRUE(lines[*line].message.find(" bytes in ") != std::string::npos &&
              lines[*line].message.find(" s), closing without reply! [") != std::string::npos)
      << lines[*line].message;
  EXPECT_EQ(waiting->read_until_close(scaled(5s)).bytes, "served once a trickler is let go");
  const auto steady_reply = steady->read_until_close(scaled(5s));
  EXPECT_TRUE(steady_reply.bytes == sent_steadily) << steady_reply.bytes.size() << " bytes back";
  stop_cleanly(server);
}

// A client that connects and says nothing waits for its first byte without a worker: the one
// worker serves a client that came later, and the silent one is let go after the idle limit,
// counted from its accept, with a reset. (The kernel hands a silent client over only once the
// deferral, about the idle limit, has passed.)
TEST(server, a_silent_client_holds_no_worker_and_is_let_go_after_the_idle_limit) {
  connection_limits short_idle;
  short_idle.read_idle = scaled(2500ms);
  in_process_server server(1, short_idle);
  const auto silent = server.connect();
  const std::string silent_peer = "[" + peer_text(silent->local_port()) + "]";
  ASSERT_TRUE(server.wait_for_lines(
      {"accept_handler", "Connection established with client! " + silent_peer}, 1, scaled(30s)))
      << server.log().text();

  const auto speaking = server.connect();
  ASSERT_TRUE(speaking->send_all("heard at once"));
  speaking->shutdown_write();
  EXPECT_EQ(speaking->read_until_close(scaled(10s)).bytes, "heard at once");
  ASSERT_TRUE(server.wait_for_lines(
      {"recv", "Client sent nothing for " + std::to_string(short_idle.read_idle.count()) +
                   " ms, closing without reply! " + silent_peer},
      1, scaled(10s)))
      << server.log().text();
  const auto lines = server.lines();
  const auto answered = find_line(
      lines, {"send", "Packet sent to [" + peer_text(speaking->local_port()) + "]...", false});
  const auto silent_start = find_lines(lines, session_start);
  ASSERT_TRUE(answered) << server.log().text();
  ASSERT_EQ(silent_start.size(), 2u) << server.log().text();
  EXPECT_LT(*answered, silent_start[1]) << "the silent client held the worker";
  const auto reply = silent->read_until_close(scaled(5s));
  EXPECT_TRUE(reply.reset);
  EXPECT_EQ(reply.bytes, "");
  stop_cleanly(server);
}

// A message that exactly fills a growth step of its buffer needs no more room than that step:
// it comes back under a budget of exactly that size, and one byte more is refused.
TEST(server, a_message_that_exactly_fills_its_room_needs_no_more) {
  const std::size_t steps[] = {1 << 20, 8 << 20, 64 << 20};
  for (const std::size_t step : steps) {
    SCOPED_TRACE(std::to_string(step >> 20) + " MiB");
    in_process_server server(2, {}, step);
    const std::string fits = random_bytes(step, 61);
    const auto exact = server.connect();
    ASSERT_TRUE(exact->send_all(fits));
    exact->shutdown_write();
    const auto back = exact->read_until_close(scaled(30s));
    EXPECT_TRUE(back.bytes == fits) << back.bytes.size() << " bytes back";

    const auto over = server.connect();
    over->send_all(fits + "!");
    over->shutdown_write();
    const auto refused = over->read_until_close(scaled(30s));
    EXPECT_TRUE(refused.reset);
    EXPECT_EQ(refused.bytes, "");
    stop_cleanly(server);
  }
}

// The stop shuts the reading side of every session's socket, which does not end a read while
// the client keeps sending: the read must look up between its reads.
TEST(server, a_stop_ends_a_read_that_keeps_getting_bytes) {
  in_process_server server(2);
  const auto client = server.connect();
  std::atomic<bool> sending{true};
  std::thread streaming([&] {
    const std::string chunk = random_bytes(64 * 1024, 80);
    while (sending && client->send_all(chunk)) {
    }
  });
  ASSERT_TRUE(server.wait_for_lines(reading_line, 1, scaled(5s)))
      << last_lines(server.log().text());
  stop_and_destroy(server);
  sending = false;
  // The client learns of it: its connection is reset, or closed with nothing back.
  const auto reply = client->read_until_close(scaled(5s));
  streaming.join();
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
  expect_clean_teardown(server);
}

TEST(server, messages_over_the_memory_budget_are_reset_and_their_memory_given_back) {
  constexpr std::size_t budget = 4 << 20;
  in_process_server server(4, {}, budget);
  struct budget_case {
    const char* name;
    std::size_t size;
    bool fits;
  };
  const budget_case cases[] = {
      {"twice the budget", 2 * budget, false},
      {"a message within it", budget / 4, true},
      {"the budget and a byte", budget + 1, false},
      {"after those, a message within it again", budget / 4, true},
  };
  for (budget_case const& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = server.connect();
    const std::string message = random_bytes(c.size, 70);
    const bool sent = client->send_all(message);
    client->shutdown_write();
    const auto reply = client->read_until_close(scaled(10s));
    if (c.fits) {
      EXPECT_TRUE(reply.closed && !reply.reset);
      EXPECT_TRUE(reply.bytes == message) << reply.bytes.size() << " bytes back";
    } else {
      EXPECT_TRUE(!sent || reply.reset) << "a message over the budget got a normal end";
      EXPECT_EQ(reply.bytes, "");
      const std::string line = "Message over the memory budget after ";
      EXPECT_TRUE(server.wait_for_lines({"recv", line, true}, 1, scaled(5s)))
          << last_lines(server.log().text());
    }
  }

  // Messages of several clients at once share it: each gets its bytes or a reset, never part.
  client_list clients;
  const std::string message = random_bytes(budget / 3, 71);
  for (int i = 0; i < 4; ++i) {
    clients.push_back(server.connect());
  }
  for (auto& client : clients) {
    client->send_all(message);
    client->shutdown_write();
  }
  for (auto& client : clients) {
    const auto reply = client->read_until_close(scaled(10s));
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.bytes.empty() || reply.bytes == message) << reply.bytes.size() << " bytes";
  }
  stop_cleanly(server);
}

// Every sender is being read when all end at once, while the processing thread is held from the
// queue: more of them than the queue holds meet a full queue. The oldest go, and their clients
// are closed without a reply; exactly as many as the queue holds are answered once the
// processing thread takes its turns again.
TEST(server, a_full_queue_closes_the_dropped_clients_without_reply_and_answers_the_rest) {
  constexpr std::size_t capacity = settings::queue_capacity;
  constexpr std::size_t senders = capacity + 5;
  in_process_server server(senders);
  client_list clients;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < senders; ++i) {
    clients.push_back(server.connect());
    messages.push_back("client " + std::to_string(i) + ": " +
                       random_bytes(1000, static_cast<unsigned>(100 + i)));
    ASSERT_TRUE(clients.back()->send_all(messages.back()));
  }
  ASSERT_TRUE(server.wait_for_lines(reading_line, senders, scaled(10s)))
      << last_lines(server.log().text());
  {
    const std::unique_lock<std::mutex> held = server.hold_processing();
    for (auto& client : clients) {
      client->shutdown_write();
    }
    // A session ends once its message is pushed, and a drop is logged before that.
    ASSERT_TRUE(server.wait_for_lines({"process", "Session ended with client for ", true}, senders,
                                      scaled(10s)))
        << last_lines(server.log().text());
    EXPECT_EQ(find_lines(server.lines(), drop_line).size(), senders - capacity)
        << "the queue held other than " << capacity;
  }
  std::size_t answered = 0;
  for (std::size_t i = 0; i < senders; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const auto reply = clients[i]->read_until_close(scaled(10s));
    EXPECT_TRUE(reply.closed) << "a client hangs";
    const std::string drop = drop_line.message + peer_text(clients[i]->local_port()) + "]";
    if (find_line(server.lines(), {"push", drop})) {
      EXPECT_EQ(reply.bytes, "") << "a dropped message was answered";
    } else {
      ++answered;
      EXPECT_TRUE(same_bytes(reply.bytes, messages[i]));
    }
  }
  EXPECT_EQ(answered, capacity) << server.log().text();
  stop_cleanly(server);
}

// The lines of `function` that name the client at `port` and begin with `start`.
std::vector<std::size_t> lines_naming(std::vector<log_line> const& lines,
                                      std::string const& function, std::string const& start,
                                      unsigned short port) {
  std::vector<std::size_t> found;
  const std::string peer = peer_text(port);
  const std::string bracketed = bracketed_peer_text(port);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string const& text = lines[i].message;
    if (lines[i].function == function && text.rfind(start, 0) == 0 &&
        (text.find("[" + peer + "]") != std::string::npos || text == bracketed)) {
      found.push_back(i);
    }
  }
  return found;
}

// Sends `message` and ends it from a thread of its own, while the test reads the reply: a large
// message fills the server's receive buffer long before it is read. Whether all of it went.
background<bool> sent_and_ended(loopback_client& client, std::string const& message) {
  return background<bool>([&client, &message] {
    const bool sent = client.send_all(message);
    client.shutdown_write();
    return sent;
  });
}

// Limits short enough for a test: the one worker is held by a client that does not read its
// reply until the stall limit, long past the grace of the minimum rate.
connection_limits short_waits() {
  connection_limits limits;
  limits.message_time = scaled(300ms);
  limits.write_stall = scaled(1500ms);
  return limits;
}

TEST(server, a_message_that_waited_with_a_full_buffer_is_answered_whole) {
  // At this rate a full receive buffer (about 128 KiB) takes 0.13 s more than the grace: counted
  // from its first byte, on what was read or on what was there, the wait would cut it.
  connection_limits limits = short_waits();
  limits.min_data_rate = 1'000'000;
  in_process_server server(1, limits);
  const auto holder = client_that_does_not_read(server);
  ASSERT_TRUE(server.wait_for_lines(session_start, 1, scaled(5s))) << server.log().text();
  const auto waiting = server.connect();
  const std::string& message = message_of(4 << 20);
  background<bool> sending = sent_and_ended(*waiting, message);
  const auto reply = waiting->read_until_close(scaled(30s));
  EXPECT_TRUE(sending.get());
  EXPECT_FALSE(reply.reset) << server.log().text();
  EXPECT_TRUE(same_bytes(reply.bytes, message));
  EXPECT_TRUE(
      lines_naming(server.lines(), "recv", "Client sent too slowly (", waiting->local_port())
          .empty())
      << server.log().text();
  stop_cleanly(server);
}

TEST(server, a_sender_that_fell_behind_while_it_waited_goes_first_then_a_whole_message) {
  in_process_server server(1, short_waits());
  const auto holder = client_that_does_not_read(server);
  ASSERT_TRUE(server.wait_for_lines(session_start, 1, scaled(5s))) << server.log().text();
  // One byte, then nothing: behind once the grace has passed while it waits.
  const auto trickler = server.connect();
  ASSERT_TRUE(trickler->send_all("t"));
  // Senders that keep up with the rate for the whole test, but have not ended their messages.
  client_list senders;
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(server.connect());
    sent.push_back(random_bytes(20'000, static_cast<unsigned>(40 + i)));
    ASSERT_TRUE(senders.back()->send_all(sent.back().substr(0, 10'000)));
  }
  const auto whole = server.connect();
  ASSERT_TRUE(whole->send_all("whole before the senders"));
  whole->shutdown_write();

  const auto trickler_reply = trickler->read_until_close(scaled(20s));
  EXPECT_TRUE(trickler_reply.reset) << server.log().text();
  const auto whole_reply = whole->read_until_close(scaled(20s));
  EXPECT_EQ(whole_reply.bytes, "whole before the senders") << server.log().text();
  for (std::size_t i = 0; i < senders.size(); ++i) {
    ASSERT_TRUE(senders[i]->send_all(sent[i].substr(10'000)));
    senders[i]->shutdown_write();
  }
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const auto reply = senders[i]->read_until_close(scaled(20s));
    EXPECT_TRUE(same_bytes(reply.bytes, sent[i])) << "sender " << i << "\n" << server.log().text();
  }

  // Each session's first line of its read, in the order the worker took them.
  const auto lines = server.lines();
  const auto read_began = [&](unsigned short port) {
    const auto found = lines_naming(lines, "process", " [", port);
    return found.empty() ? lines.size() : found.front();
  };
  const auto slow =
      lines_naming(lines, "recv", "Client sent too slowly (1 bytes in ", trickler->local_port());
  ASSERT_EQ(slow.size(), 1u) << server.log().text();
  // Its time counts from its first byte, the wait for the worker included: the holder kept the
  // worker for the stall limit, several graces.
  const std::string& cut = lines[slow.front()].message;
  const double seconds =
      std::stod(cut.substr(std::string("Client sent too slowly (1 bytes in ").size()));
  const auto limits = short_waits();
  EXPECT_GE(seconds * 1000, 2.0 * static_cast<double>(limits.message_time.count())) << cut;
  EXPECT_LT(read_began(trickler->local_port()), read_began(whole->local_port()));
  for (auto const& sender : senders) {
    EXPECT_LT(read_began(whole->local_port()), read_began(sender->local_port()))
        << server.log().text();
  }
  stop_cleanly(server);
}

// Whole messages keep coming, more than the one worker answers. A message whose bytes filled its
// buffer within the grace takes its turn among them; a sender that sent only a few kilobytes by
// then waits behind them, and is answered once it ends its message.
TEST(server, a_message_that_filled_its_buffer_takes_its_turn_while_whole_messages_keep_coming) {
  connection_limits limits;
  limits.message_time = scaled(300ms);
  // The slow sender's 10,000 bytes keep it within the rate for 20 s, stretched as the test is.
  limits.min_data_rate = static_cast<std::size_t>(500 / time_scale());
  in_process_server server(1, limits);
  clients_in_a_loop loop(
      3, [&] { return server.connect(); }, scaled(20s));
  ASSERT_TRUE(wait_until([&] { return loop.exact() >= 3; }, scaled(10s)))
      << last_lines(server.log().text());

  const auto slow = server.connect();
  const std::string slow_message = random_bytes(20'000, 91);
  ASSERT_TRUE(slow->send_all(slow_message.substr(0, 10'000)));
  const auto large = server.connect();
  const std::string& message = message_of(4 << 20);
  background<bool> sending = sent_and_ended(*large, message);
  const auto reply = large->read_until_close(scaled(30s));
  if (!reply.closed) {
    ::shutdown(large->native(), SHUT_RDWR);  // the sender may wait for a read that never came
  }
  EXPECT_TRUE(sending.get());
  EXPECT_TRUE(same_bytes(reply.bytes, message)) << last_lines(server.log().text());

  // The loop goes on being answered, and the slow sender is not read meanwhile.
  const std::size_t answered = loop.exact();
  EXPECT_TRUE(wait_until([&] { return loop.exact() >= answered + 5; }, scaled(10s)))
      << last_lines(server.log().text());
  EXPECT_TRUE(lines_naming(server.lines(), "process", " [", slow->local_port()).empty())
      << "the slow sender took a turn before its message was whole";
  loop.stop();
  EXPECT_EQ(loop.failed(), 0u);
  ASSERT_TRUE(slow->send_all(slow_message.substr(10'000)));
  slow->shutdown_write();
  EXPECT_TRUE(same_bytes(slow->read_until_close(scaled(10s)).bytes, slow_message));
  stop_cleanly(server);
}

TEST(server, a_reader_below_the_minimum_rate_is_cut_and_a_steady_one_is_not) {
  connection_limits limits;
  limits.message_time = scaled(500ms);
  limits.min_data_rate = 100'000;
  in_process_server server(2, limits);
  const std::string& message = message_of(4 << 20);
  // Both read through a small window: the slow one 1 KB every 100 ms (a tenth of the rate),
  // the steady one 40 KB every 10 ms (forty times it).
  struct reading_end {
    unsigned short port;
    std::string bytes;
    bool closed;  // a normal end, not a reset
  };
  const auto read_at = [&](std::size_t chunk, std::chrono::milliseconds pause) {
    const auto client = server.connect();
    client->set_receive_buffer(16 * 1024);
    EXPECT_TRUE(client->send_all(message));
    client->shutdown_write();
    std::string got;
    std::vector<char> buffer(chunk);
    for (;;) {
      const long count = client->read_some(buffer.data(), chunk, scaled(30s));
      if (count <= 0) {
        return reading_end{client->local_port(), got, count == 0};
      }
      got.append(buffer.data(), static_cast<std::size_t>(count));
      std::this_thread::sleep_for(pause);
    }
  };
  background<reading_end> slow([&] { return read_at(1000, 100ms); });
  background<reading_end> steady([&] { return read_at(40'000, 10ms); });
  const auto slow_end = slow.get();
  const auto steady_end = steady.get();

  EXPECT_FALSE(slow_end.closed) << "the slow reader got a normal end";
  EXPECT_LT(slow_end.bytes.size(), message.size());
  EXPECT_TRUE(beginning_of(slow_end.bytes, message));
  const auto lines = server.lines();
  const auto cut = lines_naming(lines, "send", "Client read too slowly (", slow_end.port);
  const auto failed = lines_naming(lines, "send", "Could not send message! ", slow_end.port);
  ASSERT_EQ(cut.size(), 1u) << server.log().text();
  ASSERT_EQ(failed.size(), 1u) << server.log().text();
  // Next in the slow reader's own lines; other threads' lines may come between.
  EXPECT_GT(failed.front(), cut.front()) << server.log().text();
  const std::string slow_peer = peer_text(slow_end.port);
  for (std::size_t i = cut.front() + 1; i < failed.front(); ++i) {
    EXPECT_EQ(lines[i].message.find(slow_peer), std::string::npos) << lines[i].message;
  }
  EXPECT_TRUE(lines[cut.front()].message.find(" s), reply cut short! [") != std::string::npos)
      << lines[cut.front()].message;

  EXPECT_TRUE(steady_end.closed) << server.log().text();
  EXPECT_TRUE(same_bytes(steady_end.bytes, message));
  stop_cleanly(server);
}

}  // namespace

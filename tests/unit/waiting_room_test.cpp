// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "background.hpp"
#include "connected_pair.hpp"
#include "handler.hpp"
#include "log_capture.hpp"
#include "log_lines.hpp"
#include "loopback_client.hpp"
#include "server_process.hpp"
#include "session.hpp"
#include "wait_until.hpp"
#include "waiting_room.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(waiting_room, judges_a_waiting_sender_by_the_bytes_that_came_and_its_buffer) {
  connection_limits limits;
  limits.message_time = 20s;
  limits.min_data_rate = 500;
  struct judged {
    const char* what;
    waiting_socket socket;
    steady_clock::duration waited;
    bool first_look;
    wait_verdict expected;
  };
  // What a look finds, with the usual 128 KiB buffer unless said otherwise.
  const auto unread = [](std::size_t bytes, std::size_t buffer = 131072) {
    return waiting_socket{false, bytes, buffer};
  };
  const waiting_socket ended{true, 1, 131072};
  const std::vector<judged> cases = {
      {"an ended stream is whole, however late", ended, 500s, false, wait_verdict::ended},
      {"an ended stream is whole at the grace", ended, 20s, true, wait_verdict::ended},
      {"within the grace", unread(0), 20s, true, wait_verdict::keeps_up},
      {"one byte keeps up at the grace by a millisecond", unread(1), 20s + 1ms, true,
       wait_verdict::keeps_up},
      {"past the grace with one byte", unread(1), 20s + 3ms, false, wait_verdict::behind},
      {"a second more per 500 bytes", unread(5000), 29s, false, wait_verdict::keeps_up},
      {"and no more", unread(5000), 30s + 1ms, false, wait_verdict::behind},
      {"a buffer full at the grace takes its turn", unread(32768), 20s, true,
       wait_verdict::takes_turn},
      {"a late look at the grace, past the rate, gives no turn", unread(32768), 300s, true,
       wait_verdict::full},
      {"just short of a quarter at the grace keeps up", unread(32767), 20s, true,
       wait_verdict::keeps_up},
      {"a small buffer fills sooner", unread(2048, 8192), 20s, true, wait_verdict::takes_turn},
      {"a buffer that filled after the grace is not held against it", unread(32768), 600s, false,
       wait_verdict::full},
      {"just short of a quarter is behind", unread(32767), 600s, false, wait_verdict::behind},
      {"filled after the grace keeps up while the rate allows", unread(32768), 60s, false,
       wait_verdict::keeps_up},
  };
  for (judged const& c : cases) {
    EXPECT_EQ(judge_waiting(c.socket, c.waited, c.first_look, limits), c.expected) << c.what;
  }
  const auto first = steady_clock::now();
  EXPECT_GT(earliest_behind(first, 5000, limits), first + 30s) << "looks before it can fall behind";
  EXPECT_LE(earliest_behind(first, 5000, limits), first + 30s + 10ms) << "looks late";
}

// Accepted sessions of loopback clients, as the server's accept makes them, admitted to a room
// on a context that the test runs itself.
class waiting_room_guests : public ::testing::Test {
 protected:
  struct guest {
    boost::shared_ptr<session> waiting;
    std::unique_ptr<loopback_client> client;
  };

  // Call this before connect(), which passes limits_ to every session it makes. The callback only
  // counts, so a test can tell how often the room asked for a worker.
  void make_room(connection_limits limits) {
    limits_ = limits;
    room_ = std::make_unique<waiting_room>(context_, limits, [this] { ++announced_; });
  }

  // A connection whose client has done `act` before the room sees it, and whose session hands
  // its message to `deliver`.
  guest connect(void (*act)(loopback_client&), receive_callback deliver = {}) {
    guest made;
    made.waiting = boost::make_shared<session>(listener_.context(), std::move(deliver), limits_);
    made.client = listener_.connect(made.waiting->get_socket());
    made.waiting->accepted(made.waiting->get_socket().remote_endpoint());
    act(*made.client);
    return made;
  }

  void admit(guest const& g) {
    on_room_thread([&] { room_->admit(g.waiting); });
  }

  // Runs `step` as the room's own thread does: inside the context.
  template <typename Step>
  void on_room_thread(Step step) {
    // The step and the flag are captured by reference, which holds because this function doesn't
    // return before the posted handler has run. Handlers of the room that are already due may run
    // first.
    bool done = false;
    boost::asio::post(context_, [&] {
      step();
      done = true;
    });
    while (!done) {
      context_.run_one();
    }
  }

  // Runs the room's handlers until `done` holds; whether it did within a generous deadline.
  template <typename Condition>
  bool run_until(Condition done) {
    // Handlers run in slices of up to 5 ms with the condition tested between them, so it never
    // sees a handler half done.
    return wait_until(
        [&] {
          context_.run_for(5ms);
          return done();
        },
        scaled(10s));
  }

  // The bytes that wait to be read on the server side of `g`.
  static std::size_t unread_at(guest const& g) {
    int unread = 0;
    ::ioctl(g.waiting->get_socket().native_handle(), FIONREAD, &unread);
    return static_cast<std::size_t>(unread);
  }

  // Whether the server side of `g` has all of `events` pending.
  static bool server_side_shows(guest const& g, short events) {
    pollfd polled{g.waiting->get_socket().native_handle(), events, 0};
    // The zero timeout makes this a snapshot that never blocks. Comparing with the full mask
    // matters: for POLLIN | POLLRDHUP, data without the client's end isn't enough.
    return ::poll(&polled, 1, 0) == 1 && (polled.revents & events) == events;
  }

  // The sessions the workers would get, in order, until the list is empty.
  std::vector<session*> take_all() {
    // Raw pointers serve only for comparison; the guests held by the test keep the sessions alive.
    std::vector<session*> taken;
    while (std::optional<waiting_room::ready_session> next = room_->take_next()) {
      taken.push_back(next->waiting.get());
    }
    return taken;
  }

  // The same, with the first bytes' time each would start with.
  std::vector<waiting_room::ready_session> take_all_with_times() {
    std::vector<waiting_room::ready_session> taken;
    while (std::optional<waiting_room::ready_session> next = room_->take_next()) {
      taken.push_back(std::move(*next));
    }
    return taken;
  }

  log_capture capture_;  // keeps the sessions' lines off the test's output
  // Declared before room_, so that the room is destroyed while the context it refers to still
  // exists.
  boost::asio::io_context context_;
  loopback_listener listener_;
  connection_limits limits_;
  std::unique_ptr<waiting_room> room_;
  std::size_t announced_ = 0;
};

void says_one_byte(loopback_client& client) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(client.send_all("x"));
}

void says_a_whole_message(loopback_client& client) {
  ASSERT_TRUE(client.send_all("a whole message"));
  // Closing the write side is what makes the message whole; the client can still read and notice
  // when the server closes.
  client.shutdown_write();
}

void fills_its_buffer(loopback_client& client) {
  // Nobody reads on the server side, so a blocking send would hang once the buffers are full.
  // Non-blocking, it returns -1 instead and ends the loop.
  const int fd = client.native();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(64 * 1024, 'f');
  while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
}

void says_a_few_kilobytes(loopback_client& client) {
  ASSERT_TRUE(client.send_all(std::string(4000, 'k')));
}

void says_nothing(loopback_client&) {}

// The server side's receive buffer, as the room judges it.
std::size_t receive_buffer_of(session& waiting) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(waiting.get_socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
  return static_cast<std::size_t>(size);
}

TEST_F(waiting_room_guests,
       workers_get_the_sessions_behind_then_the_whole_then_those_still_sending) {
  // A short grace at the usual rate: one byte falls behind just after it, a buffer full by then
  // takes its turn among the whole messages, and a few kilobytes keep up for seconds.
  connection_limits limits;
  limits.message_time = scaled(200ms);
  limits.min_data_rate = 500;
  make_room(limits);
  guest full_first = connect(fills_its_buffer);
  guest slow_first = connect(says_one_byte);
  guest whole_first = connect(says_a_whole_message);
  guest sending = connect(says_a_few_kilobytes);
  guest slow_second = connect(says_one_byte);
  guest whole_second = connect(says_a_whole_message);
  guest full_second = connect(fills_its_buffer);
  for (guest const* g : {&whole_first, &whole_second}) {
    ASSERT_TRUE(wait_until([&] { return server_side_shows(*g, POLLIN | POLLRDHUP); }, scaled(5s)));
  }
  for (guest const* g : {&full_first, &slow_first, &whole_first, &sending, &slow_second,
                         &whole_second, &full_second}) {
    admit(*g);
  }
  EXPECT_EQ(announced_, 7u) << "every session that spoke asks for a worker at once";
  ASSERT_TRUE(run_until([&] {
    return room_->ready_count(readiness::behind) == 2 && room_->ready_count(readiness::whole) == 4;
  })) << room_->ready_count(readiness::behind)
      << " behind, " << room_->ready_count(readiness::whole) << " whole, "
      << room_->ready_count(readiness::sending) << " sending";
  struct expected_start {
    const char* what;
    session* waiting;
    bool rate_from_first_byte;  // else from its worker's first read
  };
  const std::vector<expected_start> expected = {
      {"the first one-byte client", slow_first.waiting.get(), true},
      {"the second one-byte client", slow_second.waiting.get(), true},
      {"the first full buffer, ready before the first whole message", full_first.waiting.get(),
       false},
      {"the first whole message", whole_first.waiting.get(), true},
      {"the second whole message", whole_second.waiting.get(), true},
      {"the second full buffer", full_second.waiting.get(), false},
      {"the sender that keeps up", sending.waiting.get(), true},
  };
  const std::vector<waiting_room::ready_session> taken = take_all_with_times();
  ASSERT_EQ(taken.size(), expected.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].waiting.get(), expected[i].waiting)
        << "taken " << i << ": not " << expected[i].what;
    EXPECT_EQ(taken[i].first_byte.has_value(), expected[i].rate_from_first_byte)
        << expected[i].what;
  }
}

TEST_F(waiting_room_guests, a_worker_judges_the_senders_that_are_due_before_it_takes_one) {
  // The room's own thread does not run after the admissions: its timer never fires, and only the
  // worker's take sees that the grace has passed.
  connection_limits limits;
  limits.message_time = scaled(100ms);
  limits.min_data_rate = 500;
  make_room(limits);
  guest full = connect(fills_its_buffer);
  guest slow = connect(says_one_byte);
  guest whole = connect(says_a_whole_message);
  guest sending = connect(says_a_few_kilobytes);
  ASSERT_TRUE(wait_until([&] { return server_side_shows(whole, POLLIN | POLLRDHUP); }, scaled(5s)));
  for (guest const* g : {&full, &slow, &sending}) {
    ASSERT_TRUE(wait_until([&] { return server_side_shows(*g, POLLIN); }, scaled(5s)));
  }
  for (guest const* g : {&full, &slow, &whole, &sending}) {
    admit(*g);
  }
  const auto admitted = steady_clock::now();
  EXPECT_EQ(room_->ready_count(readiness::sending), 3u);
  std::this_thread::sleep_until(admitted + limits.message_time + 20ms);
  const std::vector<session*> expected = {slow.waiting.get(), full.waiting.get(),
                                          whole.waiting.get(), sending.waiting.get()};
  EXPECT_EQ(take_all(), expected)
      << "the one-byte client behind, then the full buffer's turn before the whole message's";
}

// The room spaces its looks at the senders out, but never a first look: one that is due sooner
// than the spacing allows after another look is still set for its grace's end. Full buffers that
// became ready a few milliseconds apart take their turns at their first looks, one after
// another, so that after each look the timer is set for the next first look, which the test
// bounds from the times of the admissions. (Timers fire late on a busy machine; when they set
// is exact.)
TEST_F(waiting_room_guests, a_first_look_is_set_for_the_grace_even_soon_after_another_look) {
  connection_limits limits;
  limits.message_time = scaled(300ms);
  limits.min_data_rate = 500;
  make_room(limits);
  constexpr std::size_t count = 25;
  std::vector<guest> senders;
  for (std::size_t i = 0; i < count; ++i) {
    senders.push_back(connect(fills_its_buffer));
  }
  // When each was admitted at the latest: its first bytes' time is taken inside `admit`.
  std::vector<steady_clock::time_point> admitted;
  for (guest const& g : senders) {
    if (!admitted.empty()) {
      const auto previous = admitted.back();
      ASSERT_TRUE(wait_until([&] { return steady_clock::now() >= previous + 3ms; }, scaled(1s)));
    }
    admit(g);
    admitted.push_back(steady_clock::now());
  }
  ASSERT_LT(admitted.back() - admitted.front(), limits.message_time)
      << "the first look came among the admissions";
  std::size_t checked = 0;  // looks after which a first look was still to come
  std::size_t turns = 0;
  while (turns < count) {
    ASSERT_TRUE(context_.run_one_for(scaled(10s)) > 0) << turns << " of " << count << " turns";
    std::size_t sending = 0;
    waiting_room::time_point next_look;
    on_room_thread([&] {
      turns = room_->ready_count(readiness::whole);
      sending = room_->ready_count(readiness::sending);
      next_look = room_->next_look_at();
    });
    if (turns == count) {
      break;
    }
    ASSERT_EQ(sending, count - turns) << "a full buffer not full";
    const auto next_first_look = admitted[turns] + limits.message_time;
    EXPECT_LE(next_look, next_first_look)
        << "after " << turns << " turns, the next first look comes "
        << std::chrono::duration<double, std::milli>(next_look - next_first_look).count()
        << " ms after its grace";
    ++checked;
  }
  EXPECT_GT(checked, 0u)
      << "every first look came at one look: none was seen to come after another";
}

// A sender that was not full at its grace, and whose buffer filled later, is read whole when a
// worker takes it. Taken while the full buffer still keeps it within the rate, its rate counts
// from its first bytes, and the bytes that wait in the kernel count as sent: the first read alone
// (16 KiB) would put it below the rate. Taken once it has waited past the rate, it is judged
// full, and its rate counts from its worker's first read.
class late_filled_buffer : public waiting_room_guests {
 protected:
  // Takes the sender before its full buffer puts it below the rate, or once it has waited past
  // the rate with it.
  void read_whole_when_taken(bool past_the_rate) {
    connection_limits limits;
    limits.message_time = scaled(300ms);
    limits.min_data_rate = static_cast<std::size_t>(100'000 / time_scale());
    constexpr std::size_t first_part = 20'000;
    make_room(limits);
    std::mutex delivered_mutex;
    std::optional<std::size_t> delivered;
    guest late_full = connect(
        [](loopback_client& client) { ASSERT_TRUE(client.send_all(std::string(first_part, 'f'))); },
        [&](auto message, message_origin) {
          const std::lock_guard<std::mutex> guard(delivered_mutex);
          delivered = message->size();
        });
    guest slow = connect(says_one_byte);
    const std::size_t buffer = receive_buffer_of(*late_full.waiting);
    ASSERT_LT(first_part, buffer / 4) << "the first part would fill the buffer at the grace";
    ASSERT_TRUE(wait_until([&] { return unread_at(late_full) == first_part; }, scaled(5s)));
    ASSERT_TRUE(wait_until([&] { return server_side_shows(slow, POLLIN); }, scaled(5s)));
    const auto admitted = steady_clock::now();
    admit(late_full);
    admit(slow);
    // The one-byte client falls behind at its first look, together with the other's look at its
    // grace, or at its second; the room's thread does not run from then on.
    ASSERT_TRUE(run_until([&] { return room_->ready_count(readiness::behind) == 1; }));
    const std::string rest(4 << 20, 'r');
    background<bool> filling([&] {
      const bool sent = late_full.client->send_all(rest);
      late_full.client->shutdown_write();
      return sent;
    });
    // A full buffer holds most of its size (110 to 128 KB of 131,072).
    const std::size_t filled = buffer * 3 / 4;
    ASSERT_TRUE(wait_until([&] { return unread_at(late_full) >= filled; }, scaled(5s)))
        << unread_at(late_full) << " bytes of a " << buffer << "-byte buffer";
    // Before: halfway between what the first read brings (16 KiB) and what waits. After: past
    // what the most that can wait allows.
    const std::size_t allowed = past_the_rate ? 2 * buffer : (16 * 1024 + filled) / 2;
    std::this_thread::sleep_until(admitted + limits.time_allowed(allowed));
    ASSERT_TRUE(room_->take_next()) << "the one-byte client";
    const std::size_t waiting = unread_at(late_full);
    std::optional<waiting_room::ready_session> taken = room_->take_next();
    const auto taken_after = std::chrono::duration<double>(steady_clock::now() - admitted).count();
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->waiting, late_full.waiting);
    ASSERT_EQ(taken->first_byte.has_value(), !past_the_rate)
        << "taken " << taken_after << " s after its admission with " << waiting << " bytes waiting";
    taken->waiting->setHandler(boost::make_shared<handler>());
    taken->waiting->start(taken->first_byte);
    EXPECT_TRUE(filling.get());
    const std::lock_guard<std::mutex> guard(delivered_mutex);
    EXPECT_EQ(delivered, first_part + rest.size())
        << "taken " << taken_after << " s after its admission with " << waiting
        << " bytes waiting\n"
        << last_lines(capture_.text());
  }
};

TEST_F(late_filled_buffer, taken_before_it_falls_below_the_rate_counts_the_bytes_waiting_as_sent) {
  read_whole_when_taken(false);
}

TEST_F(late_filled_buffer, taken_after_it_waited_past_the_rate_counts_from_its_first_read) {
  read_whole_when_taken(true);
}

TEST_F(waiting_room_guests, a_sender_that_ends_its_message_while_it_waits_moves_up_to_the_whole) {
  // The order expected below needs limits under which one byte keeps up throughout; were `early`
  // to fall behind, it would be taken first.
  make_room(connection_limits{});
  guest early = connect(says_one_byte);
  guest ending = connect(says_one_byte);
  ASSERT_TRUE(wait_until([&] { return server_side_shows(ending, POLLIN); }, scaled(5s)));
  admit(early);
  admit(ending);
  EXPECT_EQ(room_->ready_count(readiness::sending), 2u);
  // Both are already on the list, so the room has to notice the end while the session waits there.
  ending.client->shutdown_write();
  ASSERT_TRUE(run_until([&] { return room_->ready_count(readiness::whole) == 1; }));
  const std::vector<session*> expected = {ending.waiting.get(), early.waiting.get()};
  EXPECT_EQ(take_all(), expected);
}

TEST_F(waiting_room_guests,
       silent_guests_join_the_list_when_they_speak_and_first_when_their_limit_passes) {
  connection_limits limits;
  limits.read_idle = scaled(300ms);
  make_room(limits);
  guest silent = connect(says_nothing);
  guest speaking_later = connect(says_nothing);
  admit(silent);
  admit(speaking_later);
  EXPECT_EQ(announced_, 0u) << "a silent client asks for no worker";
  // Accepted after the silent ones, but whole before either spoke.
  guest whole_at_once = connect(says_a_whole_message);
  ASSERT_TRUE(
      wait_until([&] { return server_side_shows(whole_at_once, POLLIN | POLLRDHUP); }, scaled(5s)));
  admit(whole_at_once);
  says_a_whole_message(*speaking_later.client);
  ASSERT_TRUE(run_until([&] { return room_->ready_count(readiness::whole) == 2; }));
  // Silent for the whole idle limit: a worker is to close it at once.
  ASSERT_TRUE(run_until([&] { return room_->ready_count(readiness::behind) == 1; }));
  std::optional<waiting_room::ready_session> first = room_->take_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->waiting, silent.waiting);
  EXPECT_FALSE(first->first_byte) << "it never spoke";
  const std::vector<session*> whole_in_order_ready = {whole_at_once.waiting.get(),
                                                      speaking_later.waiting.get()};
  std::vector<session*> whole_taken;
  for (std::optional<waiting_room::ready_session> next = room_->take_next(); next;
       next = room_->take_next()) {
    whole_taken.push_back(next->waiting.get());
    ASSERT_TRUE(next->first_byte) << "its rate counts from when it spoke";
    EXPECT_LE(*next->first_byte, steady_clock::now());
  }
  EXPECT_EQ(whole_taken, whole_in_order_ready) << "in the order they became ready, not accepted";
}

TEST_F(waiting_room_guests, only_silent_guests_are_let_go_for_a_descriptor_the_longest_first) {
  make_room(connection_limits{});
  guest silent_first = connect(says_nothing);
  guest spoke = connect(says_one_byte);
  guest silent_second = connect(says_nothing);
  ASSERT_TRUE(wait_until([&] { return server_side_shows(spoke, POLLIN); }, scaled(5s)));
  for (guest const* g : {&silent_first, &spoke, &silent_second}) {
    admit(*g);
  }
  bool let_go = false;
  on_room_thread([&] { let_go = room_->let_go_longest_silent(); });
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(silent_first.client->wait_closed(scaled(5s))) << "the longest silent goes first";
  EXPECT_FALSE(silent_second.client->wait_closed(50ms));
  on_room_thread([&] { let_go = room_->let_go_longest_silent(); });
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(silent_second.client->wait_closed(scaled(5s)));
  on_room_thread([&] { let_go = room_->let_go_longest_silent(); });
  EXPECT_FALSE(let_go) << "the client that spoke waits for its worker";
  EXPECT_EQ(room_->ready_count(readiness::sending), 1u);
  EXPECT_FALSE(spoke.client->wait_closed(50ms));
}

}  // namespace

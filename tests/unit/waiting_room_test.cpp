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
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "connected_pair.hpp"
#include "log_capture.hpp"
#include "loopback_client.hpp"
#include "server_process.hpp"
#include "session.hpp"
#include "wait_until.hpp"
#include "waiting_room.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Checks how waiting senders are judged and in what order workers receive them, first on plain
// numbers and then over real loopback connections. The fixture tests build a room with chosen
// limits, connect guests whose clients have already acted, admit them and run the room's context
// by hand until the expected state shows. What the workers would get is then read from the ready
// list. Everything on the room's side runs on the test's own thread, so the list can be inspected
// between handler runs without locking. A room has to exist before guests connect, because their
// sessions are built with its limits.
TEST(waiting_room, judges_a_waiting_sender_by_the_bytes_that_came_and_its_buffer) {
  connection_limits limits;
  limits.message_time = 20s;
  // Each 500 bytes received buy one second on top of the 20 s grace: 5000 bytes allow 20 + 5000 /
  // 500 = 30 s.
  limits.min_data_rate = 500;
  struct judged {
    const char* what;
    waiting_socket socket;
    steady_clock::duration waited;
    wait_verdict expected;
  };
  // Each socket is given as ended or not, bytes received and buffer size. A buffer counts as full
  // from a quarter of its size: 131072 / 4 = 32768 bytes is full and 32767 is not, while 4096 of
  // 8192 is well past it. The end of the stream outranks lateness, as the 500 s case shows.
  const std::vector<judged> cases = {
      {"an ended stream is whole, however late", {true, 1, 131072}, 500s, wait_verdict::ended},
      {"within the grace", {false, 0, 131072}, 20s, wait_verdict::keeps_up},
      {"past the grace with one byte", {false, 1, 131072}, 20s + 3ms, wait_verdict::behind},
      {"a second more per 500 bytes", {false, 5000, 131072}, 29s, wait_verdict::keeps_up},
      {"and no more", {false, 5000, 131072}, 30s + 1ms, wait_verdict::behind},
      {"a full buffer is not held against it", {false, 32768, 131072}, 600s, wait_verdict::full},
      {"just short of a quarter is behind", {false, 32767, 131072}, 600s, wait_verdict::behind},
      {"a small buffer fills sooner", {false, 4096, 8192}, 60s, wait_verdict::full},
  };
  for (judged const& c : cases) {
    EXPECT_EQ(judge_waiting(c.socket, c.waited, limits), c.expected) << c.what;
  }
  const auto first = steady_clock::now();
  // The time for the next look must lie strictly after the allowance, since a look at exactly 30 s
  // would still find the sender keeping up, and at most 10 ms after it.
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

  // A connection whose client has done `act` before the room sees it.
  guest connect(void (*act)(loopback_client&)) {
    guest made;
    made.waiting = boost::make_shared<session>(listener_.context(), receive_callback(), limits_);
    made.client = listener_.connect(made.waiting->get_socket());
    // The socket has a peer only once the listener has connected it, so the endpoint can't be read
    // any earlier.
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

void says_nothing(loopback_client&) {}

TEST_F(waiting_room_guests,
       workers_get_the_sessions_behind_then_the_whole_then_those_still_sending) {
  // No grace and a rate no client meets: a sender that is not whole falls behind at its first
  // look, unless its buffer is full.
  connection_limits limits;
  limits.message_time = 0ms;
  // At this rate one byte buys a single nanosecond.
  limits.min_data_rate = 1'000'000'000;
  make_room(limits);
  guest full_first = connect(fills_its_buffer);
  guest slow_first = connect(says_one_byte);
  guest whole_first = connect(says_a_whole_message);
  guest slow_second = connect(says_one_byte);
  guest whole_second = connect(says_a_whole_message);
  guest full_second = connect(fills_its_buffer);
  // The end of the stream must have arrived before admission, or with no grace these two could be
  // judged behind at their first look.
  for (guest const* g : {&whole_first, &whole_second}) {
    ASSERT_TRUE(wait_until([&] { return server_side_shows(*g, POLLIN | POLLRDHUP); }, scaled(5s)));
  }
  for (guest const* g :
       {&full_first, &slow_first, &whole_first, &slow_second, &whole_second, &full_second}) {
    admit(*g);
  }
  EXPECT_EQ(announced_, 6u) << "every session that spoke asks for a worker at once";
  ASSERT_TRUE(run_until([&] { return room_->ready_count(readiness::behind) == 2; }))
      << room_->ready_count(readiness::behind) << " behind, "
      << room_->ready_count(readiness::sending) << " sending";
  // Looked at again, a full buffer stays where it is.
  context_.run_for(20ms);
  // Each group keeps its order of admission. The full ones come last although full_first was
  // admitted before everyone else, because they count as still sending.
  const std::vector<session*> expected = {slow_first.waiting.get(),  slow_second.waiting.get(),
                                          whole_first.waiting.get(), whole_second.waiting.get(),
                                          full_first.waiting.get(),  full_second.waiting.get()};
  EXPECT_EQ(take_all(), expected);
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
  // Short enough to pass within the test, yet `speaking_later` has to speak before it runs out.
  limits.read_idle = 300ms;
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
  // The latest possible time point stands for "no byte yet", so a worker can tell a silent session
  // from a slow one.
  EXPECT_EQ(first->first_byte, steady_clock::time_point::max()) << "it never spoke";
  const std::vector<session*> whole_in_order_ready = {whole_at_once.waiting.get(),
                                                      speaking_later.waiting.get()};
  std::vector<session*> whole_taken;
  for (std::optional<waiting_room::ready_session> next = room_->take_next(); next;
       next = room_->take_next()) {
    whole_taken.push_back(next->waiting.get());
    EXPECT_LE(next->first_byte, steady_clock::now()) << "its rate counts from when it spoke";
  }
  EXPECT_EQ(whole_taken, whole_in_order_ready) << "in the order they became ready, not accepted";
}

TEST_F(waiting_room_guests, only_silent_guests_are_let_go_for_a_descriptor) {
  make_room(connection_limits{});
  guest spoke = connect(says_one_byte);
  guest silent = connect(says_nothing);
  ASSERT_TRUE(wait_until([&] { return server_side_shows(spoke, POLLIN); }, scaled(5s)));
  admit(spoke);
  admit(silent);
  bool let_go = false;
  // The result tells whether a silent guest was found and closed.
  on_room_thread([&] { let_go = room_->let_go_longest_silent(); });
  EXPECT_TRUE(let_go);
  EXPECT_TRUE(silent.client->wait_closed(scaled(5s)));
  // Only `spoke` is left now, so a refusal here shows that the room doesn't fall back on a session
  // in the ready list.
  on_room_thread([&] { let_go = room_->let_go_longest_silent(); });
  EXPECT_FALSE(let_go) << "the client that spoke waits for its worker";
  EXPECT_EQ(room_->ready_count(readiness::sending), 1u);
  // Passing means waiting out the full 50 ms, so this deadline is kept short.
  EXPECT_FALSE(spoke.client->wait_closed(50ms));
}

}  // namespace

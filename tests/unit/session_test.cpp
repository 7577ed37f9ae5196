// SPDX-License-Identifier: MIT
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "background.hpp"
#include "connected_pair.hpp"
#include "handler.hpp"
#include "in_process_server.hpp"
#include "log_capture.hpp"
#include "log_lines.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;

// The thread ids of the "ThreadId : " lines that `function` wrote.
std::set<std::string> thread_ids(std::vector<log_line> const& lines, std::string const& function) {
  std::set<std::string> ids;
  const line_pattern pattern{function, "ThreadId : ", true};
  for (std::size_t at : find_lines(lines, pattern)) {
    ids.insert(lines[at].message.substr(pattern.message.size()));
  }
  return ids;
}

// Row by row, the table of phases in session.hpp: what may follow each phase. Every move it does
// not name, done to done among them, is refused, or the debug builds' check of each move would
// let a wrong one pass.
TEST(session, moves_between_phases_only_as_its_table_says) {
  using phase = session::phase;
  struct row {
    const char* name;
    phase from;
    std::set<phase> next;
  };
  const std::vector<row> table = {
      {"made", phase::made, {phase::reading, phase::done}},
      {"reading", phase::reading, {phase::awaiting_reply, phase::done}},
      {"awaiting_reply", phase::awaiting_reply, {phase::replying, phase::done}},
      {"replying", phase::replying, {phase::finishing_reply, phase::done}},
      {"finishing_reply", phase::finishing_reply, {phase::done}},
      {"done", phase::done, {}},
  };
  for (row const& from : table) {
    for (row const& to : table) {
      EXPECT_EQ(session::allowed(from.from, to.from), from.next.count(to.from) == 1)
          << from.name << " to " << to.name;
    }
  }
}

TEST(session, answers_its_message_before_it_closes_the_connection) {
  in_process_server server(2);
  const auto client = server.connect();
  const std::string message = random_bytes(5000, 11);
  ASSERT_TRUE(client->send_all(message));
  client->shutdown_write();

  const auto reply = client->read_until_close(scaled(5s));
  EXPECT_TRUE(reply.closed);
  EXPECT_FALSE(reply.reset);
  EXPECT_TRUE(same_bytes(reply.bytes, message));
  // The session is gone once its packet's destructor has written; the pending one lives on.
  ASSERT_TRUE(server.wait_for_lines({"~packet", "Destructor"}, 1, scaled(5s)))
      << last_lines(server.log().text());
  const auto lines = server.lines();
  const connection_view connection(client->local_port());
  EXPECT_TRUE(in_order(lines, session_trace(connection))) << server.log().text();
  // The session waits for its reply before it closes.
  EXPECT_TRUE(in_order(lines, reply_trace(connection))) << server.log().text();

  // Reading, registering and closing happen on one worker thread, the reply on the processing
  // thread.
  const auto worker = thread_ids(lines, "start");
  ASSERT_EQ(worker.size(), 1u) << server.log().text();
  for (const char* function : {"AddSession", "process", "recv", "receive_data", "RemoveSession"}) {
    EXPECT_EQ(thread_ids(lines, function), worker) << function;
  }
  const auto processing = thread_ids(lines, "process_queue");
  EXPECT_EQ(thread_ids(lines, "GetSession"), processing);
  EXPECT_EQ(thread_ids(lines, "send"), processing);
  EXPECT_NE(worker, processing);
}

// A session on a loopback connection, driven by hand: the test holds the registry, takes the
// delivered record in place of the queue, and decides what becomes of it.
class driven_session {
 public:
  driven_session() {
    subject->setHandler(registry);
    client = listener.connect(subject->get_socket());
    subject->accepted(subject->get_socket().remote_endpoint());
  }

  // Runs `session::start` in the background; a failed test cancels the session.
  void start() {
    const boost::shared_ptr<session> running = subject;
    serving.emplace([running] { running->start(); }, [running] { running->cancel(); });
  }

  // Waits for the record of the delivered message.
  bool delivered(std::chrono::milliseconds deadline) {
    return wait_until(
        [this] {
          std::lock_guard<std::mutex> guard(deliveries_mutex_);
          return !deliveries_.empty();
        },
        deadline);
  }

  // Takes the record over; from here on only the test holds it.
  message_origin take_record() {
    std::lock_guard<std::mutex> guard(deliveries_mutex_);
    message_origin origin = std::move(deliveries_.front());
    deliveries_.clear();
    return origin;
  }

  bool ended_within(std::chrono::milliseconds deadline) const {
    return serving && serving->done_within(deadline);
  }

  log_capture capture;  // first: outlives every line of the session
  loopback_listener listener;
  boost::shared_ptr<handler> registry = boost::make_shared<handler>();

 private:
  std::mutex deliveries_mutex_;  // guards deliveries_: the session's thread adds, the test takes
  std::vector<message_origin> deliveries_;

 public:
  boost::shared_ptr<session> subject = boost::make_shared<session>(
      listener.context(), [this](boost::shared_ptr<const message_buffer>, message_origin origin) {
        std::lock_guard<std::mutex> guard(deliveries_mutex_);
        deliveries_.push_back(std::move(origin));
      });
  std::unique_ptr<loopback_client> client;
  std::optional<background<void>> serving;
};

enum class handling { reply, drop, cancel, reset_then_drop };

struct outcome_case {
  const char* name;
  std::string message;  // empty: the client ends its stream at once
  handling what;
  std::string reply;  // what the client reads before the close
};

TEST(session, closes_once_its_message_is_handled_whatever_became_of_it) {
  const outcome_case cases[] = {
      {"replied", "ping", handling::reply, "ping"},
      {"dropped without reply", "ping", handling::drop, ""},
      {"cancelled while waiting", "ping", handling::cancel, ""},
      {"client reset before the record went", "ping", handling::reset_then_drop, ""},
      {"empty stream", "", handling::drop, ""},
  };
  for (outcome_case const& c : cases) {
    SCOPED_TRACE(c.name);
    driven_session bench;
    bench.start();
    if (!c.message.empty()) {
      ASSERT_TRUE(bench.client->send_all(c.message));
    }
    bench.client->shutdown_write();

    std::optional<client_key> registered;
    if (!c.message.empty()) {
      ASSERT_TRUE(bench.delivered(scaled(5s)));
      message_origin record = bench.take_record();
      registered = record.client;
      EXPECT_EQ(record.client.peer.ip, "127.0.0.1");
      EXPECT_EQ(record.client.peer.port, bench.client->local_port());
      EXPECT_EQ(bench.registry->GetSession(record.client), bench.subject);
      // Nothing has become of the record yet, so the session keeps the connection.
      EXPECT_FALSE(bench.client->wait_closed(100ms));
      switch (c.what) {
        case handling::reply: {
          const auto found = bench.registry->GetSession(record.client);
          ASSERT_EQ(found, bench.subject);
          EXPECT_FALSE(found->send());
          break;
        }
        case handling::cancel:
          bench.subject->cancel();
          ASSERT_TRUE(bench.ended_within(scaled(5s))) << "a cancelled session kept waiting";
          break;
        case handling::reset_then_drop:
          bench.client->reset();
          break;
        case handling::drop:
          break;
      }
      record = message_origin();
    }
    ASSERT_TRUE(bench.ended_within(scaled(5s))) << "the session did not end";

    if (c.what != handling::reset_then_drop) {
      const auto received = bench.client->read_until_close(scaled(5s));
      EXPECT_TRUE(received.closed) << bench.capture.text();
      EXPECT_EQ(received.bytes, c.reply);
    }
    const auto closing = find_lines(lines_of(bench.capture.text()),
                                    {"stop", "Connection closed with client! [", true});
    EXPECT_EQ(closing.size(), 1u) << bench.capture.text();
    if (registered) {
      // The session took its own entry away, also when the peer could no longer be read.
      EXPECT_FALSE(bench.registry->GetSession(*registered));
      EXPECT_EQ(lines_of(bench.capture.text()).back().message, " Exception map::at");
    }
  }
}

TEST(session, a_reply_asked_for_before_the_message_is_whole_is_refused_and_given_once_it_came) {
  driven_session bench;
  bench.start();
  const std::string first = "the first half, ";
  const std::string second = "then the rest";
  ASSERT_TRUE(bench.client->send_all(first));
  ASSERT_TRUE(wait_for_lines([&] { return bench.capture.text(); }, {"recv", "ThreadId : ", true}, 1,
                             scaled(5s)))
      << last_lines(bench.capture.text());

  // As the processing thread would, if it found the session before its message had come: no
  // record, no reply, and no wait on a client that may never end its message.
  const boost::shared_ptr<session> subject = bench.subject;
  background<boost::system::error_code> early([subject] { return subject->send(); },
                                              [subject] { subject->cancel(); });
  ASSERT_TRUE(early.done_within(scaled(5s))) << "send waited for a message still being read";
  EXPECT_EQ(early.get(), boost::asio::error::operation_aborted);
  EXPECT_FALSE(bench.client->wait_closed(100ms)) << "the refused reply ended the session";

  ASSERT_TRUE(bench.client->send_all(second));
  bench.client->shutdown_write();
  ASSERT_TRUE(bench.delivered(scaled(5s)));
  message_origin record = bench.take_record();
  background<boost::system::error_code> replying([subject] { return subject->send(); },
                                                 [subject] { subject->cancel(); });
  ASSERT_TRUE(replying.done_within(scaled(5s)));
  EXPECT_FALSE(replying.get());
  record = message_origin();

  ASSERT_TRUE(bench.ended_within(scaled(5s)));
  const auto received = bench.client->read_until_close(scaled(5s));
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, first + second);
}

}  // namespace

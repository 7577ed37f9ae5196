// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "background.hpp"
#include "common/client_key.hpp"
#include "common/logger.hpp"
#include "handler.hpp"
#include "log_capture.hpp"
#include "log_lines.hpp"
#include "session.hpp"

namespace {

using namespace std::chrono_literals;

// Each key a connection of its own, as the sessions number them.
client_key key_of(std::string const& address, unsigned short port) {
  // The counter is static, so it keeps rising across all the tests here: two calls with the same
  // address and port still give different keys. It is raised before it is used, so the first key
  // made is connection 1. It has no lock; the tests call this from their own thread only.
  static std::uint64_t connections = 0;
  client_key key;
  key.connection = ++connections;
  key.peer = {address, port};
  return key;
}

// A registry and sessions to enter in it; the sessions are never connected, which the registry
// does not care about. The log is captured from before the first session is made.
class registry : public ::testing::Test {
 protected:
  // An empty callback is enough: the context is never run here, so no session gets to receive
  // anything.
  boost::shared_ptr<session> make_session() {
    return boost::make_shared<session>(context_, receive_callback());
  }

  // The lines logged since the last call.
  std::vector<log_line> new_lines() {
    // Parses the whole capture again and skips the first seen_ lines: after 5 lines returned and 3
    // more logged, a call gives those 3. This needs a capture that only grows, or seen_ would
    // point past its end.
    const auto all = lines_of(capture_.text());
    std::vector<log_line> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Declared first, so it is constructed before the context and the registry and destroyed after
  // them.
  log_capture capture_;
  boost::asio::io_context context_;
  handler registry_;

 private:
  std::size_t seen_ = 0;
};

TEST_F(registry, a_miss_logs_map_at_returns_null_and_leaves_the_registry_usable) {
  const client_key key = key_of("127.0.0.1", 4242);
  // The result is dropped on purpose: this only moves seen_ on, so that the comparison below sees
  // GetSession's lines alone.
  new_lines();
  EXPECT_FALSE(registry_.GetSession(key));
  // The expected thread id is taken on this thread, which is also the one that called GetSession.
  EXPECT_EQ(described(new_lines()),
            (std::vector<std::string>{"[ERR] GetSession: ThreadId : " + thread_id_text(),
                                      "[ERR] GetSession: Port : 4242",
                                      "[INF] GetSession:  Exception map::at"}));
  for (auto const& line : lines_of(capture_.text())) {
    EXPECT_EQ(line.file, "handler.cpp");
  }

  // Another thread gets through at once: the miss left no lock behind.
  const auto entry = make_session();
  // A second thread is needed because a lock left held by this one would stop it. The wait is
  // bounded, and the ASSERT ends the test before get() asks for a result that does not exist.
  background<bool> other_thread([&] {
    registry_.AddSession(key, entry);
    return registry_.GetSession(key) == entry;
  });
  ASSERT_TRUE(other_thread.done_within(scaled(5s))) << "the registry stayed locked";
  EXPECT_TRUE(other_thread.get());
}

TEST_F(registry, every_connection_is_its_own_entry) {
  // Edge ports, and one port used from two addresses.
  const std::vector<client_key> keys = {key_of("127.0.0.1", 0), key_of("127.0.0.1", 65535),
                                        key_of("127.0.0.2", 5000), key_of("127.0.0.3", 5000)};
  // Keeps an owner of each session for the whole test; an entry in the registry does not keep its
  // session alive, as the test with the destroyed session shows.
  std::vector<boost::shared_ptr<session>> sessions;
  for (auto const& key : keys) {
    sessions.push_back(make_session());
    EXPECT_TRUE(registry_.AddSession(key, sessions.back()));
  }
  new_lines();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].peer.ip + ":" + std::to_string(keys[i].peer.port));
    EXPECT_EQ(registry_.GetSession(keys[i]), sessions[i]);
    const auto lines = new_lines();
    // An ASSERT, because the checks below index lines[1] and lines[2].
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(described(lines));
    EXPECT_EQ(lines[1].message, "Port : " + std::to_string(keys[i].peer.port));
    EXPECT_EQ(lines[2].tag, "[INF]");
    EXPECT_EQ(lines[2].message, " session found port = " + std::to_string(keys[i].peer.port));
  }

  // Removing one of the two that share a port leaves the other.
  registry_.RemoveSession(keys[2], sessions[2].get());
  EXPECT_FALSE(registry_.GetSession(keys[2]));
  EXPECT_EQ(registry_.GetSession(keys[3]), sessions[3]);
}

TEST_F(registry, a_second_add_replaces_and_only_the_owner_removes) {
  const client_key key = key_of("127.0.0.1", 6000);
  const auto first = make_session();
  const auto second = make_session();
  registry_.AddSession(key, first);
  registry_.AddSession(key, second);
  EXPECT_EQ(registry_.GetSession(key), second);

  // The first session stopping late must not take its successor's entry.
  registry_.RemoveSession(key, first.get());
  EXPECT_EQ(registry_.GetSession(key), second);

  registry_.RemoveSession(key, second.get());
  new_lines();
  EXPECT_FALSE(registry_.GetSession(key));
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(described(lines));
  // This message means that the key itself is gone. An entry whose session was destroyed would log
  // " session not found " instead.
  EXPECT_EQ(lines[2].message, " Exception map::at");
}

TEST_F(registry, removing_an_unknown_key_writes_its_two_lines_only) {
  const client_key known = key_of("127.0.0.1", 7000);
  const auto entry = make_session();
  registry_.AddSession(known, entry);
  new_lines();
  // The pointer belongs to a registered session but the key does not, so the pointer alone must
  // not remove the entry under port 7000.
  registry_.RemoveSession(key_of("127.0.0.1", 7001), entry.get());
  EXPECT_EQ(described(new_lines()),
            (std::vector<std::string>{"[ERR] RemoveSession: ThreadId : " + thread_id_text(),
                                      "[ERR] RemoveSession: Port : 7001"}));
  EXPECT_EQ(registry_.GetSession(known), entry);
}

TEST_F(registry, a_destroyed_session_is_not_handed_out) {
  const client_key key = key_of("127.0.0.1", 8000);
  auto entry = make_session();
  registry_.AddSession(key, entry);
  // This was the only owner, so the session dies here while its entry has not been removed.
  entry.reset();
  new_lines();
  EXPECT_FALSE(registry_.GetSession(key));
  const auto lines = new_lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(described(lines));
  EXPECT_EQ(lines[2].tag, "[INF]");
  EXPECT_EQ(lines[2].message, " session not found ");
}

TEST_F(registry, a_closed_registry_admits_nobody) {
  const client_key before = key_of("127.0.0.1", 9000);
  const client_key after = key_of("127.0.0.1", 9001);
  const auto running = make_session();
  registry_.AddSession(before, running);
  registry_.close();
  EXPECT_FALSE(registry_.AddSession(after, make_session()));
  EXPECT_FALSE(registry_.GetSession(after));
}

}  // namespace

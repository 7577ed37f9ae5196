// SPDX-License-Identifier: MIT
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

// Many clients at once, well-behaved and faulty mixed, against the real binary. The server must
// answer every well-behaved client exactly, stay up with its fixed set of threads, and keep its
// log parseable.

namespace {

using namespace std::chrono_literals;

enum class behaviour {
  echo,                // a message in random pieces at a random pace, then the whole reply
  empty,               // end of stream at once: closed without a reply
  reset_before_send,   // connects and resets
  reset_after_send,    // sends a message and resets before the reply
  reset_during_reply,  // sends a large message, reads a little of the reply, resets
  held_then_echo,      // keeps the connection open a while, then behaves
  slow_reader,         // reads its reply in small pieces, slowly
};

struct outcome {
  std::atomic<int> echoed{0};
  std::atomic<int> faulty{0};
  std::mutex failures_mutex;  // guards failures
  std::vector<std::string> failures;

  void fail(std::string what) {
    std::lock_guard<std::mutex> guard(failures_mutex);
    failures.push_back(std::move(what));
  }
};

// How much of the mix to run: fewer connections where the code runs slower.
int mix_scale() {
  return std::max(1, static_cast<int>(time_scale()));
}

// The plan of one client thread. Messages cost a processing period each, so most connections of
// the mix carry none; the total stays within about 30 s of replies.
std::vector<behaviour> plan_for(unsigned seed, int connections) {
  std::vector<behaviour> plan;
  for (int i = 0; i < connections; ++i) {
    switch (i % 25) {
      case 0:
      case 8:
      case 16:
        plan.push_back(behaviour::echo);
        break;
      case 20:
        plan.push_back(i % 50 == 20 ? behaviour::held_then_echo : behaviour::slow_reader);
        break;
      case 3:
        plan.push_back(behaviour::reset_after_send);
        break;
      case 13:
        plan.push_back(behaviour::reset_during_reply);
        break;
      default:
        plan.push_back(i % 2 ? behaviour::empty : behaviour::reset_before_send);
    }
  }
  std::shuffle(plan.begin(), plan.end(), std::mt19937(seed));
  return plan;
}

bool send_in_pieces(loopback_client& client, std::string const& bytes, std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> piece(1, 256 * 1024);
  std::uniform_int_distribution<int> pause_ms(0, 3);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = std::min(piece(random), bytes.size() - at);
    if (!client.send_all(bytes.substr(at, size))) {
      return false;
    }
    at += size;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
  }
  return true;
}

void run_one(behaviour kind, unsigned seed, outcome& result) {
  std::mt19937 random(seed);
  const std::chrono::milliseconds reply_deadline = scaled(90s);
  loopback_client client("127.0.0.1", 3001);
  switch (kind) {
    case behaviour::held_then_echo:
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
      [[fallthrough]];
    case behaviour::echo: {
      const std::size_t size = random() % 8 == 0 ? 0 : random() % (4u << 20);
      const std::string message = random_bytes(size, seed);
      if (!send_in_pieces(client, message, random)) {
        result.fail("send failed, seed " + std::to_string(seed));
        return;
      }
      client.shutdown_write();
      const auto reply = client.read_until_close(reply_deadline);
      if (!reply.closed || reply.reset || reply.bytes != message) {
        result.fail("seed " + std::to_string(seed) + ": sent " + std::to_string(size) +
                    " bytes, got " + std::to_string(reply.bytes.size()) +
                    (reply.closed ? (reply.reset ? ", reset" : ", closed") : ", no close"));
        return;
      }
      ++result.echoed;
      return;
    }
    case behaviour::slow_reader: {
      const std::string message = random_bytes(256 * 1024 + random() % (512 * 1024), seed);
      client.set_receive_buffer(16 * 1024);
      client.send_all(message);
      client.shutdown_write();
      std::string reply;
      char chunk[16 * 1024];
      const auto until = std::chrono::steady_clock::now() + reply_deadline;
      while (std::chrono::steady_clock::now() < until) {
        const auto piece = client.read_some(chunk, sizeof chunk, scaled(30s));
        if (piece <= 0) {
          break;
        }
        reply.append(chunk, static_cast<std::size_t>(piece));
        std::this_thread::sleep_for(1ms);
      }
      if (reply != message) {
        result.fail("slow reader, seed " + std::to_string(seed) + ": got " +
                    std::to_string(reply.size()) + " of " + std::to_string(message.size()));
        return;
      }
      ++result.echoed;
      return;
    }
    case behaviour::empty:
      client.shutdown_write();
      if (!client.wait_closed(reply_deadline)) {
        result.fail("empty stream not closed, seed " + std::to_string(seed));
      }
      break;
    case behaviour::reset_before_send:
      client.reset();
      break;
    case behaviour::reset_after_send:
      client.send_all(random_bytes(1 + random() % 65536, seed));
      client.shutdown_write();
      client.reset();
      break;
    case behaviour::reset_during_reply: {
      client.set_receive_buffer(4096);
      client.send_all(random_bytes(2u << 20, seed));
      client.shutdown_write();
      char chunk[4096];
      client.read_some(chunk, sizeof chunk, reply_deadline);
      client.reset();
      break;
    }
  }
  ++result.faulty;
}

// Runs the mix on `threads` client threads of `per_thread` connections each.
void run_mix(int threads, int per_thread, outcome& result, std::atomic<bool> const& halt) {
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([t, per_thread, &result, &halt] {
      const auto plan = plan_for(1000u + static_cast<unsigned>(t), per_thread);
      for (std::size_t i = 0; i < plan.size() && !halt; ++i) {
        try {
          run_one(plan[i], static_cast<unsigned>(t * 100000 + i), result);
        } catch (std::exception const& e) {
          if (!halt) {
            result.fail(e.what());
          }
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
}

TEST(server_chaos, mixed_clients_are_served_and_the_server_stays_whole) {
  server_process server;
  ASSERT_TRUE(ready(server));
  EXPECT_EQ(server.thread_count(), server_threads);

  constexpr int client_threads = 20;
  const int per_thread = 50 / mix_scale();
  outcome result;
  std::atomic<bool> halt{false};
  std::atomic<bool> mix_done{false};
  std::atomic<int> max_threads{0};
  std::thread watcher([&] {
    while (!mix_done) {
      max_threads = std::max(max_threads.load(), server.thread_count());
      std::this_thread::sleep_for(50ms);
    }
  });
  run_mix(client_threads, per_thread, result, halt);
  mix_done = true;
  watcher.join();

  for (auto const& failure : result.failures) {
    ADD_FAILURE() << failure;
  }
  EXPECT_EQ(result.echoed + result.faulty, client_threads * per_thread);
  EXPECT_EQ(max_threads.load(), server_threads) << last_lines(server.log());
  EXPECT_EQ(server.thread_count(), server_threads) << last_lines(server.log());
  EXPECT_EQ(server.errors(), "");

  server.signal(SIGTERM);
  const auto status = server.wait_exit(scaled(1s));
  ASSERT_TRUE(status) << "still running 1 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.errors();
  EXPECT_TRUE(well_formed(server.log()));
  EXPECT_TRUE(names_every_client(server.log()));
}

TEST(server_chaos, sigterm_in_the_middle_of_the_mix_exits_cleanly) {
  server_process server;
  ASSERT_TRUE(ready(server));

  // One client that never reads keeps a reply blocked while the signal arrives.
  loopback_client stuck("127.0.0.1", 3001);
  stuck.set_receive_buffer(4096);
  ASSERT_TRUE(stuck.send_all(random_bytes(32u << 20, 7)));
  stuck.shutdown_write();

  outcome result;
  std::atomic<bool> halt{false};
  // The stuck client's message is the first one: the first send is its reply.
  ASSERT_TRUE(server.wait_for_log("packet.cpp: send(): ", scaled(30s))) << server.errors();
  std::thread mix([&] { run_mix(20, 20, result, halt); });
  // Not an ASSERT: the mix thread must still be stopped and joined.
  EXPECT_TRUE(wait_for_lines(server, connection_established, 40, scaled(60s)))
      << last_lines(server.log());

  server.signal(SIGTERM);
  const auto status = server.wait_exit(scaled(1s));
  halt = true;
  mix.join();
  ASSERT_TRUE(status) << "still running 1 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.errors();
  EXPECT_EQ(server.errors(), "");
  EXPECT_TRUE(well_formed(server.log()));
}

}  // namespace

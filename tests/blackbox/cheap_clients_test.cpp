// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients_in_a_loop.hpp"
#include "loopback_client.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

// Clients that cost an attacker nothing: connections that say nothing, clients that trickle
// their message in, clients that read their reply slowly. None may keep the server from others.

namespace {

using namespace std::chrono_literals;

// Connections that say nothing, made without blocking so that a full SYN queue cannot stall the
// test; closed when the crowd goes.
class silent_crowd {
 public:
  silent_crowd() = default;
  silent_crowd(silent_crowd const&) = delete;
  silent_crowd& operator=(silent_crowd const&) = delete;
  ~silent_crowd() {
    for (const int fd : sockets_) {
      ::close(fd);
    }
  }

  // Opens `count` more connections and waits for their handshakes; false if one could not be
  // made at all.
  bool grow(std::size_t count, std::chrono::milliseconds deadline) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(listen_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> pending;
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return false;
      }
      sockets_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr const*>(&server), sizeof server) != 0 &&
          errno != EINPROGRESS) {
        return false;
      }
      // The port is bound by now; a socket the server resets gives it up for others to reuse.
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        first_by_port_.emplace(ntohs(local.sin_port), fd);
      }
      pending.push_back({fd, POLLOUT, 0});
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!pending.empty() && std::chrono::steady_clock::now() < until) {
      if (::poll(pending.data(), pending.size(), 100) < 0 && errno != EINTR) {
        return false;
      }
      std::vector<pollfd> still;
      for (const pollfd& entry : pending) {
        if (entry.revents == 0) {
          still.push_back({entry.fd, POLLOUT, 0});
        }
      }
      pending.swap(still);
    }
    return pending.empty();
  }

  std::size_t size() const { return sockets_.size(); }

  // The first socket that had each client port.
  std::map<unsigned short, int> const& first_by_port() const { return first_by_port_; }

 private:
  std::vector<int> sockets_;
  std::map<unsigned short, int> first_by_port_;
};

// Raises this process's descriptor limit to hold `count` descriptors while it lives, and puts the
// limit back when it goes: the servers of later tests in this process inherit the limit.
class descriptors_allowed {
 public:
  explicit descriptors_allowed(rlim_t count) {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0 || before_.rlim_max < count) {
      return;
    }
    rlimit raised = before_;
    raised.rlim_cur = std::max(before_.rlim_cur, count);
    raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~descriptors_allowed() {
    if (raised_) {
      ::setrlimit(RLIMIT_NOFILE, &before_);
    }
  }
  descriptors_allowed(descriptors_allowed const&) = delete;
  descriptors_allowed& operator=(descriptors_allowed const&) = delete;

  // False where the hard limit is lower.
  explicit operator bool() const { return raised_; }

 private:
  rlimit before_{};
  bool raised_ = false;
};

// The client port a line names at its end ("... [127.0.0.1:PORT]"), or 0.
unsigned short port_named(std::string const& message) {
  const std::size_t colon = message.rfind(':');
  if (colon == std::string::npos || message.empty() || message.back() != ']') {
    return 0;
  }
  return static_cast<unsigned short>(std::stoi(message.substr(colon + 1)));
}

// Fresh clients, each answered exactly while the crowd holds its connections, well within the
// idle limit, which is what a probe would wait behind silent clients that held workers.
void expect_probes_answered(server_process const& server, unsigned seed) {
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    expect_still_serving(server, seed + i);
  }
}

// How many silent connections, against how many descriptors of the server's.
struct silent_flood {
  const char* name;
  std::size_t connections;
  rlim_t server_descriptors;  // 0: the test's own limit
};

std::ostream& operator<<(std::ostream& out, silent_flood const& flood) {
  return out << flood.name;
}

class silent_clients : public ::testing::TestWithParam<silent_flood> {};

// The kernel keeps silent clients until they speak, and the few it hands over anyway wait
// without a worker: the probes are served at once and no silent client gets a session. With
// the server's descriptors short, the longest-silent waiting clients make room, in the order
// they came, and no client is turned away.
TEST_P(silent_clients, cost_the_others_nothing) {
  const silent_flood flood = GetParam();
  const descriptors_allowed descriptors(flood.connections * 3 / 2 + 256);
  ASSERT_TRUE(descriptors) << "the hard descriptor limit is too low for this test";
  server_process::options limits;
  limits.max_open_files = flood.server_descriptors;
  server_process server(limits);
  ASSERT_TRUE(ready(server));

  const auto started = std::chrono::steady_clock::now();
  silent_crowd crowd;
  // Past the SYN queue the handshakes wait on syncookies or SYN retries: some may take long.
  crowd.grow(flood.connections, scaled(20s));
  const std::string let_go = "No descriptor left, let go of the longest-silent client! [";
  if (flood.server_descriptors != 0) {
    // How many the kernel hands over at once depends on its queues: grow until the server runs
    // short.
    const auto ran_short = [&] { return count_of(server.log(), let_go) > 0; };
    bool short_of_descriptors = ran_short();
    while (!short_of_descriptors && crowd.size() < flood.connections * 3 / 2) {
      crowd.grow(500, scaled(20s));
      short_of_descriptors = wait_until(ran_short, scaled(1s));
    }
    ASSERT_TRUE(short_of_descriptors)
        << crowd.size() << " silent clients and the server never ran short";
  }
  expect_probes_answered(server, 70);

  const std::string log = server.log();
  const auto lines = lines_of(log);
  // The idle limit, counted from each accept, would start sessions for silent clients.
  if (std::chrono::steady_clock::now() - started < 50s) {
    EXPECT_EQ(find_lines(lines, session_start).size(), 3u) << "a silent client got a session";
  }
  EXPECT_EQ(count_of(log, "No descriptor left to serve the client"), 0u)
      << lines_with(log, "No descriptor left to serve the client");
  std::cout << crowd.size() << " silent clients, "
            << count_of(log, "Connection established with client! [") - 3 << " of them accepted\n";
  if (flood.server_descriptors != 0) {
    // A port freed by a reset may come back on a later connection: each client let go is the
    // one last accepted on its port.
    std::map<unsigned short, std::size_t> accepted_at;
    std::size_t previous = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& message = lines[i].message;
      if (message.rfind("Connection established with client! [", 0) == 0) {
        accepted_at[port_named(message)] = i;
      } else if (message.rfind(let_go, 0) == 0) {
        const auto accepted = accepted_at.find(port_named(message));
        ASSERT_NE(accepted, accepted_at.end()) << message;
        EXPECT_GT(accepted->second, previous) << "let go out of turn: " << message;
        previous = accepted->second;
        ++count;
      }
    }
    // The first one let go sees a reset.
    const auto first = find_line(lines, {"let_go", let_go, true});
    ASSERT_TRUE(first);
    auto const& ports = crowd.first_by_port();
    const auto socket = ports.find(port_named(lines[*first].message));
    ASSERT_NE(socket, ports.end());
    char byte = 0;
    EXPECT_EQ(::recv(socket->second, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNRESET);
    std::cout << count << " let go\n";
  }
  expect_clean_stop(server);
}

INSTANTIATE_TEST_SUITE_P(server, silent_clients,
                         ::testing::Values(silent_flood{"2000_held", 2000, 0},
                                           silent_flood{"6000_past_the_syn_queue", 6000, 0},
                                           silent_flood{"8000_against_4096_descriptors", 8000,
                                                        4096}),
                         [](auto const& info) { return std::string(info.param.name); });

// Ten clients that send a byte every 5 s hold every worker, each byte well within the idle
// limit; the minimum data rate lets them go within its 20 s, so a probe sent meanwhile is
// served then, and they see a reset.
TEST(server_cheap_clients, tricklers_are_let_go_by_the_minimum_rate_and_a_probe_is_served) {
  server_process server;
  ASSERT_TRUE(ready(server));
  std::vector<std::unique_ptr<loopback_client>> tricklers;
  for (int i = 0; i < 10; ++i) {
    tricklers.push_back(connect_client());
    ASSERT_TRUE(tricklers.back()->send_all("t"));
  }
  ASSERT_TRUE(wait_for_lines(server, session_start, 10, scaled(20s))) << server.log();
  const std::string message = random_bytes(1000, 71);
  const auto probe = connect_client();
  ASSERT_TRUE(probe->send_all(message));
  probe->shutdown_write();

  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // A byte every 5 s, for as long as the probe waits (bounded by its deadline).
    while (!answered) {
      for (int i = 0; i < 50 && !answered; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      for (auto& trickler : tricklers) {
        trickler->send_all("t");
      }
    }
  });
  const auto reply = probe->read_until_close(scaled(60s));
  answered = true;
  trickle.join();
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(reply.bytes == message) << reply.bytes.size() << " bytes back";
  EXPECT_TRUE(wait_for_lines(server, {"recv", "Client sent too slowly (", true}, 10, scaled(20s)))
      << server.log();
  expect_clean_stop(server);
}

// Clients that read a large reply steadily, 1000 bytes at a time, but slower than their kernel
// reopens its window: acknowledged progress shows only every 13 to 22 s, which is within the
// stall limit, so they are not cut.
TEST(server_cheap_clients, steady_slow_readers_of_a_large_reply_are_not_cut) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const std::string large = random_bytes(16 << 20, 72);
  const int rates[] = {6000, 10000};
  std::vector<std::unique_ptr<loopback_client>> readers;
  for (const int rate : rates) {
    readers.push_back(connect_client());
    ASSERT_TRUE(readers.back()->send_all(large)) << rate << " B/s";
    readers.back()->shutdown_write();
  }
  for (const auto& reader : readers) {
    ASSERT_TRUE(
        wait_for_lines(server, {"send", bracketed_peer_text(reader->local_port())}, 1, scaled(20s)))
        << server.log();
  }

  // Longer than the stall limit and the longest gap between acknowledged progress together.
  constexpr auto reading_time = 45s;
  std::vector<std::thread> threads;
  std::vector<std::string> received(readers.size());
  std::vector<char> cut(readers.size(), 0);  // one byte each: the readers write at once
  for (std::size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      const auto pause = std::chrono::microseconds(1000 * 1000000LL / rates[r]);
      const auto until = std::chrono::steady_clock::now() + reading_time;
      auto next = std::chrono::steady_clock::now();
      char chunk[1000];
      while (std::chrono::steady_clock::now() < until) {
        const long count = readers[r]->read_some(chunk, sizeof chunk, 10s);
        if (count <= 0) {
          cut[r] = 1;
          return;
        }
        received[r].append(chunk, static_cast<std::size_t>(count));
        next += pause;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t r = 0; r < readers.size(); ++r) {
    SCOPED_TRACE(std::to_string(rates[r]) + " B/s");
    EXPECT_FALSE(cut[r]) << "cut after " << received[r].size() << " bytes\n"
                         << lines_of(server.log()).size() << " lines";
    EXPECT_TRUE(beginning_of(received[r], large));
  }
  EXPECT_EQ(count_of(server.log(), "Could not send message! ["), 0u)
      << lines_with(server.log(), "Could not send message! [");
  readers.clear();
  expect_clean_stop(server);
}

// More clients in a loop than the ten workers answer keep whole messages waiting all the time. A
// large message sent at full speed fills its receive buffer long before the grace of the minimum
// rate has passed: from then on it takes its turn among the whole messages, and comes back whole.
TEST(server_cheap_clients, a_large_message_takes_its_turn_beside_clients_in_a_loop) {
  server_process server;
  ASSERT_TRUE(ready(server));
  clients_in_a_loop loop(
      15, [] { return connect_client(); }, scaled(60s));
  const auto large = connect_client();
  const std::string message = random_bytes(16 << 20, 73);
  std::thread sending([&] {
    large->send_all(message);
    large->shutdown_write();
  });
  const auto reply = large->read_until_close(scaled(90s));
  if (!reply.closed) {
    ::shutdown(large->native(), SHUT_RDWR);  // the sender may wait for a read that never came
  }
  sending.join();
  loop.stop();
  EXPECT_TRUE(reply.closed && !reply.reset && reply.bytes == message)
      << reply.bytes.size() << " bytes back, closed " << reply.closed << ", reset " << reply.reset
      << "\n"
      << last_lines(server.log());
  EXPECT_EQ(loop.failed(), 0u) << loop.exact() << " exact";
  EXPECT_GT(loop.exact(), 0u);
  expect_clean_stop(server);
}

// New clients that each send one byte and then nothing take the ten workers for the grace of the
// minimum rate; once it has passed, whoever ends a message goes before them, however many come.
TEST(server_cheap_clients, one_byte_arrivals_do_not_keep_honest_clients_waiting) {
  server_process server;
  ASSERT_TRUE(ready(server));
  std::vector<std::unique_ptr<loopback_client>> one_byte;
  const auto arrive = [&] {
    one_byte.push_back(connect_client());
    return one_byte.back()->send_all("1");
  };
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(arrive());
  }
  ASSERT_TRUE(wait_for_lines(server, session_start, 10, scaled(20s))) << server.log();

  std::atomic<bool> honest_done{false};
  std::vector<exchange_result> honest;
  std::thread honest_loop([&] {
    for (int i = 0; i < 5; ++i) {
      honest.push_back(
          send_and_read_back(random_bytes(500, 80u + static_cast<unsigned>(i)), scaled(30s)));
    }
    honest_done = true;
  });
  // Two a second while the honest client loops, bounded.
  for (int i = 0; i < 120 && !honest_done; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(arrive());
  }
  honest_loop.join();
  for (std::size_t i = 0; i < honest.size(); ++i) {
    EXPECT_TRUE(honest[i].exact) << "exchange " << i << ": " << honest[i].received
                                 << " bytes, reset " << honest[i].reset << "\n"
                                 << server.log();
  }
  for (std::size_t i = 0; i < one_byte.size(); ++i) {
    const auto reply = one_byte[i]->read_until_close(scaled(40s));
    EXPECT_TRUE(reply.reset) << "one-byte client " << i << " of " << one_byte.size() << " (port "
                             << one_byte[i]->local_port() << ") not let go";
  }
  EXPECT_TRUE(wait_for_lines(server, {"recv", "Client sent too slowly (1 bytes in ", true},
                             one_byte.size(), scaled(20s)))
      << server.log();
  one_byte.clear();
  expect_clean_stop(server);
}

}  // namespace

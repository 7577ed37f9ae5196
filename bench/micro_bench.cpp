// SPDX-License-Identifier: MIT
// Microbenchmarks of the steps every message pays for: a log line (alone, and with other threads
// logging at once, where one write takes the lines of several), a trip through the queue and a
// registry lookup.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/logger.hpp"
#include "common/messagequeue.hpp"
#include "handler.hpp"
#include "session.hpp"

namespace {

// Sends the console's lines to /dev/null for one benchmark: the figures are the code's own
// cost and one system call per write, without a terminal's or a file system's.
class quiet_console {
 public:
  quiet_console()
      : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        replaced_(console::instance().exchange_sink(log_sink(null_))) {}
  ~quiet_console() {
    console::instance().exchange_sink(std::move(replaced_));
    ::close(null_);
  }
  quiet_console(quiet_console const&) = delete;
  quiet_console& operator=(quiet_console const&) = delete;

 private:
  int null_;
  log_sink replaced_;
};

client_key key_of(unsigned short port) {
  client_key key;
  key.connection = port;
  key.peer = {"127.0.0.1", port};
  return key;
}

void log_line(benchmark::State& state) {
  static quiet_console* quiet = nullptr;
  if (state.thread_index() == 0) {
    quiet = new quiet_console;
  }
  const std::string ip = "127.0.0.1";
  const unsigned short port = 40000;
  for (auto _ : state) {
    LOG_LINE(info, "Packet sent to [" << ip << ":" << port << "]...");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete quiet;
  }
}
BENCHMARK(log_line)->Threads(1)->Threads(4)->Threads(12)->UseRealTime();

// The same lines, each written on its own under one lock, as a log without group commit does:
// the figure to hold `log_line` against.
void log_line_one_write_each(benchmark::State& state) {
  static int null = -1;
  static std::mutex writing;  // guards the descriptor's offset, as a console lock would
  if (state.thread_index() == 0) {
    null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  const std::string line = "[INF] : packet.cpp: send(): 262: Packet sent to [127.0.0.1:40000]...\n";
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(writing);
    benchmark::DoNotOptimize(::write(null, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(null);
  }
}
BENCHMARK(log_line_one_write_each)->Threads(1)->Threads(4)->Threads(12)->UseRealTime();

void thread_id_line(benchmark::State& state) {
  quiet_console quiet;
  for (auto _ : state) {
    const std::string thread_id = thread_id_text();
    LOG_LINE(error, "ThreadId : " << thread_id);
  }
}
BENCHMARK(thread_id_line);

void queue_push_pop(benchmark::State& state) {
  quiet_console quiet;
  messagequeue queue(10);
  const boost::shared_ptr<TcpData> record = boost::make_shared<TcpData>();
  for (auto _ : state) {
    queue.push(record);
    benchmark::DoNotOptimize(queue.pop());
  }
}
BENCHMARK(queue_push_pop);

// A push onto a full queue, which drops the oldest record and says so.
void queue_push_full(benchmark::State& state) {
  quiet_console quiet;
  messagequeue queue(10);
  const boost::shared_ptr<TcpData> record = boost::make_shared<TcpData>();
  for (int i = 0; i < 10; ++i) {
    queue.push(record);
  }
  for (auto _ : state) {
    queue.push(record);
  }
}
BENCHMARK(queue_push_full);

// A lookup that finds its session among range(0) registered ones.
void registry_lookup(benchmark::State& state) {
  quiet_console quiet;
  boost::asio::io_context context;
  handler registry;
  std::vector<boost::shared_ptr<session>> sessions;
  const auto count = static_cast<unsigned short>(state.range(0));
  for (unsigned short i = 0; i < count; ++i) {
    sessions.push_back(boost::make_shared<session>(context, receive_callback()));
    registry.AddSession(key_of(static_cast<unsigned short>(40000 + i)), sessions.back());
  }
  const client_key wanted = key_of(static_cast<unsigned short>(40000 + count / 2));
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.GetSession(wanted));
  }
}
BENCHMARK(registry_lookup)->Arg(1)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

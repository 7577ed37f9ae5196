// SPDX-License-Identifier: MIT
// Load client for an echo server on loopback: sends messages, checks every byte of each reply as
// it arrives, and prints its figures as one line of name=value pairs.
//
//   load_client HOST PORT large MIB [RUNS]    one large message per run; median time of the runs
//   load_client HOST PORT latency COUNT       a lone small message, COUNT times, at random moments
//   load_client HOST PORT clients N SECONDS   N clients, each sending its next message at once
//   load_client HOST PORT churn SECONDS [MOST] connect, end of stream, wait for the close; repeat
//                                             for SECONDS, or MOST times
//   load_client HOST PORT crowd SILENT TRICKLERS PROBES
//                                             PROBES small messages one after another, beside
//                                             SILENT connections that say nothing and TRICKLERS
//                                             that send a byte every 5 s and never finish
//
// A message is its bytes up to the client's end of stream; the reply must be the same bytes,
// followed by the server's close. Exit status 1 when any reply was lost or wrong.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t small_message = 100;
constexpr std::size_t mebibyte = 1024 * 1024;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The bytes every message is cut from. A message with key k holds bytes_[(k + i) % period] at
// offset i. The period is prime, so no buffer size divides it, and distinct keys give distinct
// messages: a reply that is shifted, reordered or meant for another client does not match.
class pattern {
 public:
  static constexpr std::size_t period = 1048573;

  pattern() : bytes_(period) {
    std::mt19937 generator(20240601);
    for (char& byte : bytes_) {
      byte = static_cast<char>(generator());
    }
  }

  /// The longest run of message bytes from `offset` on that lies in one piece here.
  boost::asio::const_buffer at(std::uint64_t key, std::uint64_t offset, std::uint64_t size) const {
    const std::size_t start = static_cast<std::size_t>((key + offset) % period);
    const std::uint64_t length = std::min<std::uint64_t>(size - offset, period - start);
    return boost::asio::buffer(bytes_.data() + start, static_cast<std::size_t>(length));
  }

  /// Whether `data` is the message's run of bytes from `offset` on (within the message's size).
  bool matches(std::uint64_t key, std::uint64_t offset, const char* data,
               std::size_t length) const {
    while (length > 0) {
      const boost::asio::const_buffer expected = at(key, offset, offset + length);
      if (std::memcmp(expected.data(), data, expected.size()) != 0) {
        return false;
      }
      offset += expected.size();
      data += expected.size();
      length -= expected.size();
    }
    return true;
  }

 private:
  std::vector<char> bytes_;
};

/// What became of one message.
struct outcome {
  bool wrong = false;        // a byte differed, or more bytes came back than were sent
  bool complete = false;     // every byte came back, then the close
  double sent_seconds = 0;   // from the connect to the end of the message
  double first_seconds = 0;  // from the connect to the first byte of the reply
  double reply_seconds = 0;  // from the connect to the last byte of the reply
};

// One connection: connects, writes the message while it reads and checks the reply, and reports
// once the server has closed, the connection failed or the deadline passed.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  using done_handler = std::function<void(outcome const&)>;

  exchange(boost::asio::io_context& context, pattern const& bytes, std::uint64_t key,
           std::uint64_t size, clock_type::duration deadline, done_handler done)
      : socket_(context),
        timer_(context),
        bytes_(bytes),
        key_(key),
        size_(size),
        deadline_(deadline),
        done_(std::move(done)),
        buffer_(std::clamp<std::uint64_t>(size + 1, 4096, 4 * mebibyte)) {}

  void start(tcp::endpoint const& target) {
    started_ = clock_type::now();
    auto self = shared_from_this();
    timer_.expires_after(deadline_);
    timer_.async_wait([self](error_code const& error) {
      if (!error) {
        error_code ignored;
        self->socket_.close(ignored);
      }
    });
    socket_.async_connect(target, [self](error_code const& error) {
      if (error) {
        self->finish(error);
        return;
      }
      self->write_more();
      self->read_more();
    });
  }

 private:
  void write_more() {
    if (sent_ == size_) {
      result_.sent_seconds = seconds_between(started_, clock_type::now());
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto self = shared_from_this();
    socket_.async_write_some(bytes_.at(key_, sent_, size_),
                             [self](error_code const& error, std::size_t count) {
                               self->sent_ += count;
                               if (!error) {
                                 self->write_more();
                               }
                             });
  }

  void read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self](error_code const& error, std::size_t count) {
                              self->check(count);
                              if (error) {
                                self->finish(error);
                              } else {
                                self->read_more();
                              }
                            });
  }

  void check(std::size_t count) {
    if (count == 0) {
      return;
    }
    if (received_ == 0) {
      result_.first_seconds = seconds_between(started_, clock_type::now());
    }
    if (received_ + count > size_ || !bytes_.matches(key_, received_, buffer_.data(), count)) {
      result_.wrong = true;
    }
    received_ += count;
    if (received_ == size_) {
      result_.reply_seconds = seconds_between(started_, clock_type::now());
    }
  }

  // The read side ends last: at the server's close, a failure or the deadline.
  void finish(error_code const& error) {
    const bool in_time = timer_.cancel() == 1;
    result_.complete =
        error == boost::asio::error::eof && in_time && !result_.wrong && received_ == size_;
    error_code ignored;
    socket_.close(ignored);
    done_(result_);
  }

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  pattern const& bytes_;
  const std::uint64_t key_;
  const std::uint64_t size_;
  const clock_type::duration deadline_;
  done_handler done_;
  std::vector<char> buffer_;
  clock_type::time_point started_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  outcome result_;
};

// Nearest rank: the smallest value that at least `fraction` of all values do not exceed.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

/// Counts of the outcomes of a mode, and the complete ones.
struct tally {
  std::vector<outcome> complete;
  unsigned lost = 0;
  unsigned wrong = 0;

  void add(outcome const& result) {
    if (result.wrong) {
      ++wrong;
    } else if (!result.complete) {
      ++lost;
    } else {
      complete.push_back(result);
    }
  }
  bool failed() const { return lost > 0 || wrong > 0; }

  /// The time from the connect to the last byte of each reply.
  std::vector<double> reply_seconds() const {
    return each([](outcome const& o) { return o.reply_seconds; });
  }

  std::vector<double> each(std::function<double(outcome const&)> figure) const {
    std::vector<double> values;
    for (outcome const& result : complete) {
      values.push_back(figure(result));
    }
    return values;
  }

  double median(std::function<double(outcome const&)> figure) const {
    return percentile(each(std::move(figure)), 0.5);
  }
};

class load_client {
 public:
  explicit load_client(tcp::endpoint target) : target_(std::move(target)) {}

  int large(std::uint64_t mebibytes, unsigned runs) {
    tally results;
    for (unsigned run = 0; run < runs; ++run) {
      start(run, mebibytes * mebibyte, std::chrono::seconds(120),
            [&](outcome const& result) { results.add(result); });
      run_all();
    }
    // Where the time goes: sending the message, waiting for the reply to start (none for a
    // server that echoes as it reads), taking it in.
    const std::vector<double> times = results.reply_seconds();
    const double sending = results.median([](outcome const& o) { return o.sent_seconds; });
    const double waiting = results.median(
        [](outcome const& o) { return std::max(0.0, o.first_seconds - o.sent_seconds); });
    const double replying =
        results.median([](outcome const& o) { return o.reply_seconds - o.first_seconds; });
    std::printf(
        "mode=large mib=%llu runs=%u seconds=%.4f min=%.4f max=%.4f sending=%.4f waiting=%.4f "
        "replying=%.4f lost=%u wrong=%u\n",
        static_cast<unsigned long long>(mebibytes), runs, percentile(times, 0.5),
        percentile(times, 0), percentile(times, 1), sending, waiting, replying, results.lost,
        results.wrong);
    return results.failed() ? 1 : 0;
  }

  int latency(unsigned count) {
    tally results;
    // Messages at random moments, so that a server working in fixed periods is met at every
    // phase of its period, as a lone client would meet it.
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> pause_ms(0, 99);
    boost::asio::steady_timer pause(context_);
    std::function<void(unsigned)> next = [&](unsigned index) {
      if (index == count) {
        return;
      }
      pause.expires_after(std::chrono::milliseconds(pause_ms(generator)));
      pause.async_wait([&, index](error_code const&) {
        start(index, small_message, std::chrono::seconds(5), [&, index](outcome const& result) {
          results.add(result);
          next(index + 1);
        });
      });
    };
    next(0);
    run_all();
    const std::vector<double> times = results.reply_seconds();
    std::printf("mode=latency count=%u median_ms=%.3f p90_ms=%.3f max_ms=%.3f lost=%u wrong=%u\n",
                count, 1000 * percentile(times, 0.5), 1000 * percentile(times, 0.9),
                1000 * percentile(times, 1), results.lost, results.wrong);
    return results.failed() ? 1 : 0;
  }

  int clients(unsigned count, double seconds) {
    tally results;
    unsigned in_time = 0;
    const auto begin = clock_type::now();
    const auto end = begin + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(seconds));
    std::uint64_t key = 0;
    // Each client sends its next message as soon as its last one is answered, until the end.
    std::function<void()> next = [&] {
      start(key++, small_message, std::chrono::seconds(10), [&](outcome const& result) {
        results.add(result);
        if (clock_type::now() <= end) {
          in_time += result.complete ? 1 : 0;
          next();
        }
      });
    };
    for (unsigned client = 0; client < count; ++client) {
      next();
    }
    run_all();
    std::printf(
        "mode=clients clients=%u seconds=%.1f replies=%u per_second=%.2f lost=%u wrong=%u\n", count,
        seconds, in_time, in_time / seconds, results.lost, results.wrong);
    return results.failed() ? 1 : 0;
  }

  int crowd(unsigned silent, unsigned tricklers, unsigned probes) {
    // One descriptor per connection of the crowd: bench/run raises the limit for it.
    std::vector<std::unique_ptr<tcp::socket>> crowd;  // the silent ones, then the tricklers
    std::vector<char> connected(silent + tricklers, 0);
    for (unsigned i = 0; i < silent + tricklers; ++i) {
      crowd.push_back(std::make_unique<tcp::socket>(context_));
      crowd.back()->async_connect(
          target_, [&connected, i](error_code const& error) { connected[i] = error ? 0 : 1; });
    }
    // Past a full SYN queue a handshake may wait on retries: those not done by then stay out.
    context_.restart();
    context_.run_for(std::chrono::seconds(30));
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (connected[i] == 0) {
        error_code ignored;
        crowd[i]->close(ignored);
      }
    }
    context_.restart();
    context_.run();  // the handlers of the connects just given up

    static const char byte = 't';
    bool probing = true;
    boost::asio::steady_timer drip_timer(context_);
    std::function<void()> drip = [&] {
      for (std::size_t i = silent; i < crowd.size(); ++i) {
        error_code ignored;  // a trickler the server let go
        crowd[i]->write_some(boost::asio::buffer(&byte, 1), ignored);
      }
      drip_timer.expires_after(std::chrono::seconds(5));
      drip_timer.async_wait([&](error_code const& error) {
        if (!error && probing) {
          drip();
        }
      });
    };
    drip();
    tally results;
    std::function<void(unsigned)> next = [&](unsigned index) {
      if (index == probes) {
        probing = false;
        drip_timer.cancel();
        return;
      }
      start(index, small_message, std::chrono::seconds(60), [&, index](outcome const& result) {
        results.add(result);
        next(index + 1);
      });
    };
    next(0);
    run_all();
    const std::vector<double> times = results.reply_seconds();
    std::printf(
        "mode=crowd silent=%u tricklers=%u connected=%u probes=%u median_ms=%.3f max_ms=%.3f "
        "lost=%u wrong=%u\n",
        silent, tricklers, static_cast<unsigned>(std::count(connected.begin(), connected.end(), 1)),
        probes, 1000 * percentile(times, 0.5), 1000 * percentile(times, 1), results.lost,
        results.wrong);
    return results.failed() ? 1 : 0;
  }

  int churn(double seconds, std::uint64_t most) {
    tally results;
    const auto begin = clock_type::now();
    std::uint64_t key = 0;
    std::function<void()> next = [&] {
      start(key++, 0, std::chrono::seconds(5), [&](outcome const& result) {
        results.add(result);
        if (seconds_between(begin, clock_type::now()) < seconds && key < most) {
          next();
        }
      });
    };
    next();
    run_all();
    const double elapsed = seconds_between(begin, clock_type::now());
    const auto closed = static_cast<unsigned>(results.complete.size());
    std::printf("mode=churn seconds=%.2f connections=%u per_second=%.1f failed=%u\n", elapsed,
                closed, closed / elapsed, results.lost + results.wrong);
    return results.failed() ? 1 : 0;
  }

 private:
  void start(std::uint64_t key, std::uint64_t size, clock_type::duration deadline,
             exchange::done_handler done) {
    std::make_shared<exchange>(context_, bytes_, key * 7919, size, deadline, std::move(done))
        ->start(target_);
  }

  void run_all() {
    context_.restart();
    context_.run();
  }

  boost::asio::io_context context_;
  const tcp::endpoint target_;
  const pattern bytes_;
};

int usage() {
  std::cerr << "usage: load_client HOST PORT large MIB [RUNS]\n"
               "       load_client HOST PORT latency COUNT\n"
               "       load_client HOST PORT clients N SECONDS\n"
               "       load_client HOST PORT churn SECONDS [MOST]\n"
               "       load_client HOST PORT crowd SILENT TRICKLERS PROBES\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    return usage();
  }
  error_code error;
  const auto address = boost::asio::ip::make_address(argv[1], error);
  if (error || !address.is_loopback()) {
    std::cerr << "load_client: HOST must be a loopback address\n";
    return 2;
  }
  load_client client(tcp::endpoint(address, static_cast<unsigned short>(std::atoi(argv[2]))));
  const std::string mode = argv[3];
  if (mode == "large") {
    return client.large(std::strtoull(argv[4], nullptr, 10), argc > 5 ? std::atoi(argv[5]) : 1);
  }
  if (mode == "latency") {
    return client.latency(static_cast<unsigned>(std::atoi(argv[4])));
  }
  if (mode == "clients" && argc > 5) {
    return client.clients(static_cast<unsigned>(std::atoi(argv[4])), std::atof(argv[5]));
  }
  if (mode == "churn") {
    return client.churn(std::atof(argv[4]),
                        argc > 5 ? std::strtoull(argv[5], nullptr, 10) : UINT64_MAX);
  }
  if (mode == "crowd" && argc > 6) {
    return client.crowd(static_cast<unsigned>(std::atoi(argv[4])),
                        static_cast<unsigned>(std::atoi(argv[5])),
                        static_cast<unsigned>(std::atoi(argv[6])));
  }
  return usage();
}

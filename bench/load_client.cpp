// SPDX-License-Identifier: MIT
// Load client for an echo server on loopback: sends messages, checks every byte of each reply as
// it arrives, and prints its figures as one line of name=value pairs.
//
//   load_client HOST PORT large MIB [RUNS]    one large message per run; median time of the runs
//   load_client HOST PORT latency COUNT       a lone small message, COUNT times, at random moments
//   load_client HOST PORT clients N SECONDS [FROM]
//                                             N clients, each sending its next message at once
//                                             (replies: those of the run; answered: those too
//                                             that came after its end);
//                                             with FROM, each from an address of its own: FROM,
//                                             then the ones after it (127.0.1.1, 127.0.1.2, ...);
//                                             each_second lists the replies of each second
//   load_client HOST PORT churn SECONDS [MOST] connect, end of stream, wait for the close; repeat
//                                             for SECONDS, or MOST times
//   load_client HOST PORT crowd SILENT TRICKLERS PROBES
//                                             PROBES small messages one after another, beside
//                                             SILENT connections that say nothing and TRICKLERS
//                                             that send a byte every 5 s and never finish
//   load_client HOST PORT flood SECONDS HONEST FROM DRAIN
//                                             ten new clients a second that send one byte and
//                                             wait to be let go, beside HONEST clients in a loop
//                                             and a probe every second, for SECONDS; replies and
//                                             probes counted from FROM s on; the one-byte clients
//                                             still held at the end get DRAIN s more
//   load_client HOST PORT readers N MIB RATE BOUND
//                                             N clients that send MIB MiB and read the echo at
//                                             RATE bytes a second through a 4 KiB receive buffer,
//                                             and a probe every second from 1 s on: the time to
//                                             the first answered probe, BOUND s at most; with
//                                             let-go, no probes, and the time until the server
//                                             has let every reader go
//   load_client HOST PORT busy SECONDS MIB [N] a whole message of MIB MiB sent while N clients
//                                             (10) hold the workers for SECONDS, each sending
//                                             1000 bytes a second
//   load_client HOST PORT steady SECONDS MIB RATE...
//                                             one reader at each RATE bytes a second of a MIB
//                                             MiB reply for SECONDS: whether any was cut
//   load_client HOST PORT rated SECONDS N RATE ENDS FROM PROBES [LOOP]
//                                             N clients from address FROM that send RATE bytes
//                                             a second and end their message after ENDS s (0:
//                                             never; they are closed after the run), for a run of
//                                             SECONDS; a probe a second from address PROBES
//                                             ("-": no probes), each timed from its connect to its
//                                             whole reply; LOOP clients in a loop (from PROBES),
//                                             which start 1 s before the others, their replies
//                                             counted over the run's SECONDS alone. "refused"
//                                             counts the connects that failed or were reset
//                                             first, "cut" the clients the server let go, "held"
//                                             those still open at the end
//   load_client HOST PORT beside MIB LOOP BOUND [SECONDS]
//                                             a MIB MiB message sent at full speed, then ended,
//                                             1 s after LOOP clients in a loop began: the time
//                                             from its connect to its exact reply, BOUND s at
//                                             most; the loop ends with it, or after SECONDS
//   load_client HOST PORT restart SECONDS QUEUED
//                                             one client in a loop (10 ms between refused
//                                             connects) while the server is restarted, beside a
//                                             64 MiB reply under way to a client that reads
//                                             nothing till the end and QUEUED clients whose
//                                             messages wait behind it; prints "ready" once they
//                                             are sent, and its figures at SIGINT or SIGTERM, or
//                                             after SECONDS. Exit status 1 when a reply was wrong
//                                             or ended short with a normal close
//
// A message is its bytes up to the client's end of stream; the reply must be the same bytes,
// followed by the server's close. Exit status 1 when any reply was lost or wrong.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t small_message = 100;
constexpr std::size_t mebibyte = 1024 * 1024;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

clock_type::duration as_duration(double seconds) {
  return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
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

/// How a message goes out: as fast as the connection takes it, or `chunk` bytes every `every`.
/// A whole message is corked until its end of stream, so that its bytes and its end are in the
/// server's kernel at once and the server finds it complete when it first looks.
struct sending {
  bool whole = false;
  std::uint64_t chunk = 0;  // 0: no pauses
  clock_type::duration every{};
};

const sending whole_message{true, 0, {}};

/// The address a client's connections come from: the system's choice, or one of this machine's
/// (any of 127.0.0.0/8 on loopback), so that a limit per client address meets them.
using source_address = std::optional<boost::asio::ip::address>;

/// The IPv4 address `count` after `first` (127.0.1.1 and 3: 127.0.1.4); an IPv6 one unchanged.
boost::asio::ip::address address_after(boost::asio::ip::address const& first, unsigned count) {
  if (!first.is_v4()) {
    return first;
  }
  return boost::asio::ip::address_v4(first.to_v4().to_uint() + count);
}

/// Opens `socket` and binds it to `source` when one is given, leaving the port to the connect.
void bind_source(tcp::socket& socket, tcp::endpoint const& target, source_address const& source,
                 error_code& error) {
  socket.open(target.protocol(), error);
  if (error || !source) {
    return;
  }
  // Without it, a bind with port 0 picks a port for every destination at once, and a thousand
  // clients from one address would run short of them sooner.
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  socket.bind(tcp::endpoint(*source, 0), error);
}

void set_cork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

/// What became of one message.
struct outcome {
  bool connected = false;      // the connect succeeded
  bool wrong = false;          // a byte differed, or more bytes came back than were sent
  bool complete = false;       // every byte came back, then the close
  double sent_seconds = 0;     // from the connect to the end of the message
  double first_seconds = 0;    // from the connect to the first byte of the reply
  double reply_seconds = 0;    // from the connect to the last byte of the reply
  bool reset = false;          // the connection ended with a reset
  std::uint64_t received = 0;  // bytes of the reply that came
};

// One connection: connects, writes the message while it reads and checks the reply, and reports
// once the server has closed, the connection failed or the deadline passed.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  using done_handler = std::function<void(outcome const&)>;

  exchange(boost::asio::io_context& context, pattern const& bytes, std::uint64_t key,
           std::uint64_t size, clock_type::duration deadline, done_handler done, sending how = {},
           source_address source = {})
      : socket_(context),
        timer_(context),
        pace_(context),
        bytes_(bytes),
        key_(key),
        size_(size),
        deadline_(deadline),
        done_(std::move(done)),
        how_(how),
        source_(std::move(source)),
        // A paced message comes back slowly: a small buffer takes it, also for a thousand.
        buffer_(std::clamp<std::uint64_t>(size + 1, 4096, how.chunk > 0 ? 65536 : 4 * mebibyte)),
        chunk_end_(how.chunk > 0 ? std::min(how.chunk, size) : size) {}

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
    error_code bound;
    bind_source(socket_, target, source_, bound);
    if (bound) {
      boost::asio::post(socket_.get_executor(), [self, bound] { self->finish(bound); });
      return;
    }
    socket_.async_connect(target, [self](error_code const& error) {
      if (error) {
        self->finish(error);
        return;
      }
      self->result_.connected = true;
      if (self->how_.whole) {
        set_cork(self->socket_, true);
      }
      self->write_more();
      self->read_more();
    });
  }

  /// Ends the connection at once, as its deadline would.
  void cancel() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void write_more() {
    if (sent_ == size_) {
      result_.sent_seconds = seconds_between(started_, clock_type::now());
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      if (how_.whole) {
        set_cork(socket_, false);
      }
      return;
    }
    auto self = shared_from_this();
    if (sent_ == chunk_end_) {
      pace_.expires_after(how_.every);
      pace_.async_wait([self](error_code const& error) {
        if (!error) {
          self->chunk_end_ = std::min(self->chunk_end_ + self->how_.chunk, self->size_);
          self->write_more();
        }
      });
      return;
    }
    socket_.async_write_some(bytes_.at(key_, sent_, chunk_end_),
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
    pace_.cancel();
    result_.complete =
        error == boost::asio::error::eof && in_time && !result_.wrong && received_ == size_;
    result_.reset = error == boost::asio::error::connection_reset;
    result_.received = received_;
    error_code ignored;
    socket_.close(ignored);
    done_(result_);
  }

  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer pace_;  // the pause between two chunks
  pattern const& bytes_;
  const std::uint64_t key_;
  const std::uint64_t size_;
  const clock_type::duration deadline_;
  done_handler done_;
  const sending how_;
  const source_address source_;
  std::vector<char> buffer_;
  std::uint64_t chunk_end_;  // where the chunk being written ends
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

// A client that sends one byte and then nothing, and times how long the server holds it: from
// its byte to the server's close or reset, or to `give_up`.
class one_byte : public std::enable_shared_from_this<one_byte> {
 public:
  /// Seconds from its byte to its let-go; `held` when the client gave up first.
  using done_handler = std::function<void(double seconds, bool held)>;

  one_byte(boost::asio::io_context& context, done_handler done)
      : socket_(context), done_(std::move(done)) {}

  void start(tcp::endpoint const& target) {
    auto self = shared_from_this();
    socket_.async_connect(target, [self](error_code const& error) {
      if (error) {
        self->done_(-1, false);  // not connected: counted apart
        return;
      }
      static const char byte = 'x';
      error_code ignored;
      self->socket_.write_some(boost::asio::buffer(&byte, 1), ignored);
      self->sent_ = clock_type::now();
      self->read_more();
    });
  }

  void give_up() {
    held_ = true;
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(
        boost::asio::buffer(buffer_), [self](error_code const& error, std::size_t) {
          if (!error) {
            self->read_more();
            return;
          }
          error_code ignored;
          self->socket_.close(ignored);
          self->done_(seconds_between(self->sent_, clock_type::now()), self->held_);
        });
  }

  tcp::socket socket_;
  done_handler done_;
  char buffer_[64];
  clock_type::time_point sent_;
  bool held_ = false;
};

// A client that sends its whole message at once and takes the reply at a steady `rate` in bytes
// a second, a little every 100 ms, checking every byte; `receive_buffer` (0: the system's) is
// set before the connect, so that it bounds the window from the handshake on.
class paced_reader : public std::enable_shared_from_this<paced_reader> {
 public:
  paced_reader(boost::asio::io_context& context, pattern const& bytes, std::uint64_t key,
               std::uint64_t size, double rate, int receive_buffer)
      : socket_(context),
        tick_(context),
        bytes_(bytes),
        key_(key),
        size_(size),
        rate_(rate),
        receive_buffer_(receive_buffer),
        buffer_(static_cast<std::size_t>(std::max(1.0, rate / 10)) + 1) {}

  void start(tcp::endpoint const& target) {
    error_code ignored;
    socket_.open(target.protocol(), ignored);
    if (receive_buffer_ > 0) {
      socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_), ignored);
    }
    auto self = shared_from_this();
    socket_.async_connect(target, [self](error_code const& error) {
      if (error || self->stopped_) {
        self->ended_ = true;
        return;
      }
      self->connected_ = true;
      set_cork(self->socket_, true);
      self->write_more();
      self->next_ = clock_type::now();
      self->pace();
    });
  }

  /// Reads what is due once more and closes. A reset is seen also behind bytes not read yet,
  /// which a slow reader would take a long time to reach: the connection is closed then. Only
  /// the first call does anything: a second would read the closed socket and see it cut.
  void stop() {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    if (connected_ && !ended_) {
      read_due();
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (connected_ && !ended_ &&
        ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
      ended_ = cut_ = true;
    }
    tick_.cancel();
    error_code ignored;
    socket_.close(ignored);
  }

  std::uint64_t received() const { return received_; }
  bool wrong() const { return wrong_; }
  bool connected() const { return connected_; }
  /// Ended before its whole reply: reset or closed early.
  bool cut() const { return cut_; }

 private:
  void write_more() {
    if (sent_ == size_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      set_cork(socket_, false);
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

  void pace() {
    next_ += std::chrono::milliseconds(100);
    tick_.expires_at(next_);
    auto self = shared_from_this();
    // A tick already due when the reader stopped still comes, without an error.
    tick_.async_wait([self](error_code const& error) {
      if (error || self->ended_ || self->stopped_) {
        return;
      }
      self->read_due();
      if (!self->ended_) {
        self->pace();
      }
    });
  }

  // A tick's share of the rate, with the fraction carried over; none saved up while no bytes came.
  void read_due() {
    if (!socket_.is_open()) {
      return;
    }
    due_ = std::min(due_ + rate_ / 10, std::max(rate_ / 10, 1.0));
    const auto most = static_cast<std::size_t>(due_);
    if (most == 0) {
      return;
    }
    // Never waits: the writes of the same socket stay asynchronous.
    const ssize_t count = ::recv(socket_.native_handle(), buffer_.data(), most, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    }
    if (count <= 0) {  // the server's close, or a reset
      ended_ = true;
      cut_ = count < 0 || received_ != size_;
      return;
    }
    const auto length = static_cast<std::size_t>(count);
    if (received_ + length > size_ || !bytes_.matches(key_, received_, buffer_.data(), length)) {
      wrong_ = true;
    }
    received_ += length;
    due_ -= static_cast<double>(length);
  }

  tcp::socket socket_;
  boost::asio::steady_timer tick_;
  pattern const& bytes_;
  const std::uint64_t key_;
  const std::uint64_t size_;
  const double rate_;
  const int receive_buffer_;
  std::vector<char> buffer_;
  clock_type::time_point next_;
  double due_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool wrong_ = false;
  bool connected_ = false;
  bool ended_ = false;
  bool cut_ = false;
  bool stopped_ = false;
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

  int clients(unsigned count, double seconds, source_address first_source) {
    tally results;
    unsigned in_time = 0;
    // The replies of each second of the run, so that a script can tell the rate while it
    // changed something from the rate before.
    std::vector<unsigned> each_second(static_cast<std::size_t>(std::ceil(seconds)), 0);
    const auto begin = clock_type::now();
    const auto end = begin + std::chrono::duration_cast<clock_type::duration>(
                                 std::chrono::duration<double>(seconds));
    std::uint64_t key = 0;
    // Each client sends its next message as soon as its last one is answered, until the end.
    std::function<void(source_address)> next = [&](source_address source) {
      start(
          key++, small_message, std::chrono::seconds(10),
          [&, source](outcome const& result) {
            results.add(result);
            const auto now = clock_type::now();
            if (now <= end) {
              if (result.complete) {
                ++in_time;
                const auto second =
                    static_cast<std::size_t>(std::chrono::duration<double>(now - begin).count());
                ++each_second[std::min(second, each_second.size() - 1)];
              }
              next(source);
            }
          },
          {}, source);
    };
    for (unsigned client = 0; client < count; ++client) {
      next(first_source ? source_address(address_after(*first_source, client)) : std::nullopt);
    }
    run_all();
    std::string seconds_list;
    for (unsigned replies : each_second) {
      seconds_list += (seconds_list.empty() ? "" : ",") + std::to_string(replies);
    }
    std::printf(
        "mode=clients clients=%u seconds=%.1f replies=%u per_second=%.2f answered=%zu lost=%u "
        "wrong=%u each_second=%s\n",
        count, seconds, in_time, in_time / seconds, results.complete.size(), results.lost,
        results.wrong, seconds_list.c_str());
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

  int flood(double seconds, unsigned honest, double from, double drain) {
    const auto begin = clock_type::now();
    const auto end = begin + as_duration(seconds);
    const auto counted = begin + as_duration(std::min(from, seconds));
    tally results;  // the honest clients' and the probes'
    unsigned replies = 0;
    unsigned probes = 0;
    unsigned answered = 0;
    double slowest = 0;
    unsigned arrivals = 0;
    unsigned refused = 0;
    unsigned let_go = 0;
    unsigned held = 0;
    double longest = 0;
    std::vector<std::weak_ptr<one_byte>> crowd;
    bool flooding = true;
    boost::asio::steady_timer arrival(context_);
    boost::asio::steady_timer probe(context_);
    boost::asio::steady_timer last_call(context_);
    unsigned waiting = 0;  // one-byte clients not let go yet
    // Ten new one-byte clients a second until the end, each waiting to be let go.
    const auto arrive = [&](unsigned) {
      if (clock_type::now() >= end) {
        return false;
      }
      ++arrivals;
      ++waiting;
      auto one = std::make_shared<one_byte>(context_, [&](double wait, bool gave_up) {
        --waiting;
        if (wait < 0) {
          ++refused;
          return;
        }
        longest = std::max(longest, wait);
        ++(gave_up ? held : let_go);
        if (waiting == 0 && !flooding) {
          last_call.cancel();
        }
      });
      one->start(target_);
      crowd.push_back(one);
      return true;
    };
    // Honest clients in a loop: a small whole message, its echo, the next.
    std::uint64_t key = 0;
    std::function<void()> next = [&] {
      start(
          key++, small_message, std::chrono::seconds(60),
          [&](outcome const& result) {
            results.add(result);
            const auto now = clock_type::now();
            if (now >= counted && now <= end && result.complete) {
              ++replies;
            }
            if (now < end) {
              next();
            }
          },
          whole_message);
    };
    for (unsigned client = 0; client < honest; ++client) {
      next();
    }
    // A probe every second, each timed.
    const auto send_probe = [&](unsigned index) {
      const auto sent = clock_type::now();
      if (sent >= end) {
        return false;
      }
      start(
          1000000 + index, small_message, std::chrono::seconds(60),
          [&, sent](outcome const& result) {
            results.add(result);
            if (sent >= counted) {
              ++probes;
              if (result.complete) {
                ++answered;
                slowest = std::max(slowest, result.reply_seconds);
              }
            }
          },
          whole_message);
      return true;
    };
    on_schedule(arrival, begin, std::chrono::milliseconds(100), 0, arrive);
    on_schedule(probe, begin, std::chrono::seconds(1), 0, send_probe);
    // After the end, the one-byte clients still held have `drain` seconds to be let go.
    boost::asio::steady_timer stop(context_);
    stop.expires_at(end);
    stop.async_wait([&](error_code const&) {
      flooding = false;
      last_call.expires_after(as_duration(drain));
      last_call.async_wait([&](error_code const& error) {
        if (error) {
          return;  // every one let go
        }
        for (auto const& weak : crowd) {
          if (auto one = weak.lock()) {
            one->give_up();
          }
        }
      });
      if (waiting == 0) {
        last_call.cancel();
      }
    });
    run_all();
    const double window = seconds_between(counted, end);
    std::printf(
        "mode=flood seconds=%.1f honest=%u from=%.1f replies=%u per_second=%.2f probes=%u "
        "answered=%u probe_max_ms=%.1f one_byte=%u refused=%u let_go=%u held=%u longest_s=%.2f "
        "lost=%u wrong=%u\n",
        seconds, honest, seconds_between(begin, counted), replies,
        window > 0 ? replies / window : 0.0, probes, answered, 1000 * slowest, arrivals, refused,
        let_go, held, longest, results.lost, results.wrong);
    return results.failed() ? 1 : 0;
  }

  int rated(double seconds, unsigned count, double rate, double ends, source_address from,
            source_address probe_from, bool probing, unsigned looping) {
    // The loop clients come first, so that their messages are waiting when the others arrive.
    const auto begin =
        clock_type::now() + (looping > 0 ? std::chrono::seconds(1) : clock_type::duration{});
    const auto end = begin + as_duration(seconds);
    // A probe waits this long at most, and the clients that never end stay until the last
    // probe has its answer, so that none is answered only because they went.
    const auto probe_deadline = std::chrono::seconds(60);
    const bool ending = ends > 0;
    const double sending_seconds = ending ? ends : seconds + 90;
    const auto chunk = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rate / 10));
    const auto size = static_cast<std::uint64_t>(std::ceil(sending_seconds * 10)) * chunk;

    // Their replies count from `begin`, so that the second before it does not swell the rate.
    loop_clients loop(*this, looping, begin, end, probe_from);
    loop.start_all();

    // The clients that send at a set rate, from `from`.
    std::vector<std::weak_ptr<exchange>> paced;
    tally answers;  // the replies of those that end their message
    unsigned connected = 0;
    unsigned refused = 0;
    unsigned cut = 0;   // ended by the server before their end (or before their reply)
    unsigned held = 0;  // open until the run's end, never ending their message
    bool closing = false;
    boost::asio::steady_timer arrival(context_);
    arrival.expires_at(begin);
    arrival.async_wait([&](error_code const&) {
      for (unsigned i = 0; i < count; ++i) {
        paced.push_back(start(
            7000000 + i, size, as_duration(sending_seconds + 60),
            [&](outcome const& result) {
              connected += result.connected ? 1 : 0;
              if (!result.connected) {
                ++refused;
              } else if (ending) {
                answers.add(result);
                cut += result.complete || result.wrong ? 0 : 1;
              } else if (result.wrong) {
                ++answers.wrong;
              } else {
                ++(closing ? held : cut);
              }
            },
            sending{false, chunk, std::chrono::milliseconds(100)}, from));
      }
    });

    tally probes;
    const auto probe_count = static_cast<unsigned>(seconds);
    bool probes_done = !probing;
    unsigned probes_sent = 0;
    unsigned probes_open = 0;
    double slowest = 0;
    boost::asio::steady_timer probe(context_);
    boost::asio::steady_timer closer(context_);
    // Closes the clients that never end once the run is over and no probe waits any longer.
    auto close_if_done = [&] {
      if (ending || closing || clock_type::now() < end || !probes_done || probes_open > 0) {
        return;
      }
      closing = true;
      closer.cancel();
      for (auto const& weak : paced) {
        if (auto one = weak.lock()) {
          one->cancel();
        }
      }
    };
    const auto send_probe = [&](unsigned index) {
      if (index > probe_count) {
        return false;
      }
      ++probes_sent;
      ++probes_open;
      start(
          8000000 + index, small_message, probe_deadline,
          [&](outcome const& result) {
            --probes_open;
            probes.add(result);
            if (result.complete) {
              slowest = std::max(slowest, result.reply_seconds);
            }
            close_if_done();
          },
          whole_message, probe_from);
      return true;
    };
    if (probing) {
      on_schedule(probe, begin, std::chrono::seconds(1), 1, send_probe, [&] {
        probes_done = true;
        close_if_done();
      });
    }
    closer.expires_at(end);
    closer.async_wait([&](error_code const& error) {
      if (!error) {
        close_if_done();
      }
    });
    run_all();
    const std::vector<double> probe_times = probes.reply_seconds();
    std::printf(
        "mode=rated seconds=%.0f clients=%u rate=%.0f ends=%.0f connected=%u refused=%u cut=%u "
        "held=%u answered=%zu probes=%u probes_answered=%zu probe_median_ms=%.1f "
        "probe_max_ms=%.1f loop=%u replies=%u per_second=%.2f lost=%u wrong=%u\n",
        seconds, count, rate, ends, connected, refused, cut, held, answers.complete.size(),
        probes_sent, probes.complete.size(), 1000 * percentile(probe_times, 0.5), 1000 * slowest,
        looping, loop.replies(), loop.replies() / seconds,
        answers.lost + probes.lost + loop.results().lost,
        answers.wrong + probes.wrong + loop.results().wrong);
    return answers.failed() || probes.failed() || loop.results().failed() ? 1 : 0;
  }

  int beside(std::uint64_t mebibytes, unsigned looping, double bound, double seconds) {
    // The loop clients first; the large message a second later, once their messages wait.
    const auto begin = clock_type::now();
    const auto sent_at = begin + std::chrono::seconds(1);
    const bool timed = seconds > 0;
    loop_clients loop(*this, looping, begin,
                      timed ? begin + as_duration(seconds) : clock_type::time_point::max(), {});
    loop.start_all();
    outcome large;
    bool large_done = false;
    boost::asio::steady_timer later(context_);
    later.expires_at(sent_at);
    later.async_wait([&](error_code const&) {
      // As fast as the connection takes it, not corked: its bytes fill the server's buffer
      // before its end comes.
      start(9000000, mebibytes * mebibyte, as_duration(bound), [&](outcome const& result) {
        large = result;
        large_done = true;
        if (!timed) {
          loop.finish();
        }
      });
    });
    run_all();
    const bool answered = large_done && large.complete;
    const double loop_seconds = timed ? seconds : seconds_between(begin, clock_type::now());
    std::printf(
        "mode=beside mib=%llu loop=%u bound=%.0f answered=%s reply_s=%.2f sent_s=%.2f "
        "received=%s replies=%u per_second=%.2f lost=%u wrong=%u\n",
        static_cast<unsigned long long>(mebibytes), looping, bound, answered ? "yes" : "no",
        answered ? large.reply_seconds : 0.0, large.sent_seconds,
        large.wrong ? "wrong" : (answered ? "exact" : "none"), loop.replies(),
        loop_seconds > 0 ? loop.replies() / loop_seconds : 0.0, loop.results().lost,
        loop.results().wrong + (large.wrong ? 1 : 0));
    return answered && !loop.results().failed() ? 0 : 1;
  }

  int readers(unsigned count, std::uint64_t mebibytes, double rate, double bound, bool probing) {
    const auto begin = clock_type::now();
    std::vector<std::shared_ptr<paced_reader>> readers;
    for (unsigned i = 0; i < count; ++i) {
      readers.push_back(std::make_shared<paced_reader>(
          context_, bytes_, (std::uint64_t{2000000} + i) * 7919, mebibytes * mebibyte, rate, 4096));
      readers.back()->start(target_);
    }
    tally results;  // the probes' until the first answer or the bound
    double held = -1;
    bool stopped = false;
    bool bounded = false;
    unsigned unanswered = 0;
    std::vector<std::weak_ptr<exchange>> in_flight;
    boost::asio::steady_timer probe(context_);
    boost::asio::steady_timer limit(context_);
    // The limit's timer and a probe's answer can both come: the first stops.
    auto stop = [&] {
      if (stopped) {
        return;
      }
      stopped = true;
      probe.cancel();
      limit.cancel();
      for (auto& reader : readers) {
        reader->stop();
      }
    };
    limit.expires_at(begin + as_duration(bound));
    limit.async_wait([&](error_code const& error) {
      if (error) {
        return;
      }
      bounded = true;
      stop();
      for (auto const& weak : in_flight) {
        if (auto one = weak.lock()) {
          one->cancel();
        }
      }
    });
    // A probe every second from 1 s on, once the readers have taken the workers.
    const auto send_probe = [&](unsigned index) {
      if (stopped) {
        return false;
      }
      in_flight.push_back(start(
          3000000 + index, small_message, as_duration(bound + 10),
          [&](outcome const& result) {
            if (!result.complete && !result.wrong && bounded) {
              ++unanswered;
              return;
            }
            results.add(result);
            if (result.complete && held < 0) {
              held = seconds_between(begin, clock_type::now());
              stop();
            }
          },
          whole_message));
      return true;
    };
    if (probing) {
      on_schedule(probe, begin, std::chrono::seconds(1), 1, send_probe);
    }
    // With no probe, the run lasts until the server has let every reader go (or the bound).
    std::function<void()> look = [&] {
      probe.expires_after(std::chrono::milliseconds(100));
      probe.async_wait([&](error_code const& error) {
        if (error || stopped) {
          return;
        }
        if (std::all_of(readers.begin(), readers.end(), [&](auto const& reader) {
              return reader->cut() || reader->wrong() || reader->received() == mebibytes * mebibyte;
            })) {
          held = seconds_between(begin, clock_type::now());
          stop();
          return;
        }
        look();
      });
    };
    if (!probing) {
      look();
    }
    run_all();
    unsigned connected = 0;
    unsigned cut = 0;
    unsigned wrong = results.wrong;
    std::uint64_t least = UINT64_MAX;
    for (auto const& reader : readers) {
      connected += reader->connected() ? 1 : 0;
      cut += reader->cut() ? 1 : 0;
      wrong += reader->wrong() ? 1 : 0;
      least = std::min(least, reader->received());
    }
    std::printf(
        "mode=readers readers=%u connected=%u mib=%llu rate=%.0f bound=%.0f held_s=%.2f bounded=%d "
        "cut=%u "
        "least_read=%llu probes=%zu unanswered=%u lost=%u wrong=%u\n",
        count, connected, static_cast<unsigned long long>(mebibytes), rate, bound,
        bounded ? bound : held, bounded ? 1 : 0, cut,
        static_cast<unsigned long long>(count > 0 ? least : 0),
        results.complete.size() + results.lost + results.wrong + unanswered, unanswered,
        results.lost, wrong);
    return results.failed() || wrong > 0 ? 1 : 0;
  }

  int busy(double seconds, std::uint64_t mebibytes, unsigned count) {
    tally busy;
    outcome large;
    bool large_done = false;
    // Each busy client sends 1000 bytes a second, twice the server's minimum rate, and ends its
    // message after `seconds`.
    const auto chunk = static_cast<std::uint64_t>(1000);
    const auto size = chunk * (static_cast<std::uint64_t>(seconds) + 1);
    for (unsigned i = 0; i < count; ++i) {
      start(
          4000000 + i, size, as_duration(seconds + 60),
          [&](outcome const& result) { busy.add(result); },
          sending{false, chunk, std::chrono::seconds(1)});
    }
    boost::asio::steady_timer later(context_);
    later.expires_after(std::chrono::seconds(1));
    later.async_wait([&](error_code const&) {
      start(
          5000000, mebibytes * mebibyte, as_duration(seconds + 120),
          [&](outcome const& result) {
            large = result;
            large_done = true;
          },
          whole_message);
    });
    run_all();
    const bool answered = large_done && large.complete;
    std::printf(
        "mode=busy seconds=%.0f mib=%llu answered=%s reply_s=%.2f busy=%u busy_answered=%zu "
        "lost=%u wrong=%u\n",
        seconds, static_cast<unsigned long long>(mebibytes), answered ? "yes" : "no",
        answered ? large.reply_seconds : 0.0, count, busy.complete.size(),
        busy.lost + (answered || large.wrong ? 0 : 1), busy.wrong + (large.wrong ? 1 : 0));
    return answered && !busy.failed() ? 0 : 1;
  }

  int steady(double seconds, std::uint64_t mebibytes, std::vector<double> const& rates) {
    std::vector<std::shared_ptr<paced_reader>> readers;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      readers.push_back(std::make_shared<paced_reader>(context_, bytes_,
                                                       (std::uint64_t{6000000} + i) * 7919,
                                                       mebibytes * mebibyte, rates[i], 0));
      readers.back()->start(target_);
    }
    boost::asio::steady_timer stop(context_);
    stop.expires_after(as_duration(seconds));
    stop.async_wait([&](error_code const&) {
      for (auto& reader : readers) {
        reader->stop();
      }
    });
    run_all();
    unsigned cut = 0;  // a reader never connected counts as cut: it took nothing
    unsigned wrong = 0;
    std::string rate_list;
    std::string read_list;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      cut += readers[i]->cut() || !readers[i]->connected() ? 1 : 0;
      wrong += readers[i]->wrong() ? 1 : 0;
      rate_list += (i > 0 ? "," : "") + std::to_string(static_cast<long>(rates[i]));
      read_list += (i > 0 ? "," : "") + std::to_string(readers[i]->received() / 1024);
    }
    std::printf("mode=steady seconds=%.0f mib=%llu rates=%s cut=%u read_kib=%s wrong=%u\n", seconds,
                static_cast<unsigned long long>(mebibytes), rate_list.c_str(), cut,
                read_list.c_str(), wrong);
    return wrong > 0 ? 1 : 0;
  }

  // One client in a loop while the server is restarted, beside a reply under way and `queued`
  // clients whose messages wait behind it; until SIGINT or SIGTERM, or `seconds`.
  int restart(double seconds, unsigned queued) {
    const auto begin = clock_type::now();
    // The reply under way: far larger than what the kernel buffers of both ends take, to a
    // client that reads nothing until the end, so that the server is still writing it at the
    // stop. It is built once, in one piece, so that one write sends it.
    const std::uint64_t held_key = 30000000ull * 7919;
    const std::uint64_t held_size = 64 * mebibyte;
    std::vector<char> held_message(held_size);
    for (std::uint64_t offset = 0; offset < held_size;) {
      const boost::asio::const_buffer piece = bytes_.at(held_key, offset, held_size);
      std::memcpy(held_message.data() + offset, piece.data(), piece.size());
      offset += piece.size();
    }
    tcp::socket held(context_);
    error_code error;
    held.open(target_.protocol(), error);
    if (!error) {
      held.set_option(boost::asio::socket_base::receive_buffer_size(4096), error);
    }
    if (!error) {
      held.connect(target_, error);
    }
    if (error) {
      std::fprintf(stderr, "load_client: the client of the reply under way: %s\n",
                   error.message().c_str());
      return 1;
    }

    bool ending = false;
    unsigned replies = 0;
    unsigned replies_after = 0;  // after the last refused or cut connection
    unsigned refused = 0;
    unsigned cut = 0;
    unsigned wrong = 0;
    std::optional<clock_type::time_point> first_refused;
    std::optional<clock_type::time_point> last_refused;
    std::optional<clock_type::time_point> first_failure;
    double gap = 0;  // from the loop's first failure to its next whole reply
    boost::asio::steady_timer pause(context_);
    std::uint64_t key = 0;
    std::function<void()> next = [&] {
      if (ending) {
        return;
      }
      start(
          20000000 + key++, small_message, std::chrono::seconds(60),
          [&](outcome const& result) {
            const auto now = clock_type::now();
            if (result.wrong) {
              ++wrong;
            } else if (result.complete) {
              ++replies;
              ++replies_after;
              if (first_failure && gap == 0) {
                gap = seconds_between(*first_failure, now);
              }
            } else {
              replies_after = 0;
              first_failure = first_failure.value_or(now);
              if (!result.connected) {
                ++refused;
                first_refused = first_refused.value_or(now);
                last_refused = now;
                // A refused connect takes microseconds: paced, their count tells the time.
                pause.expires_after(std::chrono::milliseconds(10));
                pause.async_wait([&](error_code const& failed) {
                  if (!failed) {
                    next();
                  }
                });
                return;
              }
              ++cut;
            }
            next();
          },
          whole_message);
    };

    // What each queued client got: its whole reply, nothing and a normal close, a reset, or
    // part of it and a normal close (or other bytes), which a client would take for a reply.
    unsigned queued_complete = 0;
    unsigned queued_nothing = 0;
    unsigned queued_reset = 0;
    unsigned queued_short = 0;
    auto start_queued = [&] {
      for (unsigned i = 0; i < queued; ++i) {
        start(
            40000000 + i, small_message, std::chrono::seconds(120),
            [&](outcome const& result) {
              if (result.complete) {
                ++queued_complete;
              } else if (result.reset && !result.wrong) {
                ++queued_reset;
              } else if (result.connected && result.received == 0 && !result.wrong) {
                ++queued_nothing;
              } else {
                ++queued_short;
              }
            },
            whole_message);
      }
      next();
      std::printf("ready\n");
      std::fflush(stdout);
    };

    // The message, then the end of stream; the other clients start once the reply has begun.
    boost::asio::async_write(
        held, boost::asio::buffer(held_message), [&](error_code const& failed, std::size_t) {
          if (failed) {
            return;
          }
          error_code ignored;
          held.shutdown(tcp::socket::shutdown_send, ignored);
          held.async_wait(tcp::socket::wait_read, [&](error_code const& waited) {
            if (!waited) {
              start_queued();
            }
          });
        });

    // The end: no new connection, and the reply under way read to its end.
    std::vector<char> buffer(mebibyte);
    std::uint64_t held_received = 0;
    bool held_wrong = false;
    std::string held_end = "none";
    std::function<void()> read_held = [&] {
      held.async_read_some(
          boost::asio::buffer(buffer), [&](error_code const& failed, std::size_t count) {
            if (count > 0 && (held_received + count > held_size ||
                              !bytes_.matches(held_key, held_received, buffer.data(), count))) {
              held_wrong = true;
            }
            held_received += count;
            if (!failed) {
              read_held();
              return;
            }
            held_end = failed == boost::asio::error::connection_reset ? "reset"
                       : failed != boost::asio::error::eof            ? failed.message()
                       : held_received == held_size                   ? "complete"
                                                                      : "short";
          });
    };
    boost::asio::steady_timer deadline(context_);
    boost::asio::signal_set signals(context_, SIGINT, SIGTERM);
    auto end = [&] {
      if (ending) {
        return;
      }
      ending = true;
      pause.cancel();
      deadline.cancel();
      signals.cancel();
      error_code ignored;
      held.cancel(ignored);
      read_held();
    };
    deadline.expires_after(as_duration(seconds));
    deadline.async_wait([&](error_code const& failed) {
      if (!failed) {
        end();
      }
    });
    signals.async_wait([&](error_code const& failed, int) {
      if (!failed) {
        end();
      }
    });
    run_all();
    const double refused_seconds =
        first_refused ? seconds_between(*first_refused, *last_refused) : 0.0;
    std::printf(
        "mode=restart seconds=%.2f replies=%u refused=%u refused_s=%.3f cut=%u gap_s=%.3f "
        "replies_after=%u queued=%u queued_complete=%u queued_nothing=%u queued_reset=%u "
        "queued_short=%u under_way=%s under_way_bytes=%llu wrong=%u\n",
        seconds_between(begin, clock_type::now()), replies, refused, refused_seconds, cut, gap,
        replies_after, queued, queued_complete, queued_nothing, queued_reset, queued_short,
        held_end.c_str(), static_cast<unsigned long long>(held_received), wrong + held_wrong);
    const bool cut_short = queued_short > 0 || held_end == "short";
    return wrong > 0 || held_wrong || cut_short ? 1 : 0;
  }

 private:
  // Clients in a loop: each sends a small whole message, takes its echo and the close, and sends
  // the next, until `end` or `finish`; from `source` when one is given. The replies that came
  // back between `from` and the end are counted.
  class loop_clients {
   public:
    loop_clients(load_client& client, unsigned count, clock_type::time_point from,
                 clock_type::time_point end, source_address source)
        : client_(client), count_(count), from_(from), end_(end), source_(std::move(source)) {}

    void start_all() {
      for (unsigned i = 0; i < count_; ++i) {
        next();
      }
    }
    /// No client sends another message from now on.
    void finish() { end_ = std::min(end_, clock_type::now()); }
    /// The messages answered between `from` and the end.
    unsigned replies() const { return replies_; }
    tally const& results() const { return results_; }

   private:
    void next() {
      client_.start(
          10000000 + key_++, small_message, std::chrono::seconds(60),
          [this](outcome const& result) {
            results_.add(result);
            const auto now = clock_type::now();
            if (now <= end_) {
              replies_ += result.complete && now >= from_ ? 1 : 0;
              next();
            }
          },
          whole_message, source_);
    }

    load_client& client_;
    const unsigned count_;
    const clock_type::time_point from_;
    clock_type::time_point end_;
    const source_address source_;
    std::uint64_t key_ = 0;
    unsigned replies_ = 0;
    tally results_;
  };

  // Calls `each(index)` at `begin + index * period` for index = first, first + 1, ... as long as
  // it returns true: due times counted from `begin`, so that one late call delays none after it.
  // The chain ends when `each` returns false or `timer` is cancelled; then `ended`, if given.
  void on_schedule(boost::asio::steady_timer& timer, clock_type::time_point begin,
                   clock_type::duration period, unsigned index, std::function<bool(unsigned)> each,
                   std::function<void()> ended = {}) {
    timer.expires_at(begin + index * period);
    timer.async_wait([this, &timer, begin, period, index, each = std::move(each),
                      ended = std::move(ended)](error_code const& error) mutable {
      if (!error && each(index)) {
        on_schedule(timer, begin, period, index + 1, std::move(each), std::move(ended));
      } else if (ended) {
        ended();
      }
    });
  }

  std::shared_ptr<exchange> start(std::uint64_t key, std::uint64_t size,
                                  clock_type::duration deadline, exchange::done_handler done,
                                  sending how = {}, source_address source = {}) {
    auto one = std::make_shared<exchange>(context_, bytes_, key * 7919, size, deadline,
                                          std::move(done), how, std::move(source));
    one->start(target_);
    return one;
  }

  void run_all() {
    context_.restart();
    context_.run();
  }

  boost::asio::io_context context_;
  const tcp::endpoint target_;
  const pattern bytes_;
};

/// A loopback address to send from, or none when `text` is not one.
source_address local_address(char const* text) {
  error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  if (error || !address.is_loopback()) {
    std::cerr << "load_client: " << text << " is not a loopback address\n";
    return std::nullopt;
  }
  return address;
}

/// The command's numbers, read strictly: one that is not a number, or is out of the range its
/// place needs, is named on the standard error and makes the command a usage error.
class arguments {
 public:
  explicit arguments(char** argv) : argv_(argv) {}

  /// A whole number from `least` to `most`.
  std::uint64_t whole(int index, std::uint64_t least, std::uint64_t most) {
    char const* text = argv_[index];
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull takes "-1" as the largest value: a sign is refused before.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value < least || value > most) {
      return refuse(text,
                    "a whole number from " + std::to_string(least) + " to " + std::to_string(most));
    }
    return value;
  }
  /// A count of clients or messages, of at least `least`.
  unsigned count(int index, unsigned least) {
    return static_cast<unsigned>(whole(index, least, std::numeric_limits<unsigned>::max()));
  }
  /// A size in MiB: at least one, and at most 1 TiB.
  std::uint64_t mebibytes(int index) { return whole(index, 1, 1024 * 1024); }
  /// A number of seconds, or of bytes a second: above zero, or zero too when `zero`.
  double number(int index, bool zero = false) {
    char const* text = argv_[index];
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0 ||
        (value == 0 && !zero)) {
      return refuse(text, zero ? "a number of at least 0" : "a number above 0");
    }
    return value;
  }
  bool ok() const { return ok_; }

 private:
  int refuse(char const* text, std::string const& wanted) {
    std::cerr << "load_client: \"" << text << "\" is not " << wanted << "\n";
    ok_ = false;
    return 0;
  }

  char** argv_;
  bool ok_ = true;
};

int usage() {
  std::cerr << "usage: load_client HOST PORT large MIB [RUNS]\n"
               "       load_client HOST PORT latency COUNT\n"
               "       load_client HOST PORT clients N SECONDS [FROM]\n"
               "       load_client HOST PORT churn SECONDS [MOST]\n"
               "       load_client HOST PORT crowd SILENT TRICKLERS PROBES\n"
               "       load_client HOST PORT flood SECONDS HONEST FROM DRAIN\n"
               "       load_client HOST PORT readers N MIB RATE BOUND [let-go]\n"
               "       load_client HOST PORT busy SECONDS MIB [N]\n"
               "       load_client HOST PORT steady SECONDS MIB RATE...\n"
               "       load_client HOST PORT rated SECONDS N RATE ENDS FROM PROBES [LOOP]\n"
               "       load_client HOST PORT beside MIB LOOP BOUND [SECONDS]\n"
               "       load_client HOST PORT restart SECONDS QUEUED\n";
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
  arguments args(argv);
  const auto port = static_cast<unsigned short>(args.whole(2, 1, 65535));
  if (!args.ok()) {
    return usage();
  }
  load_client client(tcp::endpoint(address, port));
  const std::string mode = argv[3];
  // Counts of what a mode measures, its sizes and the durations it divides by must be above
  // zero; counts of clients beside them may be zero.
  if (mode == "large") {
    const std::uint64_t mib = args.mebibytes(4);
    const auto runs = argc > 5 ? args.count(5, 1) : 1;
    return args.ok() ? client.large(mib, runs) : usage();
  }
  if (mode == "latency") {
    const unsigned count = args.count(4, 1);
    return args.ok() ? client.latency(count) : usage();
  }
  if (mode == "clients" && argc > 5) {
    source_address first;
    if (argc > 6 && !(first = local_address(argv[6]))) {
      return usage();
    }
    const unsigned count = args.count(4, 1);
    const double seconds = args.number(5);
    return args.ok() ? client.clients(count, seconds, first) : usage();
  }
  if (mode == "churn") {
    const double seconds = args.number(4);
    const std::uint64_t most = argc > 5 ? args.whole(5, 1, UINT64_MAX) : UINT64_MAX;
    return args.ok() ? client.churn(seconds, most) : usage();
  }
  if (mode == "crowd" && argc > 6) {
    const unsigned silent = args.count(4, 0);
    const unsigned tricklers = args.count(5, 0);
    const unsigned probes = args.count(6, 1);
    return args.ok() ? client.crowd(silent, tricklers, probes) : usage();
  }
  if (mode == "flood" && argc > 7) {
    const double seconds = args.number(4);
    const unsigned honest = args.count(5, 0);
    const double from = args.number(6, true);
    const double drain = args.number(7, true);
    return args.ok() ? client.flood(seconds, honest, from, drain) : usage();
  }
  if (mode == "readers" && argc > 7) {
    const unsigned count = args.count(4, 1);
    const std::uint64_t mib = args.mebibytes(5);
    const double rate = args.number(6);
    const double bound = args.number(7);
    const bool probing = !(argc > 8 && std::string(argv[8]) == "let-go");
    return args.ok() && argc <= 9 && (probing || argc == 9)
               ? client.readers(count, mib, rate, bound, probing)
               : usage();
  }
  if (mode == "busy" && argc > 5) {
    const double seconds = args.number(4);
    const std::uint64_t mib = args.mebibytes(5);
    const unsigned count = argc > 6 ? args.count(6, 0) : 10;
    return args.ok() ? client.busy(seconds, mib, count) : usage();
  }
  if (mode == "steady" && argc > 6) {
    const double seconds = args.number(4);
    const std::uint64_t mib = args.mebibytes(5);
    std::vector<double> rates;
    for (int i = 6; i < argc; ++i) {
      rates.push_back(args.number(i));
    }
    return args.ok() ? client.steady(seconds, mib, rates) : usage();
  }
  if (mode == "rated" && argc > 9) {
    const source_address from = local_address(argv[8]);
    const bool probing = std::string(argv[9]) != "-";
    const source_address probes = probing ? local_address(argv[9]) : std::nullopt;
    if (!from || (probing && !probes)) {
      return usage();
    }
    const double seconds = args.number(4);
    const unsigned count = args.count(5, 0);
    const double rate = args.number(6);
    const double ends = args.number(7, true);
    const unsigned looping = argc > 10 ? args.count(10, 0) : 0;
    return args.ok() ? client.rated(seconds, count, rate, ends, from, probes, probing, looping)
                     : usage();
  }
  if (mode == "beside" && argc > 6) {
    const std::uint64_t mib = args.mebibytes(4);
    const unsigned looping = args.count(5, 0);
    const double bound = args.number(6);
    const double seconds = argc > 7 ? args.number(7, true) : 0;
    return args.ok() ? client.beside(mib, looping, bound, seconds) : usage();
  }
  if (mode == "restart" && argc > 5) {
    const double seconds = args.number(4);
    const unsigned queued = args.count(5, 0);
    return args.ok() ? client.restart(seconds, queued) : usage();
  }
  return usage();
}

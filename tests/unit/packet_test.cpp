// SPDX-License-Identifier: MIT
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "background.hpp"
#include "common/logger.hpp"
#include "connected_pair.hpp"
#include "log_capture.hpp"
#include "log_lines.hpp"
#include "packet.hpp"
#include "peer_address.hpp"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// One call of the callback, copied out, so that a test can look at it from its own thread however
// the packet treats the buffer afterwards. `port` is the client's port as the message's origin
// gave it, not one asked of the socket.
struct delivery {
  std::string text;
  unsigned short port = 0;
};

// A packet on one loopback connection, with its log captured from before it is made. The read
// loop and the reply run in the background while the test thread plays the client.
class packet_on_loopback {
 public:
  // `recording()` runs before `subject` exists but touches no other member yet: it only builds a
  // callback that holds `this`.
  explicit packet_on_loopback(connection_limits limits = {}) : subject(recording(), limits) {}
  // The given callback takes the place of the recorder, so `deliveries()` stays empty on this
  // path, and the packet's own default limits apply.
  explicit packet_on_loopback(receive_callback callback) : subject(std::move(callback)) {}

  // Runs the read loop until the stream ends; what it returned, or nothing at the deadline.
  // `client_side` is what the client does meanwhile.
  template <typename ClientSide>
  std::optional<error_code> read_loop(ClientSide client_side) {
    // The reading starts before the client acts, so the client side may send more than the socket
    // buffers hold without blocking for good.
    background<error_code> reading(
        [this] {
          // Written on the background thread without a lock. A test may read it only after
          // `read_loop` has returned a value, which means that this thread is done with it.
          reader_id = thread_id_text();
          return subject.process(pair.server_side);
        },
        [this] { pair.break_connection(); });
    // Runs on the test thread. A failed ASSERT inside `client_side` leaves only that lambda, so
    // the wait below still takes place. The 10 s start once it returns, and its own pauses do not
    // count against them.
    client_side(*pair.client);
    if (!reading.done_within(scaled(10s))) {
      return std::nullopt;
    }
    return reading.get();
  }

  // Sends the kept message `times` times, then ends the server's sending direction; the client
  // reads everything until then.
  struct reply {
    // One entry per send, in order. It stays empty when the sender missed the deadline, so tests
    // check its size before they index it.
    std::vector<error_code> results;
    loopback_client::reply received;
  };
  // Writing and reading must overlap: a reply larger than the two socket buffers, such as the 16
  // MiB one, would block for ever if one thread first sent and then read.
  reply send_back(int times = 1) {
    background<std::vector<error_code>> sending(
        [this, times] {
          std::vector<error_code> results;
          for (int i = 0; i < times; ++i) {
            results.push_back(subject.send(pair.server_side));
          }
          error_code ignored;
          // This gives the client its end of stream; `send` leaves the connection open, and
          // without the shutdown the client would read on until its deadline. The error goes
          // unused because the client may have closed or reset the connection first, and the
          // results of the sends are what counts.
          pair.server_side.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
          return results;
        },
        [this] { pair.break_connection(); });
    reply result;
    // Must come before the wait below, since the sender may need this reading to get its bytes
    // out.
    result.received = pair.client->read_until_close(scaled(10s));
    if (sending.done_within(scaled(10s))) {
      result.results = sending.get();
    }
    return result;
  }

  // Returns a copy made under the lock, so the caller can walk it while the reader thread adds
  // more.
  std::vector<delivery> deliveries() {
    std::lock_guard<std::mutex> guard(deliveries_mutex_);
    return deliveries_;
  }

  // Parses the whole capture anew on each call. Positions and iterators belong to one returned
  // vector, so take one snapshot when comparing places within it.
  std::vector<log_line> lines() const { return lines_of(capture.text()); }

  // Receives a 4 MiB message and starts sending it back in the background; nothing when the
  // read loop did not end. Small buffers at both ends, so that the reply backs up at once and
  // the write blocks while the client reads nothing.
  std::unique_ptr<background<error_code>> start_backed_up_reply(unsigned seed) {
    // Both buffers are set before any byte flows. With a few KiB at each end against a message of
    // 4 << 20 = 4,194,304 bytes, the write cannot finish unless the client reads.
    pair.client->set_receive_buffer(4096);
    pair.server_side.set_option(boost::asio::socket_base::send_buffer_size(4096));
    const std::string message = random_bytes(4 << 20, seed);
    // Tests whether the loop ended at all, not how: an optional that holds an error code counts as
    // true here.
    if (!read_loop([&](loopback_client& client) {
          ASSERT_TRUE(client.send_all(message));
          client.shutdown_write();
        })) {
      return nullptr;
    }
    // The task holds `this`, so the caller must let go of the returned object before the bench.
    // The tests declare it after the bench, and it is therefore destroyed first.
    return std::make_unique<background<error_code>>(
        [this] { return subject.send(pair.server_side); }, [this] { pair.break_connection(); });
  }

  log_capture capture;  // first: it must outlive the packet's lines
  connected_pair pair;

 private:
  // The callback points back at this object, which must stay where it is; the mutex member already
  // rules out copying and moving it. The explicit length keeps zero bytes in the copied text.
  receive_callback recording() {
    return [this](boost::shared_ptr<const message_buffer> message, message_origin origin) {
      std::lock_guard<std::mutex> guard(deliveries_mutex_);
      deliveries_.push_back(
          {std::string(message->data(), message->size()), origin.client.peer.port});
    };
  }

  std::mutex deliveries_mutex_;  // guards deliveries_: the reader thread adds, the test reads
  std::vector<delivery> deliveries_;

 public:
  // Declared after the log capture, the connection and the recorder's mutex and vector, since
  // members are built in this order and destroyed in reverse: whatever the callback uses exists
  // before the packet and outlives it.
  packet subject;
  std::string reader_id;  // the read loop's thread id; read once the loop has returned
};

// Short enough for tests; the pause of a client that trickles is a third of the idle limit, long
// enough to be a real pause even where the code runs slowly.
const std::chrono::milliseconds idle_limit = scaled(700ms);

// Only the idle and stall limits are shortened; the other limits keep their defaults.
connection_limits short_limits() {
  connection_limits limits;
  limits.read_idle = idle_limit;
  limits.write_stall = scaled(300ms);
  return limits;
}

struct message_case {
  const char* name;
  std::vector<std::string> pieces;  // written one after another, each flushed
  std::chrono::milliseconds pause;  // between two pieces
};

// 1400 bytes in all, with a seed of its own for each piece, so that a lost, doubled or swapped
// piece shows in the comparison.
std::vector<std::string> small_pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 200; ++i) {
    pieces.push_back(random_bytes(7, static_cast<unsigned>(i)));
  }
  return pieces;
}

TEST(packet, delivers_a_whole_stream_as_one_message_and_sends_it_back) {
  // Longer in all than the idle limit, but no pause as long.
  const std::vector<std::string> slow(8, "slow but steady");
  // The raw bytes need their explicit length, as the first one is zero and would end a plain
  // literal at once. The 64 KiB case fills the first buffer exactly, so the end of the stream is
  // met with no room left in it.
  const message_case cases[] = {
      {"three raw bytes", {std::string("\x00\x0a\xff", 3)}, 0ms},
      {"200,000 bytes", {random_bytes(200000, 1)}, 0ms},
      {"exactly the first buffer's 64 KiB", {random_bytes(64 * 1024, 2)}, 0ms},
      {"16 MiB and a byte, in buffers large enough for huge pages",
       {random_bytes(16 * 1024 * 1024 + 1, 3)},
       0ms},
      {"200 pieces of 7 bytes", small_pieces(), 0ms},
      {"pieces that trickle in", slow, idle_limit / 3},
  };
  for (message_case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each case, so that the log, the deliveries and the kept message start out
    // empty.
    packet_on_loopback bench(short_limits());
    // Without this option the kernel may hold small pieces back and join them, and the reader
    // would see fewer, larger arrivals than the case means to send.
    const int no_delay = 1;
    ::setsockopt(bench.pair.client->native(), IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    std::string whole;
    for (auto const& piece : c.pieces) {
      whole += piece;
    }

    const auto result = bench.read_loop([&](loopback_client& client) {
      for (auto const& piece : c.pieces) {
        ASSERT_TRUE(client.send_all(piece));
        // The pause follows the last piece too, before the end of the stream. Before scaling, the
        // trickling case pauses 700 / 3 = 233 ms eight times, 1864 ms in all: well past the 700 ms
        // idle limit, though each gap stays within it.
        std::this_thread::sleep_for(c.pause);
      }
      client.shutdown_write();
    });
    ASSERT_TRUE(result) << "the read loop did not end";
    // The loop ends on the second read, which finds the stream over.
    EXPECT_EQ(*result, packet::nothing_received());
    const auto deliveries = bench.deliveries();
    // An ASSERT, because the lines below index the first delivery.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].text.size(), whole.size());
    // Compared through a bool, so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(same_bytes(deliveries[0].text, whole));
    EXPECT_EQ(deliveries[0].port, bench.pair.client->local_port());

    const auto reply = bench.send_back();
    ASSERT_EQ(reply.results.size(), 1u) << "send did not return";
    // An error code converts to true when it holds an error, so false means that the send
    // succeeded.
    EXPECT_FALSE(reply.results[0]) << reply.results[0].message();
    EXPECT_TRUE(reply.received.closed);
    EXPECT_EQ(reply.received.bytes.size(), whole.size());
    EXPECT_TRUE(same_bytes(reply.received.bytes, whole));
    const std::string sent_line =
        "Packet sent to [127.0.0.1:" + std::to_string(bench.pair.client->local_port()) + "]...";
    EXPECT_TRUE(find_line(bench.lines(), {"send", sent_line})) << bench.capture.text();
  }
}

TEST(packet, an_empty_stream_delivers_nothing) {
  packet_on_loopback bench;
  const unsigned short port = bench.pair.client->local_port();
  const auto result = bench.read_loop([](loopback_client& client) { client.shutdown_write(); });
  ASSERT_TRUE(result) << "the read loop did not end";
  EXPECT_EQ(*result, packet::nothing_received());
  EXPECT_TRUE(bench.deliveries().empty());
  const std::string id = bench.reader_id;
  // The whole log in order, so a line added, dropped or moved in the packet fails here. The text
  // after "recv error: " is the system's text for ENOENT, the message that goes with
  // `nothing_received()`.
  EXPECT_EQ(
      described(bench.lines()),
      (std::vector<std::string>{
          "[ERR] packet: Constructor",
          "[ERR] process: ThreadId : " + id,
          "[INF] process: " + bracketed_peer_text(port),
          "[ERR] recv: ThreadId : " + id,
          "[INF] recv: " + bracketed_peer_text(port),
          "[ERR] recv: FIN Request ",
          "[ERR] process: recv error: " + std::string(std::strerror(ENOENT)),
          "[INF] process: Session ended with client for 127.0.0.1:" + std::to_string(port) + "]...",
      }));
  for (auto const& line : bench.lines()) {
    EXPECT_EQ(line.file, "packet.cpp");
  }
}

TEST(packet, an_empty_callback_is_reported_and_the_message_still_kept) {
  // The braces matter: with parentheses this would declare a function instead of an object.
  // `receive_callback()` is an empty boost::function, which throws when it is called.
  packet_on_loopback bench{receive_callback()};
  const unsigned short port = bench.pair.client->local_port();
  const auto result = bench.read_loop([](loopback_client& client) {
    ASSERT_TRUE(client.send_all("kept"));
    client.shutdown_write();
  });
  ASSERT_TRUE(result) << "the read loop did not end";
  const error_code end_of_file = boost::asio::error::make_error_code(boost::asio::error::eof);
  // Here the loop ends on the first read, whose end of stream is the result, and not on a second
  // one that finds nothing. The log below accordingly has one "recv: ThreadId" line.
  EXPECT_EQ(*result, end_of_file);
  const std::string id = bench.reader_id;
  EXPECT_EQ(
      described(bench.lines()),
      (std::vector<std::string>{
          "[ERR] packet: Constructor",
          "[ERR] process: ThreadId : " + id,
          "[INF] process: " + bracketed_peer_text(port),
          "[ERR] recv: ThreadId : " + id,
          "[INF] recv: " + bracketed_peer_text(port),
          "[ERR] recv: Exception: call to empty boost::function",
          "[ERR] process: recv error: " + end_of_file.message(),
          "[INF] process: Session ended with client for 127.0.0.1:" + std::to_string(port) + "]...",
      }));

  // The message was kept before the callback failed, so a reply still has it.
  const auto reply = bench.send_back();
  EXPECT_EQ(reply.received.bytes, "kept");
}

TEST(packet, send_writes_nothing_without_an_open_socket_and_a_message) {
  struct send_case {
    const char* name;
    bool receive_first;
    bool close_first;
    const char* open_line;
  };
  // Each case lacks one of the two things a send needs: the first has an open socket but no
  // message, the second a message but a closed socket.
  const send_case cases[] = {
      {"before any message", false, false, "Socket is open : 1"},
      {"on a closed socket", true, true, "Socket is open : 0"},
  };
  for (send_case const& c : cases) {
    SCOPED_TRACE(c.name);
    packet_on_loopback bench;
    if (c.receive_first) {
      ASSERT_TRUE(bench.read_loop([](loopback_client& client) {
        ASSERT_TRUE(client.send_all("message"));
        client.shutdown_write();
      }));
    }
    if (c.close_first) {
      bench.pair.server_side.close();
    }
    // The lines so far differ between the cases, so only those written after this point are
    // compared.
    const std::size_t before = bench.lines().size();
    // Called directly on the test thread, as a refused send has nothing to block on. That is also
    // why `thread_id_text()` below gives the id that the log must show.
    const error_code result = bench.subject.send(bench.pair.server_side);
    EXPECT_EQ(result, packet::nothing_to_send());
    const auto lines = bench.lines();
    EXPECT_EQ(
        described({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}),
        (std::vector<std::string>{"[ERR] send: ThreadId : " + thread_id_text(),
                                  std::string("[ERR] send: ") + c.open_line,
                                  "[INF] send: Socket is not open or input buffer is empty "}));
    // In the first case the socket is still open, and the client would wait for an end that nobody
    // sends. Once it is broken, an empty read shows that no byte had been written.
    bench.pair.break_connection();
    const auto received = bench.pair.client->read_until_close(scaled(5s));
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
  }
}

TEST(packet, a_second_send_writes_the_same_bytes_again) {
  packet_on_loopback bench;
  const std::string message = random_bytes(1000, 7);
  ASSERT_TRUE(bench.read_loop([&](loopback_client& client) {
    ASSERT_TRUE(client.send_all(message));
    client.shutdown_write();
  }));
  // Both sends go out before the sending side is shut down, so the client sees one run of 2000
  // bytes. The first send must therefore not use up the kept message.
  const auto reply = bench.send_back(2);
  ASSERT_EQ(reply.results.size(), 2u);
  EXPECT_FALSE(reply.results[0]);
  EXPECT_FALSE(reply.results[1]);
  EXPECT_TRUE(same_bytes(reply.received.bytes, message + message));
}

TEST(packet, a_reset_during_the_reply_fails_the_send) {
  // Default limits on purpose: with the short ones the 300 ms stall limit could fail the write
  // before the reset does, and the check for just any error would still pass.
  packet_on_loopback bench;
  const unsigned short port = bench.pair.client->local_port();
  const auto sending = bench.start_backed_up_reply(3);
  ASSERT_TRUE(sending) << "the read loop did not end";
  // The peer line comes right before the write, which cannot finish while the client reads not.
  ASSERT_TRUE(wait_for_lines([&] { return bench.capture.text(); },
                             {"send", bracketed_peer_text(port)}, 1, scaled(10s)))
      << last_lines(bench.capture.text());
  bench.pair.client->reset();
  ASSERT_TRUE(sending->done_within(scaled(5s))) << "the write did not return after the reset";
  // Any error will do, as a reset may surface as ECONNRESET or EPIPE, depending on when the write
  // meets it.
  EXPECT_TRUE(sending->get());
  const auto lines = bench.lines();
  EXPECT_TRUE(find_line(lines, {"send", "Could not send message! [", true}))
      << bench.capture.text();
  EXPECT_FALSE(find_line(lines, {"send", "Packet sent to [", true}));
}

TEST(packet, a_reply_the_client_does_not_take_fails_after_the_stall_limit) {
  packet_on_loopback bench(short_limits());
  const unsigned short port = bench.pair.client->local_port();
  const auto sending = bench.start_backed_up_reply(4);
  ASSERT_TRUE(sending) << "the read loop did not end";
  ASSERT_TRUE(sending->done_within(scaled(10s))) << "a stalled reply blocked the sender";
  // The exact code matters here: it tells the stall limit apart from a connection that broke.
  EXPECT_EQ(sending->get(), boost::asio::error::make_error_code(boost::asio::error::timed_out));
  const std::string failed = "Could not send message! [127.0.0.1:" + std::to_string(port) + "]";
  EXPECT_TRUE(find_line(bench.lines(), {"send", failed})) << bench.capture.text();
  // After a reply cut short the connection has to end with a reset, or the client could take the
  // part it got for the whole.
  EXPECT_TRUE(bench.subject.ends_with_reset());
}

// The socket reports room only once much of its buffer is free; a client that reads steadily
// but slowly frees it far less often than the stall limit, and must still get everything.
TEST(packet, a_steady_reader_slower_than_the_buffers_drain_gets_every_byte) {
  packet_on_loopback bench(short_limits());
  bench.pair.client->set_receive_buffer(64 * 1024);
  // 2 << 20 is 2,097,152 bytes, a third of which is about 699,000. At 64 KiB every 30 ms that
  // takes some 320 ms to drain, just over the unscaled 300 ms stall limit.
  bench.pair.server_side.set_option(boost::asio::socket_base::send_buffer_size(2 << 20));
  const std::string message = random_bytes(6 << 20, 5);
  ASSERT_TRUE(bench.read_loop([&](loopback_client& client) {
    ASSERT_TRUE(client.send_all(message));
    client.shutdown_write();
  }));
  background<error_code> sending([&] { return bench.subject.send(bench.pair.server_side); },
                                 [&] { bench.pair.break_connection(); });
  // 64 KiB every 30 ms, about 2 MB/s: a third of the send buffer takes longer than the limit.
  std::string received;
  std::vector<char> chunk(64 * 1024);
  // Counts bytes instead of waiting for the end of the stream: nobody shuts down the sending side
  // here, so no end would come.
  while (received.size() < message.size()) {
    const long count = bench.pair.client->read_some(chunk.data(), chunk.size(), scaled(10s));
    ASSERT_GT(count, 0) << received.size() << " bytes before the reply broke off";
    received.append(chunk.data(), static_cast<std::size_t>(count));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(sending.done_within(scaled(10s)));
  EXPECT_FALSE(sending.get()) << sending.get().message();
  EXPECT_TRUE(same_bytes(received, message));
  EXPECT_FALSE(bench.subject.ends_with_reset());
}

// Only an orderly end of the stream completes a message. A reset and a silence both end the loop
// with an error, and the bytes read until then must not reach the callback.
TEST(packet, a_message_that_does_not_end_is_not_delivered) {
  struct broken_case {
    const char* name;
    std::string sent;   // before the client stops
    bool reset;         // then resets, or else goes quiet
    error_code result;  // of the read loop
    bool idle_line;     // whether the idle limit is logged
  };
  const error_code reset = error_code(ECONNRESET, boost::system::system_category());
  const error_code timed_out = boost::asio::error::make_error_code(boost::asio::error::timed_out);
  const broken_case cases[] = {
      {"half a message, then a reset", random_bytes(1000, 9), true, reset, false},
      {"half a message, then nothing", random_bytes(1000, 9), false, timed_out, true},
      {"nothing at all", "", false, timed_out, true},
  };
  for (broken_case const& c : cases) {
    SCOPED_TRACE(c.name);
    packet_on_loopback bench(short_limits());
    const unsigned short port = bench.pair.client->local_port();
    const auto result = bench.read_loop([&](loopback_client& client) {
      ASSERT_TRUE(client.send_all(c.sent));
      // Without the reset the client keeps its connection open and sends no end of stream, so only
      // the idle limit can finish the read.
      if (c.reset) {
        client.reset();
      }
    });
    ASSERT_TRUE(result) << "the read loop did not end";
    EXPECT_EQ(*result, c.result) << result->message();
    EXPECT_TRUE(bench.deliveries().empty());
    const auto lines = bench.lines();
    EXPECT_TRUE(find_line(lines, {"process", "recv error: " + c.result.message()}))
        << bench.capture.text();
    // Built from the scaled limit, so the expected text follows the machine's time factor.
    const std::string idle = "Client sent nothing for " + std::to_string(idle_limit.count()) +
                             " ms, closing without reply! [127.0.0.1:" + std::to_string(port) + "]";
    // Checks both ways: the line must be there when the limit ended the read, and must be missing
    // after a reset.
    EXPECT_EQ(find_line(lines, {"recv", idle}).has_value(), c.idle_line) << bench.capture.text();
    EXPECT_FALSE(find_line(lines, {"recv", "FIN Request "}));
  }
}

TEST(peer_address, names_the_client_of_a_connected_socket) {
  connected_pair pair;
  EXPECT_EQ(get_peer_ip(pair.server_side), "127.0.0.1");
  EXPECT_EQ(get_peer_port(pair.server_side), pair.client->local_port());
  const peer_identity both = get_peer(pair.server_side);
  EXPECT_EQ(both.ip, "127.0.0.1");
  EXPECT_EQ(both.port, pair.client->local_port());
}

TEST(peer_address, gives_the_placeholders_when_there_is_no_peer) {
  struct no_peer_case {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to; hence the pair and
    // the socket come in as arguments.
    void (*prepare)(connected_pair&, boost::asio::ip::tcp::socket&);
  };
  const no_peer_case cases[] = {
      {"never opened", [](connected_pair&, boost::asio::ip::tcp::socket&) {}},
      {"open, never connected",
       [](connected_pair&, boost::asio::ip::tcp::socket& socket) {
         socket.open(boost::asio::ip::tcp::v4());
       }},
      {"closed after a connection",
       [](connected_pair& pair, boost::asio::ip::tcp::socket& socket) {
         // Takes over the connected socket, so that this one has had a peer before it is closed,
         // unlike the never opened one.
         socket = std::move(pair.server_side);
         socket.close();
       }},
  };
  for (no_peer_case const& c : cases) {
    SCOPED_TRACE(c.name);
    connected_pair pair;
    // Shares the listener's context and is declared after the pair, so it is destroyed before the
    // context it depends on.
    boost::asio::ip::tcp::socket socket(pair.listener.context());
    c.prepare(pair, socket);
    EXPECT_EQ(get_peer_ip(socket), unknown_peer_ip);
    EXPECT_EQ(get_peer_port(socket), unknown_peer_port);
    // The combined call must agree with the two single ones, in the placeholders as well.
    const peer_identity both = get_peer(socket);
    EXPECT_EQ(both.ip, unknown_peer_ip);
    EXPECT_EQ(both.port, unknown_peer_port);
  }
}

}  // namespace

// SPDX-License-Identifier: MIT
#include "packet.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ratio>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "common/logger.hpp"
#include "peer_address.hpp"

using boost::asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The " [ip : port]" line of recv, process and send; a macro so that it names its caller.
#define LOG_PEER(socket)                                            \
  do {                                                              \
    peer_identity const& peer_ = client(socket);                    \
    LOG_LINE(info, " [" << peer_.ip << " : " << peer_.port << "]"); \
  } while (false)

namespace {

// How often a writer waiting for its client asks whether to give up.
constexpr milliseconds abandon_check_period(100);

error_code last_error() {
  return error_code(errno, boost::system::system_category());
}

// Waits until the socket has bytes, its end of stream or an error, or until `deadline`:
// whether it has.
bool readable_by(int fd, steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    const int wait = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 3'600'000));
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, wait);
    if (ready > 0) {
      return true;
    }
    if (ready == 0 && left.count() <= wait) {
      return false;
    }
    if (ready < 0 && errno != EINTR) {
      return true;  // the read that follows reports the error
    }
  }
}

// One read that does not wait: what it brought, 0 at the end of stream, -1 when it failed or
// had nothing yet.
ssize_t receive(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t count = ::recv(fd, into, size, MSG_DONTWAIT);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

// "60 s", or "300 ms" for a limit that is no whole number of seconds.
std::string duration_text(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// Seconds with one decimal: "20.4".
std::string seconds_text(steady_clock::duration duration) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::duration<long long, std::deci>>(duration).count();
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The bytes of a reply the client has taken: those the socket accepted, less those its send
// queue still holds unacknowledged.
std::size_t taken_by_client(int fd, std::size_t accepted) {
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    return 0;
  }
  return accepted - std::min(accepted, static_cast<std::size_t>(unacknowledged));
}

}  // namespace

// Why a read of a message ended.
enum class packet::read_end {
  end_of_stream,
  idle,         // no byte for the idle limit
  too_slow,     // below the minimum data rate
  over_budget,  // its memory would cross the budget
  no_memory,    // the system had none for it
  abandoned,    // its session asked to stop
  failed,       // the socket failed; see the code
};

struct packet::read_result {
  read_end end;
  error_code code;  // for `failed`
};

// Where a message stands against its time limits while it is read.
class packet::read_clock {
 public:
  // `first_byte`: when the first bytes came, if they came before the first read.
  read_clock(connection_limits const& limits, steady_clock::time_point idle_from,
             std::optional<steady_clock::time_point> first_byte)
      : limits_(limits), idle_deadline_(idle_from + limits.read_idle), first_byte_(first_byte) {}

  // A read brought bytes, `size` in all so far.
  void bytes_came(steady_clock::time_point now, std::size_t size) {
    if (!first_byte_) {
      first_byte_ = now;
    }
    size_ = size;
    arrived_ = std::max(arrived_, size);
    idle_deadline_ = now + limits_.read_idle;
  }

  // Bytes that have come and wait to be read count as sent.
  void unread_seen(std::size_t unread) { arrived_ = std::max(arrived_, size_ + unread); }

  // The client has ended its message: all of it is there, and is read however long it took.
  void stream_ended() { ended_ = true; }

  // The first limit that ends the message, and when.
  read_end next_limit() const {
    return size_ != 0 && !ended_ && rate_deadline() < idle_deadline_ ? read_end::too_slow
                                                                     : read_end::idle;
  }
  steady_clock::time_point deadline() const {
    return next_limit() == read_end::too_slow ? rate_deadline() : idle_deadline_;
  }

  // Asked once bytes have come, which sets the first byte's time.
  steady_clock::duration since_first_byte(steady_clock::time_point now) const {
    return now - first_byte_.value();
  }

 private:
  // Asked once bytes have come, like `since_first_byte`.
  steady_clock::time_point rate_deadline() const {
    return first_byte_.value() + limits_.time_allowed(arrived_);
  }

  connection_limits const& limits_;
  steady_clock::time_point idle_deadline_;
  std::optional<steady_clock::time_point> first_byte_;
  std::size_t size_ = 0;     // read so far
  std::size_t arrived_ = 0;  // read, or seen waiting to be read
  bool ended_ = false;
};

// Whether a message has reached the limit `clock` gave it by `now`. Before a client is let go for
// its rate, the bytes waiting in the kernel count as sent, and a message whose stream has ended
// is read to its end.
bool packet::limit_reached(int fd, read_clock& clock, steady_clock::time_point now) {
  if (now < clock.deadline()) {
    return false;
  }
  if (clock.next_limit() == read_end::too_slow) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
      clock.unread_seen(static_cast<std::size_t>(unread));
    }
    pollfd end{fd, POLLRDHUP, 0};
    if (::poll(&end, 1, 0) > 0) {
      clock.stream_ended();
    }
  }
  return now >= clock.deadline();
}

// Reads up to the end of stream into `message`, within the limits `clock` keeps. A full buffer
// grows only once more bytes have come, into a bounce buffer, so that a message that exactly
// fills its room needs no more; the first bytes come there too, so that a stream that ends at
// once maps no memory. A stop shuts the socket's receiving side, but a client that keeps
// sending keeps a read going, so `abandoned` is asked after every read that brought bytes. It
// reads first and waits only when nothing is there: most clients have sent their bytes by the
// time their session starts. A client whose bytes are always there when asked for still meets
// the minimum rate, which is checked after every read.
packet::read_result packet::read_message(int fd, message_buffer& message, read_clock& clock,
                                         boost::function<bool()> const& abandoned) {
  char bounce[16 * 1024];
  for (;;) {
    const bool full = message.free_size() == 0;
    const ssize_t count = full ? receive(fd, bounce, sizeof bounce)
                               : receive(fd, message.free_space(), message.free_size());
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!readable_by(fd, clock.deadline()) && limit_reached(fd, clock, steady_clock::now())) {
        return {clock.next_limit(), {}};
      }
      continue;
    }
    if (count < 0) {
      return {read_end::failed, last_error()};
    }
    if (count == 0) {
      return {read_end::end_of_stream, {}};
    }
    const auto size = static_cast<std::size_t>(count);
    if (full) {
      const message_buffer::room room = message.make_room(size);
      if (room != message_buffer::room::made) {
        return {
            room == message_buffer::room::over_budget ? read_end::over_budget : read_end::no_memory,
            {}};
      }
      std::memcpy(message.free_space(), bounce, size);
    }
    message.commit(size);
    const steady_clock::time_point now = steady_clock::now();
    clock.bytes_came(now, message.size());
    if (abandoned && abandoned()) {
      return {read_end::abandoned, {}};
    }
    if (limit_reached(fd, clock, now)) {
      return {clock.next_limit(), {}};
    }
  }
}

packet::packet(receive_callback callback, connection_limits limits, memory_budget& budget) noexcept
    : receive_callback_(std::move(callback)), limits_(limits), budget_(budget) {
  LOG_LINE(error, "Constructor");
}

packet::~packet() noexcept {
  LOG_LINE(error, "Destructor");
}

error_code packet::nothing_received() noexcept {
  return error_code(ENOENT, boost::system::system_category());
}

error_code packet::nothing_to_send() noexcept {
  return error_code(ENOENT, boost::system::system_category());
}

void packet::set_client(client_key client, steady_clock::time_point accepted_at) {
  connection_ = client.connection;
  client_ = std::move(client.peer);
  accepted_at_ = accepted_at;
}

peer_identity const& packet::client(tcp::socket const& socket) {
  if (!client_) {
    client_ = get_peer(socket);
  }
  return *client_;
}

bool packet::reply_under_way() const noexcept {
  return reply_ == reply_state::under_way;
}

bool packet::ends_with_reset() const noexcept {
  return reply_ != reply_state::idle;
}

error_code packet::recv(tcp::socket& socket, boost::function<bool()> const& abandoned) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  error_code code = boost::asio::error::fault;
  try {
    const boost::shared_ptr<message_buffer> message = boost::make_shared<message_buffer>(budget_);
    // Only the first message of a connection waits from its accept; a later one, from now.
    read_clock clock(limits_, std::min(accepted_at_, steady_clock::now()), first_byte_at_);
    accepted_at_ = steady_clock::time_point::max();
    first_byte_at_.reset();
    const read_result read = read_message(socket.native_handle(), *message, clock, abandoned);
    if (read.end == read_end::end_of_stream && !message->empty()) {
      code = boost::asio::error::eof;
      input_buffer_ = message;
      message_origin origin;
      origin.client.connection = connection_;
      origin.client.peer = client(socket);
      receive_callback_(message, std::move(origin));
      return error_code();
    }
    std::string why;
    code = message_ended_early(socket, read, *message, clock, why);
    if (!why.empty()) {
      LOG_LINE(error, why);
    }
    return code;
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return code;
  }
}

error_code packet::message_ended_early(tcp::socket& socket, read_result const& read,
                                       message_buffer const& message, read_clock const& clock,
                                       std::string& why) {
  peer_identity const& peer = client(socket);
  const std::string client_text = "! [" + peer.ip + ":" + std::to_string(peer.port) + "]";
  switch (read.end) {
    case read_end::end_of_stream:
      why = "FIN Request ";
      return nothing_received();
    case read_end::over_budget:
    case read_end::no_memory:
      // Its memory goes back as recv returns, and the client learns of it by a reset.
      reply_ = reply_state::reset_owed;
      why = (read.end == read_end::no_memory ? "No memory for the message after "
                                             : "Message over the memory budget after ") +
            std::to_string(message.size()) + " bytes, connection reset" + client_text;
      return read.end == read_end::no_memory ? boost::asio::error::no_memory
                                             : make_error_code(boost::system::errc::message_size);
    case read_end::idle:
      reply_ = reply_state::reset_owed;
      why = "Client sent nothing for " + duration_text(limits_.read_idle) +
            ", closing without reply" + client_text;
      return boost::asio::error::timed_out;
    case read_end::too_slow:
      reply_ = reply_state::reset_owed;
      why = "Client sent too slowly (" + std::to_string(message.size()) + " bytes in " +
            seconds_text(clock.since_first_byte(steady_clock::now())) +
            " s), closing without reply" + client_text;
      return boost::asio::error::timed_out;
    case read_end::abandoned:
      return boost::asio::error::operation_aborted;
    case read_end::failed:
      break;
  }
  // Part of a message is not a message: answering it would echo something else.
  return read.code;
}

error_code packet::process(tcp::socket& socket, boost::function<bool()> const& abandoned) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  error_code result;
  for (;;) {
    result = recv(socket, abandoned);
    if (result) {
      try {
        LOG_LINE(error, "recv error: " << result.message());
      } catch (std::exception const& e) {
        LOG_LINE(error, "Exception: " << e.what());
      }
      break;
    }
    // A read that delivered ended at the end of stream, so the next one finds no byte and
    // ends the loop (with "FIN Request "); the socket stays open meanwhile.
    if (!socket.is_open()) {
      break;
    }
  }

  // No opening bracket: the line has always read so, and log readers match it.
  peer_identity const& peer = client(socket);
  LOG_LINE(info, "Session ended with client for " << peer.ip << ":" << peer.port << "]...");
  return result;
}

error_code packet::send(tcp::socket& socket, send_mode mode,
                        boost::function<bool()> const& abandoned) noexcept {
  const bool beginning = reply_ != reply_state::under_way;
  if (beginning) {
    const std::string thread_id = thread_id_text();
    LOG_LINE(error, "ThreadId : " << thread_id);
    const bool open = socket.is_open();
    LOG_LINE(error, "Socket is open : " << open);
    if (!open || !input_buffer_ || input_buffer_->empty()) {
      LOG_LINE(info, "Socket is not open or input buffer is empty ");
      return nothing_to_send();
    }
    reply_ = reply_state::under_way;
    sent_ = 0;
    reply_began_ = steady_clock::now();
  }

  error_code code;
  try {
    if (beginning) {
      LOG_PEER(socket);
    }
    std::string why;
    code = write_reply(socket.native_handle(), mode, abandoned, why);
    if (code == boost::asio::error::would_block) {
      return code;
    }
    if (code) {
      reply_ = reply_state::reset_owed;
      peer_identity const& peer = client(socket);
      if (!why.empty()) {
        LOG_LINE(error, why << "! [" << peer.ip << ":" << peer.port << "]");
      }
      LOG_LINE(error, "Could not send message! [" << peer.ip << ":" << peer.port << "]");
      return code;
    }
  } catch (std::exception const& e) {
    // Whatever was written of the reply may be part of it only: the reply fails, and the
    // connection ends with a reset.
    reply_ = reply_state::reset_owed;
    LOG_LINE(error, "Exception: " << e.what());
    peer_identity const& peer = client(socket);
    LOG_LINE(error, "Could not send message! [" << peer.ip << ":" << peer.port << "]");
    return boost::asio::error::fault;
  }
  reply_ = reply_state::idle;
  peer_identity const& peer = client(socket);
  LOG_LINE(info, "Packet sent to [" << peer.ip << ":" << peer.port << "]...");
  return code;
}

error_code packet::write_reply(int fd, send_mode mode, boost::function<bool()> const& abandoned,
                               std::string& why) {
  const char* const data = input_buffer_->data();
  const std::size_t size = input_buffer_->size();
  // The stall limit counts from the last byte the client took, not from the last time the
  // socket had room: Linux reports room only once much of its buffer is free, which a slow
  // but steady reader may take far longer than the limit to bring about.
  std::size_t taken = taken_by_client(fd, sent_);
  steady_clock::time_point last_taken = steady_clock::now();
  while (sent_ < size) {
    const ssize_t count = ::send(fd, data + sent_, size - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      sent_ += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return last_error();
    }
    if (mode == send_mode::at_once) {
      return boost::asio::error::would_block;
    }
    const steady_clock::time_point now = steady_clock::now();
    const std::size_t taken_now = taken_by_client(fd, sent_);
    if (taken_now > taken) {
      taken = taken_now;
      last_taken = now;
    }
    const auto left = limits_.write_stall - (now - last_taken);
    if (left <= milliseconds(0)) {
      return boost::asio::error::timed_out;
    }
    // A reader that takes bytes now and then, but below the minimum rate, would hold its worker
    // for hours: the reply has a minimum rate like the message, from where it began.
    if (now - reply_began_ > limits_.time_allowed(taken_now)) {
      why = "Client read too slowly (" + std::to_string(taken_now) + " bytes in " +
            seconds_text(now - reply_began_) + " s), reply cut short";
      return boost::asio::error::timed_out;
    }
    if (abandoned && abandoned()) {
      return boost::asio::error::operation_aborted;
    }
    const auto wait = std::min(std::chrono::ceil<milliseconds>(left), abandon_check_period);
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return last_error();
    }
  }
  return error_code();
}

// SPDX-License-Identifier: MIT
#include "packet.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <exception>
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

// "60 s", or "300 ms" for a limit that is no whole number of seconds.
std::string duration_text(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// One read from the socket; what it brought, 0 at the end of stream, -1 when it failed.
ssize_t receive(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t count = ::recv(fd, into, size, 0);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

// What a buffer that could not grow says of it.
error_code refusal(message_buffer::room room) {
  return room == message_buffer::room::over_budget
             ? make_error_code(boost::system::errc::message_size)
             : boost::asio::error::no_memory;
}

// Reads up to the end of stream into `message`: `eof` then, otherwise what ended the read. The
// first byte comes into a local, so that a stream that ends at once maps no memory. A stop shuts
// the socket's receiving side, but a client that keeps sending keeps a read going, so
// `abandoned` is asked after every read that brought bytes.
error_code read_message(int fd, message_buffer& message, boost::function<bool()> const& abandoned) {
  char first = 0;
  for (;;) {
    const bool waiting_for_first = message.capacity() == 0;
    if (!waiting_for_first && message.free_size() == 0) {
      const message_buffer::room room = message.make_room(1);
      if (room != message_buffer::room::made) {
        return refusal(room);
      }
    }
    char* into = waiting_for_first ? &first : message.free_space();
    const ssize_t count = receive(fd, into, waiting_for_first ? 1 : message.free_size());
    if (count < 0) {
      return last_error();
    }
    if (count == 0) {
      return boost::asio::error::eof;
    }
    if (waiting_for_first) {
      const message_buffer::room room = message.make_room(1);
      if (room != message_buffer::room::made) {
        return refusal(room);
      }
      *message.free_space() = first;
    }
    message.commit(static_cast<std::size_t>(count));
    if (abandoned && abandoned()) {
      return boost::asio::error::operation_aborted;
    }
  }
}

// The receive timeout (the idle limit) expiring shows as a read that would block.
bool idle_limit_reached(error_code const& code) {
  return code == boost::asio::error::would_block || code == boost::asio::error::try_again;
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

void packet::set_client(peer_identity client) {
  client_ = std::move(client);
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
  return reply_ != reply_state::idle || message_given_up_;
}

error_code packet::recv(tcp::socket& socket, boost::function<bool()> const& abandoned) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  error_code code;
  try {
    const boost::shared_ptr<message_buffer> message = boost::make_shared<message_buffer>(budget_);
    code = read_message(socket.native_handle(), *message, abandoned);
    if (code == boost::system::errc::message_size || code == boost::asio::error::no_memory) {
      // Its memory goes back as this returns, and the client learns of it by a reset.
      message_given_up_ = true;
      peer_identity const& peer = client(socket);
      LOG_LINE(error,
               (code == boost::asio::error::no_memory ? "No memory for the message after "
                                                      : "Message over the memory budget after ")
                   << message->size() << " bytes, connection reset! [" << peer.ip << ":"
                   << peer.port << "]");
      return code;
    }
    if (idle_limit_reached(code)) {
      peer_identity const& peer = client(socket);
      LOG_LINE(error, "Client sent nothing for " << duration_text(limits_.read_idle)
                                                 << ", closing without reply! [" << peer.ip << ":"
                                                 << peer.port << "]");
      return boost::asio::error::timed_out;
    }
    if (message->empty()) {
      LOG_LINE(error, "FIN Request ");
      return nothing_received();
    }
    if (code != boost::asio::error::eof) {
      // Part of a message is not a message: answering it would echo something else.
      return code;
    }
    input_buffer_ = message;
    receive_callback_(message, client(socket).port);
    return error_code();
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return code;
  }
}

error_code packet::process(tcp::socket& socket, boost::function<bool()> const& abandoned) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  // Every read waits at most the idle limit for its next byte.
  const auto idle_ms = limits_.read_idle.count();
  const timeval idle{static_cast<time_t>(idle_ms / 1000),
                     static_cast<suseconds_t>(idle_ms % 1000 * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);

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
  }

  error_code code;
  try {
    if (beginning) {
      LOG_PEER(socket);
    }
    code = write_reply(socket.native_handle(), mode, abandoned);
    if (code == boost::asio::error::would_block) {
      return code;
    }
    if (code) {
      reply_ = reply_state::failed;
      peer_identity const& peer = client(socket);
      LOG_LINE(error, "Could not send message! [" << peer.ip << ":" << peer.port << "]");
      return code;
    }
  } catch (std::exception const& e) {
    // Whatever was written of the reply may be part of it only: the reply fails, and the
    // connection ends with a reset.
    reply_ = reply_state::failed;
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

error_code packet::write_reply(int fd, send_mode mode, boost::function<bool()> const& abandoned) {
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

#include "packet.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "common/logger.hpp"
#include "peer_address.hpp"

using boost::asio::ip::tcp;
using boost::system::error_code;

// The " [ip : port]" line of recv, process and send; a macro so that it names its caller.
#define LOG_PEER(socket)                                            \
  do {                                                              \
    const peer_identity peer_ = get_peer(socket);                   \
    LOG_LINE(info, " [" << peer_.ip << " : " << peer_.port << "]"); \
  } while (false)

namespace {

error_code last_error() {
  return error_code(errno, boost::system::system_category());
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

// Reads up to the end of stream into `message`; what ended the read otherwise. The first byte
// comes into a local, so that a stream that ends at once maps no memory.
error_code read_message(int fd, message_buffer& message) {
  char first = 0;
  for (;;) {
    const bool waiting_for_first = message.capacity() == 0;
    if (!waiting_for_first && message.free_size() == 0 && !message.make_room(1)) {
      return boost::asio::error::no_memory;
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
      if (!message.make_room(1)) {
        return boost::asio::error::no_memory;
      }
      *message.free_space() = first;
    }
    message.commit(static_cast<std::size_t>(count));
  }
}

}  // namespace

packet::packet(receive_callback callback, std::chrono::milliseconds write_stall_limit) noexcept
    : receive_callback_(std::move(callback)), write_stall_limit_(write_stall_limit) {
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

error_code packet::recv(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  error_code code;
  try {
    const boost::shared_ptr<message_buffer> message = boost::make_shared<message_buffer>();
    code = read_message(socket.native_handle(), *message);
    if (message->empty()) {
      LOG_LINE(error, "FIN Request ");
      return nothing_received();
    }
    if (code == boost::asio::error::no_memory) {
      // Part of a message is not a message: answering it would echo something else.
      return code;
    }
    input_buffer_ = message;
    receive_callback_(message, get_peer_port(socket));
    return error_code();
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return code;
  }
}

error_code packet::process(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  error_code result;
  for (;;) {
    result = recv(socket);
    if (result) {
      try {
        LOG_LINE(error, "recv error: " << result.message());
      } catch (std::exception const& e) {
        LOG_LINE(error, "Exception: " << e.what());
      }
      break;
    }
    if (!socket.is_open()) {
      break;
    }
  }

  const peer_identity peer = get_peer(socket);
  LOG_LINE(info, "Session ended with client for " << peer.ip << ":" << peer.port << "]...");
  return result;
}

error_code packet::send(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  const bool open = socket.is_open();
  LOG_LINE(error, "Socket is open : " << open);
  if (!open || !input_buffer_ || input_buffer_->empty()) {
    LOG_LINE(info, "Socket is not open or input buffer is empty ");
    return nothing_to_send();
  }

  error_code code;
  try {
    LOG_PEER(socket);
    code = write_all(socket);
    if (code) {
      const peer_identity peer = get_peer(socket);
      LOG_LINE(error, "Could not send message! [" << peer.ip << ":" << peer.port << "]");
      return code;
    }
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
  }
  const peer_identity peer = get_peer(socket);
  LOG_LINE(info, "Packet sent to [" << peer.ip << ":" << peer.port << "]...");
  return code;
}

error_code packet::write_all(tcp::socket& socket) const {
  // Non-blocking sends with a bounded wait between them: a blocking write would wait for ever
  // on a client that has stopped reading.
  const int fd = socket.native_handle();
  const int stall_ms = static_cast<int>(write_stall_limit_.count());
  const char* const data = input_buffer_->data();
  const std::size_t size = input_buffer_->size();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t sent = ::send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return last_error();
    }
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, stall_ms);
    if (ready == 0) {
      return boost::asio::error::timed_out;
    }
    if (ready < 0 && errno != EINTR) {
      return last_error();
    }
  }
  return error_code();
}

#include "packet.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "common/logger.hpp"
#include "peer_address.hpp"

using boost::asio::ip::tcp;

// The " [ip : port]" line of recv, process and send; a macro so that it names its caller.
#define LOG_PEER(socket)                                            \
  do {                                                              \
    const peer_identity peer_ = get_peer(socket);                   \
    LOG_LINE(info, " [" << peer_.ip << " : " << peer_.port << "]"); \
  } while (false)

packet::packet(receive_callback callback, std::chrono::milliseconds write_stall_limit) noexcept
    : receive_callback_(std::move(callback)), write_stall_limit_(write_stall_limit) {
  LOG_LINE(error, "Constructor");
}

packet::~packet() noexcept {
  LOG_LINE(error, "Destructor");
}

namespace {

// How far one read may reach beyond the bytes already in: a buffer is filled, and so faulted
// in, only about as far as the message reaches.
constexpr std::size_t largest_read = 1024 * 1024;
constexpr std::size_t first_capacity = 64 * 1024;
constexpr std::size_t huge_page_threshold = 8 * 1024 * 1024;

// Asks for huge pages for a large buffer before it is filled: faulting hundreds of MiB in 4 KiB
// at a time takes longer than moving the bytes. A kernel without them just says no.
void prefer_huge_pages(char* data, std::size_t size) noexcept {
  if (size < huge_page_threshold) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// Moves the text into a buffer of `capacity` bytes that is given huge pages before it is filled.
void grow(std::string& text, std::size_t capacity) {
  std::string larger;
  larger.reserve(capacity);
  prefer_huge_pages(larger.data(), larger.capacity());
  larger.append(text);
  text.swap(larger);
}

// Copies the text into the buffer, which, when it has to grow, gets huge pages first.
void copy_into(std::vector<char>& buffer, std::string const& text) {
  if (text.size() > buffer.capacity()) {
    std::vector<char> larger;
    larger.reserve(text.size());
    prefer_huge_pages(larger.data(), larger.capacity());
    buffer.swap(larger);
  }
  buffer.assign(text.begin(), text.end());
}

// Reads up to the end of stream or the first failing read, which `code` then holds. A full
// buffer grows only once a byte beyond it has come, so a message that fills it exactly is not
// copied into a larger one for nothing.
std::string read_to_end(tcp::socket& socket, boost::system::error_code& code) {
  std::string text;
  for (;;) {
    const std::size_t size = text.size();
    if (size == text.capacity()) {
      char next = 0;
      socket.read_some(boost::asio::buffer(&next, 1), code);
      if (code) {
        return text;
      }
      grow(text, std::max(2 * size, first_capacity));
      text.push_back(next);
      continue;
    }
    const std::size_t room = std::min(text.capacity() - size, largest_read);
    text.resize(size + room);
    const std::size_t count = socket.read_some(boost::asio::buffer(&text[size], room), code);
    text.resize(size + count);
    if (code) {
      return text;
    }
  }
}

}  // namespace

boost::system::error_code packet::nothing_read() noexcept {
  return boost::system::error_code(2, boost::system::system_category());
}

boost::system::error_code packet::recv(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  boost::system::error_code code;
  try {
    std::string text = read_to_end(socket, code);
    if (text.empty()) {
      LOG_LINE(error, "FIN Request ");
      return nothing_read();
    }
    copy_into(input_buffer_, text);
    receive_callback_(std::move(text), get_peer_port(socket));
    return boost::system::error_code();
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return code;
  }
}

boost::system::error_code packet::process(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  LOG_PEER(socket);

  boost::system::error_code result;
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

boost::system::error_code packet::send(tcp::socket& socket) noexcept {
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  const bool open = socket.is_open();
  LOG_LINE(error, "Socket is open : " << open);
  if (!open || input_buffer_.empty()) {
    LOG_LINE(info, "Socket is not open or input buffer is empty ");
    return nothing_read();
  }

  boost::system::error_code code;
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

boost::system::error_code packet::write_all(tcp::socket& socket) const {
  // Non-blocking sends with a bounded wait between them: a blocking write would wait for ever
  // on a client that has stopped reading.
  const int fd = socket.native_handle();
  const int stall_ms = static_cast<int>(write_stall_limit_.count());
  std::size_t written = 0;
  while (written < input_buffer_.size()) {
    const ssize_t sent = ::send(fd, input_buffer_.data() + written, input_buffer_.size() - written,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
    pollfd writable{fd, POLLOUT, 0};
    const int ready = ::poll(&writable, 1, stall_ms);
    if (ready == 0) {
      return boost::asio::error::timed_out;
    }
    if (ready < 0 && errno != EINTR) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
  }
  return boost::system::error_code();
}

#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/message_buffer.hpp"

/// Takes a delivered message: its bytes, shared and no longer changed, and the client port.
typedef boost::function<void(boost::shared_ptr<const message_buffer>, unsigned short)>
    receive_callback;

/// How long a reply may make no progress before its write fails: a client that stops reading
/// must not hold the one thread that writes every reply.
constexpr std::chrono::milliseconds default_write_stall_limit = std::chrono::seconds(10);

/// Reads a client's message from a connection, keeps it, hands it on, and writes it back on
/// request. Holds no socket: every operation is given its session's. Owned by its session;
/// `process` runs on the session's worker thread and `send` on the processing thread, and the
/// session keeps the two from running at the same time.
class packet {
 public:
  /// A packet that hands each message to `callback` (which may be empty), and gives up a reply
  /// that makes no progress for `write_stall_limit`.
  explicit packet(receive_callback callback,
                  std::chrono::milliseconds write_stall_limit = default_write_stall_limit) noexcept;
  ~packet() noexcept;

  packet(packet const&) = delete;
  packet& operator=(packet const&) = delete;

  /// Reads everything up to the client's end of stream, keeps it and hands it on. Fails with
  /// `nothing_received()` when no byte came.
  boost::system::error_code recv(boost::asio::ip::tcp::socket& socket) noexcept;

  /// The read loop of a connection: reads until the stream has ended or a read failed, and
  /// returns the result of the last read.
  boost::system::error_code process(boost::asio::ip::tcp::socket& socket) noexcept;

  /// Writes the last message back in full. Fails with `nothing_to_send()` when the socket is
  /// closed or no message has come yet, with `timed_out` when the client takes nothing for the
  /// stall limit, otherwise with the write's error.
  boost::system::error_code send(boost::asio::ip::tcp::socket& socket) noexcept;

  /// What a read that brought no byte returns.
  static boost::system::error_code nothing_received() noexcept;

  /// What a send returns when there is no message or no open socket.
  static boost::system::error_code nothing_to_send() noexcept;

 private:
  boost::system::error_code write_all(boost::asio::ip::tcp::socket& socket) const;

  // The last message received; shared with its queued record, never changed once read.
  boost::shared_ptr<const message_buffer> input_buffer_;
  receive_callback receive_callback_;
  std::chrono::milliseconds write_stall_limit_;
};

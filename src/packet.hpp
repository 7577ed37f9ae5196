// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/client_key.hpp"
#include "common/memory_budget.hpp"
#include "common/message_buffer.hpp"
#include "common/message_origin.hpp"
#include "common/settings.hpp"

/// Takes a whole message on its way from a packet, through its session, to the server's queue:
/// its bytes, shared and no longer changed, and where it came from. The packet names the
/// connection; the session adds its token.
typedef boost::function<void(boost::shared_ptr<const message_buffer>, message_origin)>
    receive_callback;

/// What a connection may cost the server before it gives the client up; `settings` says what
/// each limit is for.
struct connection_limits {
  std::chrono::milliseconds read_idle = settings::read_idle;
  std::chrono::milliseconds message_time = settings::message_time;
  std::size_t min_data_rate = settings::min_data_rate;
  std::chrono::milliseconds write_stall = settings::write_stall;

  /// How long `bytes` may take at the minimum rate, grace included: a second more for every
  /// `min_data_rate` bytes, without the overflow of bytes * 1000.
  std::chrono::milliseconds time_allowed(std::size_t bytes) const {
    const std::size_t rate = min_data_rate != 0 ? min_data_rate : 1;
    return message_time + std::chrono::seconds(bytes / rate) +
           std::chrono::milliseconds(bytes % rate * 1000 / rate);
  }
};

/// How far one `send` call goes.
enum class send_mode {
  at_once,    ///< only what the socket takes without waiting; `would_block` when some is left
  to_the_end  ///< the rest too, waiting for the client within the stall limit
};

/// Reads a client's message from a connection, keeps it, hands it on, and writes it back on
/// request. Holds no socket: every operation is given its session's. Owned by its session;
/// `process` runs on the session's worker thread, `send` on the processing thread and then,
/// for what the socket did not take at once, on the worker thread again; the session keeps
/// any two of them from running at the same time.
class packet {
 public:
  /// A packet that hands each message to `callback` (which may be empty), within `limits`, and
  /// takes the memory of its messages from `budget`, which must outlive them.
  explicit packet(receive_callback callback, connection_limits limits = {},
                  memory_budget& budget = memory_budget::unlimited()) noexcept;
  ~packet() noexcept;

  packet(packet const&) = delete;
  packet& operator=(packet const&) = delete;

  /// Reads everything up to the client's end of stream, keeps it and hands it on. Fails with
  /// `nothing_received()` when the stream ended before a byte came, with `timed_out` when the
  /// client sent nothing for the idle limit or too slowly for the minimum rate, with `message_size`
  /// when the message would cross the memory budget, with `no_memory` when the system has none for
  /// it, otherwise with what broke the read, with `operation_aborted` once `abandoned` (asked after
  /// every read that brought bytes) says so; a message not read to its end is not handed on.
  boost::system::error_code recv(boost::asio::ip::tcp::socket& socket,
                                 boost::function<bool()> const& abandoned = {}) noexcept;

  /// The read loop of a connection: reads until the stream has ended or a read failed, and
  /// returns the result of the last read.
  boost::system::error_code process(boost::asio::ip::tcp::socket& socket,
                                    boost::function<bool()> const& abandoned = {}) noexcept;

  /// Writes the last message back, from where the previous call left it; a new reply starts
  /// once the last one is over. Fails with `nothing_to_send()` when the socket is closed or no
  /// message has come, with `would_block` when `at_once` leaves a rest, with `timed_out` when
  /// the client takes no byte for the stall limit, with `operation_aborted` once `abandoned`
  /// (asked at least every 100 ms while the client takes nothing) says so, otherwise with the
  /// write's error.
  boost::system::error_code send(boost::asio::ip::tcp::socket& socket,
                                 send_mode mode = send_mode::to_the_end,
                                 boost::function<bool()> const& abandoned = {}) noexcept;

  /// The connection, as messages name it, and its client as every line names it (read from the
  /// socket at the first line when not given), and when it was accepted, from which its first
  /// byte's idle limit counts (from the first read when not given). Given before the packet is
  /// used from two threads.
  void set_client(client_key client, std::chrono::steady_clock::time_point accepted_at =
                                         std::chrono::steady_clock::time_point::max());

  /// When the first bytes of the connection's first message came, for a message that waited
  /// for its worker: its minimum rate counts from then, not from the first read (none: from
  /// the first read). Given before `process`.
  void first_bytes_came(std::optional<std::chrono::steady_clock::time_point> at) {
    first_byte_at_ = at;
  }

  /// Whether a reply has begun and neither ended nor failed: a `send` call is to finish it.
  bool reply_under_way() const noexcept;

  /// Whether the connection must end with a reset: a reply was begun and did not end, so the
  /// client must not mistake what it got for the whole of it; or a message had to be given up
  /// (for want of memory, or a client too quiet or too slow), so that the client sees an error
  /// rather than an empty normal end.
  bool ends_with_reset() const noexcept;

  /// What a read that brought no byte returns.
  static boost::system::error_code nothing_received() noexcept;

  /// What a send returns when there is no message or no open socket.
  static boost::system::error_code nothing_to_send() noexcept;

 private:
  enum class read_end;
  struct read_result;
  class read_clock;

  static read_result read_message(int fd, message_buffer& message, read_clock& clock,
                                  boost::function<bool()> const& abandoned);
  static bool limit_reached(int fd, read_clock& clock, std::chrono::steady_clock::time_point now);
  boost::system::error_code message_ended_early(boost::asio::ip::tcp::socket& socket,
                                                read_result const& read,
                                                message_buffer const& message,
                                                read_clock const& clock, std::string& why);
  boost::system::error_code write_reply(int fd, send_mode mode,
                                        boost::function<bool()> const& abandoned, std::string& why);
  peer_identity const& client(boost::asio::ip::tcp::socket const& socket);

  // The last message received; shared with its queued record, never changed once read.
  boost::shared_ptr<const message_buffer> input_buffer_;
  receive_callback receive_callback_;
  connection_limits limits_;
  memory_budget& budget_;
  std::optional<peer_identity> client_;
  std::uint64_t connection_ = 0;  // of `client_`; 0 when not given
  std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::time_point::max();
  // When the first message's first bytes came, if that was known before its first read.
  std::optional<std::chrono::steady_clock::time_point> first_byte_at_;
  // How the connection stands for its end: nothing owed (no reply begun, or the last one written
  // in full), a reply under way with `sent_` bytes taken by the socket, or a reset owed (a reply
  // failed, or a message was given up and so never came to be answered).
  enum class reply_state { idle, under_way, reset_owed };
  reply_state reply_ = reply_state::idle;
  std::size_t sent_ = 0;
  std::chrono::steady_clock::time_point reply_began_;  // of the reply under way
};

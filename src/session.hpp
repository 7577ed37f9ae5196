// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/client_key.hpp"
#include "common/message_buffer.hpp"
#include "common/message_origin.hpp"
#include "packet.hpp"

class handler;

/// One client connection: its socket, its packet and its entry in the registry.
/// Owned through shared handles; the registry and queued messages hold weak ones. `accepted` and
/// `let_go` run on whoever runs the acceptor context; `start`, and normally the destructor, on a
/// worker thread, which `start` records; `send` on another thread, in the server the processing
/// thread (the only sender); `cancel`, and the end of the message's record, on any thread. Debug
/// builds assert that `send` and the worker's own functions keep to this. `state_mutex_` guards
/// the state; the phase says which thread may use the socket and the packet.
class session : public boost::enable_shared_from_this<session> {
 public:
  /// A session whose socket lives on `context` and whose messages take their memory from
  /// `budget` (both of which it must not outlive), whose messages go to `deliver` with the
  /// session's token, and whose client is held to `limits`.
  session(boost::asio::io_context& context, receive_callback deliver, connection_limits limits = {},
          memory_budget& budget = memory_budget::unlimited()) noexcept;
  ~session() noexcept;

  session(session const&) = delete;
  session& operator=(session const&) = delete;

  /// Gives the session the registry it enters when it starts; set before its accept completes.
  void setHandler(boost::shared_ptr<handler> registry);

  /// The socket that an accept fills.
  boost::asio::ip::tcp::socket& get_socket();

  /// Takes note of the client that the accept brought, at `peer`: every line of the connection
  /// names it so, also after the client has gone. Called once, before `start`.
  client_key const& accepted(boost::asio::ip::tcp::endpoint const& peer);

  /// Closes a session that was never started, with a reset: its client had sent nothing yet, and
  /// its descriptor is wanted for a new client.
  void let_go() noexcept;

  /// Serves the connection: registers, reads the client's message, waits until it has been
  /// handled (or the server stops), writes what of the reply the client has not taken yet,
  /// then stops. Blocks its worker thread throughout. `first_byte`: when the client's first
  /// bytes came, if they waited for the worker; its minimum rate counts from then (none: from
  /// the worker's first read).
  void start(
      std::optional<std::chrono::steady_clock::time_point> first_byte = std::nullopt) noexcept;

  /// Writes the delivered message back to the client, for a caller that holds its record, once
  /// the session has finished reading: what the socket takes at once, leaving the rest to the
  /// session's own worker thread, so that a slow reader holds up nobody else. Fails with
  /// `operation_aborted` when no message of the session is waiting for its reply (none came, or
  /// the server stops), with `would_block` when it left a rest.
  boost::system::error_code send();

  /// Makes a running session return soon: ends its read and its wait for the reply.
  void cancel() noexcept;

  // Who may use the socket and the packet, and what the worker thread waits for:
  //
  // | phase           | socket and packet used by         | next                               |
  // |-----------------|-----------------------------------|------------------------------------|
  // | made            | the waiting room: whoever runs    | reading (`start`), done (`let_go`, |
  // |                 | the acceptor context, and under   | or a stop before the start)        |
  // |                 | its ready list's lock a worker    |                                    |
  // |                 | that takes the session (epoll,    |                                    |
  // |                 | a look at what is unread)         |                                    |
  // | reading         | the worker; `cancel` may shut the | awaiting_reply (a message was      |
  // |                 | socket's receiving side           | delivered), else done              |
  // | awaiting_reply  | nobody: the worker waits          | replying (`send`), done (the       |
  // |                 |                                   | record went, or a stop)            |
  // | replying        | the processing thread, in `send`  | finishing_reply (a rest is left),  |
  // |                 |                                   | else done                          |
  // | finishing_reply | the worker, writing the rest      | done, once the rest is written or  |
  // |                 |                                   | given up                           |
  // | done            | the thread that closes it: the    | none                               |
  // |                 | worker, or for `let_go` the       |                                    |
  // |                 | acceptor context's                |                                    |
  //
  // Every move goes through `enter`, which debug builds check against `allowed`. `cancelled_`
  // (the server stops) stands beside the phase: what is under way ends at its next check, and
  // nothing new begins; a reply that the processing thread is writing is let finish its `send`
  // first.
  /// The rows of the table above.
  enum class phase { made, reading, awaiting_reply, replying, finishing_reply, done };

  /// Whether the table above lets a session move from `from` to `to`.
  static constexpr bool allowed(phase from, phase to) noexcept {
    switch (from) {
      case phase::made:
        return to == phase::reading || to == phase::done;
      case phase::reading:
        return to == phase::awaiting_reply || to == phase::done;
      case phase::awaiting_reply:
        return to == phase::replying || to == phase::done;
      case phase::replying:
        return to == phase::finishing_reply || to == phase::done;
      case phase::finishing_reply:
        return to == phase::done;
      case phase::done:
        return false;
    }
    return false;
  }

 private:
  // On the worker that started the session.
  bool begin_reading();
  void message_received(boost::shared_ptr<const message_buffer> message, message_origin origin);
  void finish_reading();
  void wait_for_reply();
  void finish_reply();
  bool cancelled();
  void stop() noexcept;
  bool on_worker() const;

  // On any thread.
  void message_handled();
  void close_socket(bool reset);
  // The one place the phase changes, under `held`, the caller's lock on `state_mutex_`: checks
  // the move in debug builds and wakes whoever waits on the phase.
  void enter(boost::unique_lock<boost::mutex>& held, phase next);

  boost::shared_ptr<handler> registry_;  // set before the accept completes, then only read
  // Used by the one thread the phase names: the worker thread, or the processing thread while
  // it is replying; `cancel` only shuts the receiving side while the worker reads.
  boost::asio::ip::tcp::socket socket_;
  receive_callback deliver_;
  packet packet_;      // used like the socket
  client_key client_;  // set by `accepted` before the session starts, then only read

  // Guards `phase_` (written only by `enter`), `cancelled_`, `queued_` and `worker_`; the first
  // three are read only under it too.
  boost::mutex state_mutex_;
  boost::condition_variable state_changed_;  // told of every move and of a stop
  phase phase_ = phase::made;
  // Flags, not phases: a stop, or the end of the message's record, comes in more than one phase.
  bool cancelled_ = false;
  bool queued_ = false;  // the token of the delivered message lives
  // The thread that started the session: set once, by that thread, which alone reads it unlocked.
  std::thread::id worker_;
};

#pragma once

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/client_key.hpp"
#include "common/messagequeue.hpp"
#include "packet.hpp"

class handler;

/// Takes a message that a session received: its text, the client port, and where it came from.
typedef boost::function<void(std::string, unsigned short, message_origin)> delivery_callback;

/// One client connection: its socket, its packet and its entry in the registry.
/// Owned through shared handles; the registry and queued messages hold weak ones. `start`,
/// `stop` and normally the destructor run on one worker thread, `send` on the processing thread
/// (the only sender), `cancel` on the thread that stops the server. `state_mutex_` guards the state
/// flags below it, and through them keeps `send` off the socket and the packet while the worker
/// thread reads or closes.
class session : public boost::enable_shared_from_this<session> {
 public:
  /// A session whose socket lives on `context`, whose messages go to `deliver`, and whose reply
  /// fails when it makes no progress for `write_stall_limit`.
  session(boost::shared_ptr<boost::asio::io_context> context, delivery_callback deliver,
          std::chrono::milliseconds write_stall_limit = default_write_stall_limit) noexcept;
  ~session() noexcept;

  session(session const&) = delete;
  session& operator=(session const&) = delete;

  /// Gives the session the registry it enters when it starts; set before its accept completes.
  void setHandler(boost::shared_ptr<handler> registry);

  /// The socket that an accept fills.
  boost::asio::ip::tcp::socket& get_socket();

  /// Serves the connection: registers, reads the client's message, waits until it has been
  /// handled (or the server stops), then stops. Blocks its worker thread throughout.
  void start() noexcept;

  /// Writes the received message back to the client, once the session has finished reading.
  boost::system::error_code send();

  /// Makes a running session return soon: shuts its socket down and stops its wait for replies.
  void cancel() noexcept;

 private:
  class handled_notice;

  void stop() noexcept;
  void message_received(std::string text, unsigned short port);
  void finish_reading();
  void wait_for_replies();
  void close_socket();
  void count_unhandled(int change);

  boost::shared_ptr<boost::asio::io_context> context_;
  boost::shared_ptr<handler> registry_;
  boost::asio::ip::tcp::socket socket_;
  delivery_callback deliver_;
  packet packet_;
  client_key client_;  // set by `start` before the session is registered, then only read

  boost::mutex state_mutex_;
  boost::condition_variable state_changed_;
  bool reading_ = true;   // the worker thread may still use the socket and the packet
  int unhandled_ = 0;     // delivered messages whose records still exist
  bool sending_ = false;  // `send` is using the socket and the packet
  bool cancelled_ = false;
  bool closed_ = false;
};

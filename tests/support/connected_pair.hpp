// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "loopback_client.hpp"

/// Listens on 127.0.0.1 at a port the system picks, and connects test clients into sockets of
/// the test's choosing, as the server's accept fills a session's socket. Used on one thread.
class loopback_listener {
 public:
  loopback_listener()
      : acceptor_(context_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

  /// The context that accepted sockets live on; no thread runs it.
  boost::asio::io_context& context() { return context_; }

  /// Connects a new client and accepts its connection into `into`.
  std::unique_ptr<loopback_client> connect(boost::asio::ip::tcp::socket& into) {
    auto client = std::make_unique<loopback_client>("127.0.0.1", acceptor_.local_endpoint().port());
    acceptor_.accept(into);
    return client;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

/// One loopback connection: `server_side` is the accepted socket a packet works on, `client` its
/// peer. The client goes first, so that a read still blocked on the server side ends.
struct connected_pair {
  loopback_listener listener;
  boost::asio::ip::tcp::socket server_side{listener.context()};
  std::unique_ptr<loopback_client> client = listener.connect(server_side);

  /// Makes blocking reads and writes on the server side return, as a stop does.
  void break_connection() {
    boost::system::error_code ignored;
    server_side.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
};

// SPDX-License-Identifier: MIT
// The fastest server with tcp_server's wire behaviour this machine allows, as the limit to
// measure it against: one event-loop thread, every socket non-blocking, each message read into
// one mapping that grows without copying (the server's own message buffer, with huge pages for
// large ones) and written back from there, then the close. No queue, no period, no log.
//
//   limit_server PORT      listens on 127.0.0.1:PORT until it is killed

#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "common/message_buffer.hpp"

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

// One client: reads to its end of stream, writes the bytes back, closes.
class connection : public std::enable_shared_from_this<connection> {
 public:
  explicit connection(tcp::socket socket) : socket_(std::move(socket)) {}

  // The first byte comes into a member, so that a client that ends at once costs no mapping.
  void start() {
    socket_.async_read_some(
        boost::asio::buffer(&first_, 1),
        [self = shared_from_this()](error_code const& error, std::size_t) {
          if (error || self->message_.make_room(1) != message_buffer::room::made) {
            return self->close();
          }
          *self->message_.free_space() = self->first_;
          self->message_.commit(1);
          self->read_rest();
        });
  }

 private:
  void read_rest() {
    if (message_.free_size() == 0 && message_.make_room(1) != message_buffer::room::made) {
      return close();
    }
    socket_.async_read_some(
        boost::asio::buffer(message_.free_space(), message_.free_size()),
        [self = shared_from_this()](error_code const& error, std::size_t count) {
          self->message_.commit(count);
          if (error == boost::asio::error::eof) {
            return self->write_back();
          }
          if (error) {
            return self->close();
          }
          self->read_rest();
        });
  }

  void write_back() {
    boost::asio::async_write(
        socket_, boost::asio::buffer(message_.data(), message_.size()),
        [self = shared_from_this()](error_code const&, std::size_t) { self->close(); });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  message_buffer message_;
  char first_ = 0;
};

void accept_next(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](error_code const& error, tcp::socket socket) {
    if (!error) {
      std::make_shared<connection>(std::move(socket))->start();
    }
    accept_next(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: limit_server PORT\n";
    return 2;
  }
  // One thread: the context needs no locking.
  boost::asio::io_context context(1);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  accept_next(acceptor);
  context.run();
}

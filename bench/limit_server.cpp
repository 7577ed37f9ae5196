// The least an echo server with tcp_server's wire behaviour can do, as the limit to measure it
// against: one thread per connection reads everything up to the client's end of stream, writes
// it back and closes. No queue, no polling, no log.
//
//   limit_server PORT      listens on 127.0.0.1:PORT until it is killed

#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t first_capacity = 64 * 1024;

// Reads until the end of stream into one buffer that doubles when full. A full buffer grows
// only once a byte beyond it has come, so a message that fills it exactly is never copied.
std::vector<char> read_message(tcp::socket& socket) {
  std::vector<char> message(first_capacity);
  std::size_t size = 0;
  error_code error;
  for (;;) {
    if (size == message.size()) {
      char next = 0;
      socket.read_some(boost::asio::buffer(&next, 1), error);
      if (error) {
        break;
      }
      message.resize(2 * message.size());
      message[size++] = next;
    }
    size +=
        socket.read_some(boost::asio::buffer(message.data() + size, message.size() - size), error);
    if (error) {
      break;
    }
  }
  message.resize(size);
  return message;
}

// A blocking send takes all it is given unless the connection fails.
void write_message(tcp::socket& socket, std::vector<char> const& message) {
  std::size_t sent = 0;
  error_code error;
  while (sent < message.size() && !error) {
    sent +=
        socket.write_some(boost::asio::buffer(message.data() + sent, message.size() - sent), error);
  }
}

void serve(tcp::socket socket) {
  const std::vector<char> message = read_message(socket);
  if (!message.empty()) {
    write_message(socket, message);
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: limit_server PORT\n";
    return 2;
  }
  boost::asio::io_context context;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  for (;;) {
    tcp::socket socket(context);
    error_code error;
    acceptor.accept(socket, error);
    if (!error) {
      std::thread(serve, std::move(socket)).detach();
    }
  }
}

#include "peer_address.hpp"

#include <exception>

std::string get_peer_ip(boost::asio::ip::tcp::socket const& socket) noexcept {
  try {
    boost::system::error_code code;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
    if (code) {
      return unknown_peer_ip;
    }
    return peer.address().to_string();
  } catch (std::exception const&) {
    return unknown_peer_ip;
  }
}

unsigned short get_peer_port(boost::asio::ip::tcp::socket const& socket) noexcept {
  boost::system::error_code code;
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
  return code ? unknown_peer_port : peer.port();
}

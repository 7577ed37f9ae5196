#include "peer_address.hpp"

#include <exception>

std::string get_peer_ip(boost::asio::ip::tcp::socket const& socket) noexcept {
  return get_peer(socket).ip;
}

unsigned short get_peer_port(boost::asio::ip::tcp::socket const& socket) noexcept {
  boost::system::error_code code;
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
  return code ? unknown_peer_port : peer.port();
}

peer_identity get_peer(boost::asio::ip::tcp::socket const& socket) noexcept {
  try {
    boost::system::error_code code;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
    if (code) {
      return {unknown_peer_ip, unknown_peer_port};
    }
    return {peer.address().to_string(), peer.port()};
  } catch (std::exception const&) {
    return {unknown_peer_ip, unknown_peer_port};
  }
}

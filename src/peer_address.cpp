// SPDX-License-Identifier: MIT
#include "peer_address.hpp"

#include <exception>

// Turns a socket's remote end into address text and port; `get_peer` reads the endpoint and
// `identity_of` converts it.
std::string get_peer_ip(boost::asio::ip::tcp::socket const& socket) noexcept {
  return get_peer(socket).ip;
}

unsigned short get_peer_port(boost::asio::ip::tcp::socket const& socket) noexcept {
  boost::system::error_code code;
  // The overload without `code` would throw on a disconnected socket, which ends the process in a
  // `noexcept` function.
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
  return code ? unknown_peer_port : peer.port();
}

peer_identity get_peer(boost::asio::ip::tcp::socket const& socket) noexcept {
  boost::system::error_code code;
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(code);
  return code ? peer_identity() : identity_of(peer);
}

peer_identity identity_of(boost::asio::ip::tcp::endpoint const& peer) noexcept {
  // Building the string can throw; the port is then dropped along with the address.
  try {
    return {peer.address().to_string(), peer.port()};
  } catch (std::exception const&) {
    return peer_identity();
  }
}

#pragma once

#include <cstdint>
#include <tuple>

#include <boost/asio/ip/address.hpp>

/// Names one client connection. The client port alone is not unique (clients on other addresses
/// may use the same one), and after a reset the peer can no longer be read at all; the serial
/// number tells every connection of the process apart.
struct client_key {
  std::uint64_t connection = 0;            ///< serial number of the connection in this process
  boost::asio::ip::address address;        ///< the client's address, as read when it started
  unsigned short port = 0;                 ///< the client port, in host byte order
  boost::asio::ip::address local_address;  ///< the address of this host that the client reached
};

inline bool operator<(client_key const& a, client_key const& b) {
  return std::tie(a.connection, a.address, a.port, a.local_address) <
         std::tie(b.connection, b.address, b.port, b.local_address);
}

inline bool operator==(client_key const& a, client_key const& b) {
  return !(a < b) && !(b < a);
}

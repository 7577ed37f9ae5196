#pragma once

#include <tuple>

#include <boost/asio/ip/address.hpp>

/// Names one client connection. The client port alone is not unique: clients on other addresses,
/// or reaching another local address of this host, may use the same one.
struct client_key {
  boost::asio::ip::address address;        ///< the client's address
  unsigned short port = 0;                 ///< the client port, in host byte order
  boost::asio::ip::address local_address;  ///< the address of this host that the client reached
};

inline bool operator<(client_key const& a, client_key const& b) {
  return std::tie(a.address, a.port, a.local_address) <
         std::tie(b.address, b.port, b.local_address);
}

inline bool operator==(client_key const& a, client_key const& b) {
  return !(a < b) && !(b < a);
}

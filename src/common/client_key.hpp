// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

/// Shown instead of a client's address when it could never be read (the connection was reset
/// before anyone asked).
constexpr const char* unknown_peer_ip = "unknown";

/// Shown instead of the client port in the same case.
constexpr unsigned short unknown_peer_port = 0;

/// A client as log lines name it: its address as text and its port, in host byte order.
struct peer_identity {
  std::string ip = unknown_peer_ip;
  unsigned short port = unknown_peer_port;
};

/// Names one client connection. The client port alone is not unique (clients on other addresses
/// may use the same one), and after a reset the peer can no longer be read at all; the serial
/// number tells every connection of the process apart.
struct client_key {
  std::uint64_t connection = 0;  ///< serial number of the connection in this process
  peer_identity peer;            ///< the client, as read when the connection began
};

inline bool operator<(client_key const& a, client_key const& b) {
  return a.connection < b.connection;
}

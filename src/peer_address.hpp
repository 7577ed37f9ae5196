#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

/// Shown instead of the client's address when the socket's peer cannot be read (closed socket,
/// reset connection).
constexpr const char* unknown_peer_ip = "unknown";

/// Shown instead of the client port in the same case.
constexpr unsigned short unknown_peer_port = 0;

/// The address of the socket's remote end as text: dotted quad for IPv4, the system's form with
/// "%scope" for scoped IPv6; `unknown_peer_ip` when it cannot be read. Never raises.
std::string get_peer_ip(boost::asio::ip::tcp::socket const& socket) noexcept;

/// The remote end's port in host byte order, the client port; `unknown_peer_port` when it cannot
/// be read. Never raises.
unsigned short get_peer_port(boost::asio::ip::tcp::socket const& socket) noexcept;

/// A client's address text and port as one log line shows them.
struct peer_identity {
  std::string ip = unknown_peer_ip;
  unsigned short port = unknown_peer_port;
};

/// What `get_peer_ip` and `get_peer_port` give, from one reading of the remote end: one system
/// call instead of two, and a line never pairs an address with the placeholder port of a peer
/// that went away in between. Never raises.
peer_identity get_peer(boost::asio::ip::tcp::socket const& socket) noexcept;

// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/client_key.hpp"

/// The address of the socket's remote end as text: dotted quad for IPv4, the system's form with
/// "%scope" for scoped IPv6; `unknown_peer_ip` when it cannot be read. Never raises.
std::string get_peer_ip(boost::asio::ip::tcp::socket const& socket) noexcept;

/// The remote end's port in host byte order, the client port; `unknown_peer_port` when it cannot
/// be read. Never raises.
unsigned short get_peer_port(boost::asio::ip::tcp::socket const& socket) noexcept;

/// What `get_peer_ip` and `get_peer_port` give, from one reading of the remote end: one system
/// call instead of two, and a line never pairs an address with the placeholder port of a peer
/// that went away in between. Never raises.
peer_identity get_peer(boost::asio::ip::tcp::socket const& socket) noexcept;

/// A client's address and port as an accept reported them. Never raises.
peer_identity identity_of(boost::asio::ip::tcp::endpoint const& peer) noexcept;

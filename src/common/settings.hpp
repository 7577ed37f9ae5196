// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>

/// The server's built-in settings, all in one place, as the manual page's SETTINGS lists them. The
/// program reads no command line, environment or file: changing one means building anew.
namespace settings {

/// The address the server listens on: every IPv4 interface of the machine.
constexpr const char* listen_address = "0.0.0.0";

/// The one TCP port the server listens on.
constexpr unsigned short listen_port = 3001;

/// How many clients are read at once.
constexpr unsigned int worker_threads = 10;

/// How many received messages wait for their reply at most; a full queue drops its oldest.
constexpr std::size_t queue_capacity = 10;

/// The processing thread answers one message a period at most.
constexpr std::chrono::milliseconds processing_period(100);

/// A message whose client sends no byte for this long is given up: a client that went away
/// without a word, or forgot to end its message, must not hold a worker for ever. Counted from
/// the accept for the first byte, then from the last byte that came.
constexpr std::chrono::milliseconds read_idle = std::chrono::seconds(60);

/// From its first byte, a message must be whole within this long, extended by a second for every
/// `min_data_rate` bytes that come: a client that trickles must not hold a worker for ever.
constexpr std::chrono::milliseconds message_time = std::chrono::seconds(20);

/// Bytes a second, see `message_time`.
constexpr std::size_t min_data_rate = 500;

/// A reply whose client takes no byte of it for this long fails: a client that stopped reading
/// must not hold its worker for ever. Long enough for a steady reader at a few KB/s, whose kernel
/// reopens its receive window only in steps.
constexpr std::chrono::milliseconds write_stall = std::chrono::seconds(30);

}  // namespace settings

// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>

/// The server's built-in settings, all in one place: every figure of its behaviour that the
/// manual pages give. The program reads no command line, environment or file: changing one means
/// building anew.
namespace settings {

/// One mebibyte, the unit of the sizes below.
constexpr std::size_t mebibyte = 1024 * 1024;

/// The address the server listens on: every IPv4 interface of the machine.
constexpr const char* listen_address = "0.0.0.0";

/// The one TCP port the server listens on.
constexpr unsigned short listen_port = 3001;

/// The kernel's queue of connections not accepted yet: the system's own largest, SOMAXCONN, which
/// the acceptor asks for (the kernel caps it at net.core.somaxconn).
constexpr int listen_backlog = 4096;

/// After an accept failed for want of memory or buffers, the next one is tried this much later.
constexpr std::chrono::milliseconds accept_retry_pause(100);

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

/// Taken off what is left of the tightest memory limit, for the server's own needs, before half of
/// the rest becomes the messages' budget.
constexpr std::size_t memory_own_needs = 64 * mebibyte;

/// What a growth step of a message leaves free in the tightest of the machine and the cgroups,
/// beyond every reservation filled: one largest growth step of a message. It absorbs what others
/// take between a check and the touching of the pages, the server's own memory beyond its
/// messages (stacks, page tables, kernel memory charged to the group) and the slack of counting
/// touched pages from the process's anonymous memory.
constexpr std::size_t memory_headroom = 64 * mebibyte;

/// A message's buffer starts this large (a multiple of every page size Linux uses: 4, 16 and
/// 64 KiB), doubles up to `message_largest_step`, then grows by steps of that size: the address
/// space held beyond the message stays below that step however large the message grows.
constexpr std::size_t message_first_capacity = 64 * 1024;
constexpr std::size_t message_largest_step = 64 * mebibyte;

/// Lines queued for standard output beyond this: a thread that may wait for the writer waits,
/// and the thread that never waits (the accepting one) loses its lines.
constexpr std::size_t log_queue_limit = 1 * mebibyte;

/// How long the threads may still wait for a standard output that takes nothing, once stopped.
constexpr std::chrono::milliseconds log_grace_at_stop(300);

}  // namespace settings

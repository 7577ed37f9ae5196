// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <utility>

#include <boost/circular_buffer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "common/logger.hpp"
#include "common/message_buffer.hpp"
#include "common/message_origin.hpp"

/// One received message. Filled once by its producer, then only shared. The queue carries all
/// of it; the processing thread answers by `origin.client` alone, and the reply comes from the
/// session's packet, which keeps the same bytes.
struct TcpData {
  /// The bytes, the very buffer the session's packet keeps and the reply is written from: the
  /// record holds it so that a message is one buffer however its session and its record end.
  boost::shared_ptr<const message_buffer> text;
  /// The client port, carried with the record; nothing reads it (the log names clients by
  /// `origin`).
  unsigned short port = 0;
  /// The connection to answer, and the token that tells its session when the record is gone.
  message_origin origin;
};

/// Bounded FIFO of received messages between the worker threads (`push`) and the processing
/// thread (`pop`). Never blocks: a full queue drops its oldest record, an empty one pops nothing.
/// Owned by the server; `mutex_` guards `records_`.
class messagequeue {
 public:
  /// An empty queue that holds at most `capacity` records.
  explicit messagequeue(std::size_t capacity) : records_(capacity) {}

  messagequeue(messagequeue const&) = delete;
  messagequeue& operator=(messagequeue const&) = delete;

  /// Appends a record; when full, the oldest one is dropped, which releases its session.
  void push(boost::shared_ptr<TcpData> record) {
    LOG_LINE(error, " called");
    boost::shared_ptr<TcpData> dropped;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      if (records_.full()) {
        dropped = std::move(records_.front());
      }
      records_.push_back(std::move(record));
    }
    if (dropped) {
      peer_identity const& peer = dropped->origin.client.peer;
      LOG_LINE(error, "Message queue full, dropped the message of [" << peer.ip << ":" << peer.port
                                                                     << "]");
    }
  }

  /// Takes the oldest record, or an empty handle at once when there is none.
  boost::shared_ptr<TcpData> pop() {
    LOG_LINE(error, " called");
    boost::shared_ptr<TcpData> record;
    {
      boost::lock_guard<boost::mutex> guard(mutex_);
      if (!records_.empty()) {
        record = std::move(records_.front());
        records_.pop_front();
      }
    }
    if (!record) {
      LOG_LINE(error, "empty message queue");
    }
    return record;
  }

 private:
  boost::circular_buffer<boost::shared_ptr<TcpData>> records_;  // guarded by `mutex_`
  boost::mutex mutex_;
};

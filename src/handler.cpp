// SPDX-License-Identifier: MIT
#include "handler.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include <boost/thread/lock_guard.hpp>

#include "common/logger.hpp"
#include "session.hpp"

// The two lines that open every registry operation, in one write; a macro so that they name
// the operation.
#define LOG_CALL(port)                                      \
  do {                                                      \
    const std::string thread_id_ = thread_id_text();        \
    LOG_HEAD(error) << "ThreadId : " << thread_id_ << '\n'; \
    LOG_HEAD(error) << "Port : " << (port) << std::endl;    \
  } while (false)

bool handler::AddSession(client_key const& client, boost::shared_ptr<session> const& entry) {
  LOG_CALL(client.peer.port);
  try {
    boost::lock_guard<boost::mutex> guard(registry_lock_);
    if (closed_) {
      return false;
    }
    sessions_[client] = entry;
  } catch (std::exception const& e) {
    // Unregistered, the session could neither be answered nor reached by the stop.
    LOG_LINE(info, " Exception " << e.what());
    return false;
  }
  return true;
}

void handler::RemoveSession(client_key const& client, session const* entry) {
  LOG_CALL(client.peer.port);
  // Declared before the guard, in case it ever holds the last handle: a session must not die
  // under the registry lock.
  boost::shared_ptr<session> owner;
  try {
    boost::lock_guard<boost::mutex> guard(registry_lock_);
    const auto found = sessions_.find(client);
    if (found == sessions_.end()) {
      return;
    }
    // An expired entry belongs to nobody any more; a live one only to the session it names.
    owner = found->second.lock();
    if (!owner || owner.get() == entry) {
      sessions_.erase(found);
    }
  } catch (std::exception const& e) {
    LOG_LINE(info, " Exception " << e.what());
  }
}

boost::shared_ptr<session> handler::GetSession(client_key const& client) {
  try {
    LOG_CALL(client.peer.port);
    boost::shared_ptr<session> found;
    bool known = false;
    {
      boost::lock_guard<boost::mutex> guard(registry_lock_);
      const auto entry = sessions_.find(client);
      if (entry != sessions_.end()) {
        known = true;
        found = entry->second.lock();
      }
    }
    if (!known) {
      // A miss reads as the map's out-of-range error, the line that log readers look for.
      LOG_LINE(info, " Exception map::at");
    } else if (!found) {
      LOG_LINE(info, " session not found ");
    } else {
      LOG_LINE(info, " session found port = " << client.peer.port);
    }
    return found;
  } catch (std::exception const& e) {
    LOG_LINE(info, " Exception " << e.what());
    return boost::shared_ptr<session>();
  }
}

void handler::close() noexcept {
  {
    boost::lock_guard<boost::mutex> guard(registry_lock_);
    closed_ = true;
  }
  cancel_one_at_a_time();
}

// The sessions in the order of their connections, each found under the lock and cancelled (and,
// if it holds the last handle, let go) outside it. Nothing here allocates, so that a stop
// without memory stops them all the same.
void handler::cancel_one_at_a_time() noexcept {
  client_key done;  // the last connection dealt with; the first is number 1
  for (;;) {
    boost::shared_ptr<session> live;
    {
      boost::lock_guard<boost::mutex> guard(registry_lock_);
      for (auto entry = sessions_.upper_bound(done); entry != sessions_.end() && !live; ++entry) {
        live = entry->second.lock();
        done.connection = entry->first.connection;
      }
    }
    if (!live) {
      return;
    }
    live->cancel();
  }
}

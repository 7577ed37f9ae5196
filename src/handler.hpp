// SPDX-License-Identifier: MIT
#pragma once

#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/client_key.hpp"

class session;

/// The registry of live sessions, by connection. One per server, shared by the server and every
/// session. Worker threads add and remove, the processing thread looks up, and whichever thread
/// stops the server closes it. `registry_lock_` guards `sessions_` and `closed_`; it is never held
/// while a line is written or a session is called, nor when a session may die: so a session's own
/// lock is never taken under it.
class handler {
 public:
  handler() = default;
  handler(handler const&) = delete;
  handler& operator=(handler const&) = delete;

  /// Enters a session under its connection. Returns false when it could not enter it, or once
  /// the registry is closed (the server is stopping): the session must not run then.
  bool AddSession(client_key const& client, boost::shared_ptr<session> const& entry);

  /// Removes the connection's entry if it still names this session.
  void RemoveSession(client_key const& client, session const* entry);

  /// The live session of the connection, or null. The handle keeps it alive while it is used.
  boost::shared_ptr<session> GetSession(client_key const& client);

  /// Refuses every later `AddSession` and cancels each registered session, so that its threads
  /// return.
  void close() noexcept;

 private:
  void cancel_one_at_a_time() noexcept;

  std::map<client_key, boost::weak_ptr<session>> sessions_;  // guarded by `registry_lock_`
  bool closed_ = false;                                      // guarded by `registry_lock_`
  boost::mutex registry_lock_;
};

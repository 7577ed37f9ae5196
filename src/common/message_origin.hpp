// SPDX-License-Identifier: MIT
#pragma once

#include <utility>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/client_key.hpp"

/// Rides with a delivered message: when its last copy goes, whatever became of the message
/// (answered, failed or dropped), it tells the session that sent it. Made on the session's
/// worker; its copies may end on any thread.
class handled_token {
 public:
  /// A token that tells nobody.
  handled_token() = default;

  /// A token whose last copy calls `tell` (which must not throw) as it goes.
  explicit handled_token(boost::function<void()> tell)
      : notice_(boost::make_shared<notice>(std::move(tell))) {}

 private:
  class notice {
   public:
    explicit notice(boost::function<void()> tell) : tell_(std::move(tell)) {}
    ~notice() {
      if (tell_) {
        tell_();
      }
    }
    notice(notice const&) = delete;
    notice& operator=(notice const&) = delete;

   private:
    boost::function<void()> tell_;
  };

  boost::shared_ptr<notice> notice_;
};

/// Where a message came from: the connection to answer, and the token of its session.
struct message_origin {
  client_key client;
  handled_token handled;
};

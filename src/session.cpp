// SPDX-License-Identifier: MIT
#include "session.hpp"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "common/logger.hpp"
#include "handler.hpp"
#include "peer_address.hpp"

using boost::asio::ip::tcp;

namespace {

// Serial numbers of connections; an atomic, since tests accept on threads of their own too.
std::atomic<std::uint64_t> connections_accepted{0};

}  // namespace

session::session(boost::asio::io_context& context, receive_callback deliver,
                 connection_limits limits, memory_budget& budget) noexcept
    : socket_(context),
      deliver_(std::move(deliver)),
      packet_(
          [this](boost::shared_ptr<const message_buffer> message, message_origin origin) {
            message_received(std::move(message), std::move(origin));
          },
          limits, budget) {
  LOG_LINE(error, "Constructor");
}

session::~session() noexcept {
  LOG_LINE(error, "Destructor");
}

void session::setHandler(boost::shared_ptr<handler> registry) {
  registry_ = std::move(registry);
}

tcp::socket& session::get_socket() {
  return socket_;
}

client_key const& session::accepted(tcp::endpoint const& peer) {
  client_.connection = ++connections_accepted;
  client_.peer = identity_of(peer);
  packet_.set_client(client_, std::chrono::steady_clock::now());
  return client_;
}

void session::let_go() noexcept {
  {
    boost::unique_lock<boost::mutex> lock(state_mutex_);
    if (phase_ != phase::made || cancelled_) {
      return;
    }
    enter(lock, phase::done);
  }
  peer_identity const& peer = client_.peer;
  LOG_LINE(error, "No descriptor left, let go of the longest-silent client! [" << peer.ip << ":"
                                                                               << peer.port << "]");
  LOG_LINE(info, "Connection closed with client! [" << peer.ip << ":" << peer.port << "]");
  close_socket(true);
}

void session::start(std::optional<std::chrono::steady_clock::time_point> first_byte) noexcept {
  bool admitted = false;
  try {
    const std::string thread_id = thread_id_text();
    LOG_LINE(error, "ThreadId : " << thread_id);
    admitted = begin_reading() && registry_->AddSession(client_, shared_from_this());
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return;
  }
  if (admitted) {
    packet_.first_bytes_came(first_byte);
    packet_.process(socket_, [this] { return cancelled(); });
  }
  finish_reading();
  wait_for_reply();
  finish_reply();
  stop();
}

boost::system::error_code session::send() {
  {
    boost::unique_lock<boost::mutex> lock(state_mutex_);
    assert(std::this_thread::get_id() != worker_);
    // Only a delivered message is answered, whose record the caller holds. The session may
    // still be reading then, until its worker has seen the end of the stream that came with it.
    if (!queued_) {
      return boost::asio::error::operation_aborted;
    }
    state_changed_.wait(lock, [this] { return phase_ != phase::reading || cancelled_; });
    if (phase_ != phase::awaiting_reply || cancelled_) {
      return boost::asio::error::operation_aborted;
    }
    enter(lock, phase::replying);
  }
  const boost::system::error_code result = packet_.send(socket_, send_mode::at_once);
  {
    // A stop that came meanwhile is seen by the worker, which gives up the rest.
    boost::unique_lock<boost::mutex> lock(state_mutex_);
    enter(lock, result == boost::asio::error::would_block ? phase::finishing_reply : phase::done);
  }
  return result;
}

void session::cancel() noexcept {
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    if (phase_ == phase::done) {
      return;
    }
    if (phase_ == phase::reading && !cancelled_) {
      // Only the worker thread closes the socket, and only once no other thread uses it. A
      // shutdown of the receiving side leaves the descriptor in place, sends the client
      // nothing, and makes the read blocked on it return at once: safe from any thread.
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_receive, ignored);
    }
    cancelled_ = true;
  }
  state_changed_.notify_all();
}

void session::stop() noexcept {
  assert(on_worker());
  peer_identity const& peer = client_.peer;
  LOG_LINE(info, "Connection closed with client! [" << peer.ip << ":" << peer.port << "]");
  registry_->RemoveSession(client_, this);
  close_socket(packet_.ends_with_reset());
}

void session::message_received(boost::shared_ptr<const message_buffer> message,
                               message_origin origin) {
  assert(on_worker());
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    if (phase_ != phase::reading || cancelled_) {
      // A stop cut the read short: what came is not the whole message.
      return;
    }
    origin.handled = handled_token([owner = weak_from_this()] {
      if (const boost::shared_ptr<session> live = owner.lock()) {
        live->message_handled();
      }
    });
    queued_ = true;
  }
  deliver_(std::move(message), std::move(origin));
}

void session::message_handled() {
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  queued_ = false;
  if (phase_ == phase::awaiting_reply) {
    enter(lock, phase::done);
  }
}

void session::finish_reading() {
  assert(on_worker());
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  if (phase_ == phase::reading) {
    enter(lock, queued_ && !cancelled_ ? phase::awaiting_reply : phase::done);
  }
}

void session::wait_for_reply() {
  assert(on_worker());
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  // A stop does not wait for the reply, but for the processing thread to be done with the
  // socket.
  state_changed_.wait(lock, [this] {
    return phase_ == phase::done || phase_ == phase::finishing_reply ||
           (cancelled_ && phase_ != phase::replying);
  });
  if (phase_ != phase::finishing_reply && phase_ != phase::done) {
    enter(lock, phase::done);
  }
}

void session::finish_reply() {
  assert(on_worker());
  // The processing thread is done with the packet by now. The worker thread waits for its own
  // client, so a slow reader holds up only its own session; a reply that the stop cut short is
  // given up here too, so that the log says so.
  if (packet_.reply_under_way()) {
    packet_.send(socket_, send_mode::to_the_end, [this] { return cancelled(); });
    boost::unique_lock<boost::mutex> lock(state_mutex_);
    enter(lock, phase::done);
  }
}

bool session::cancelled() {
  assert(on_worker());
  boost::lock_guard<boost::mutex> guard(state_mutex_);
  return cancelled_;
}

void session::close_socket(bool reset) {
  // A reply cut short ends with a reset, so that the client cannot take what it got for the
  // whole; so does a message given up. Failures here only mean the client is gone already.
  boost::system::error_code ignored;
  if (reset) {
    socket_.set_option(tcp::socket::linger(true, 0), ignored);
  } else {
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
}

bool session::begin_reading() {
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  assert(worker_ == std::thread::id());
  worker_ = std::this_thread::get_id();
  if (phase_ != phase::made || cancelled_) {
    return false;
  }
  enter(lock, phase::reading);
  return true;
}

bool session::on_worker() const {
  return std::this_thread::get_id() == worker_;
}

void session::enter([[maybe_unused]] boost::unique_lock<boost::mutex>& held, phase next) {
  assert(held.mutex() == &state_mutex_ && held.owns_lock());
  assert(allowed(phase_, next));
  phase_ = next;
  state_changed_.notify_all();
}

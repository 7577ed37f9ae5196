#include "session.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>

#include "common/logger.hpp"
#include "handler.hpp"
#include "peer_address.hpp"

using boost::asio::ip::tcp;

/// Counts one message of its session as unhandled for as long as it lives; its record holds it.
class session::handled_notice {
 public:
  explicit handled_notice(session& owner) : owner_(owner.weak_from_this()) {
    owner.count_unhandled(+1);
  }
  ~handled_notice() {
    if (const boost::shared_ptr<session> owner = owner_.lock()) {
      owner->count_unhandled(-1);
    }
  }
  handled_notice(handled_notice const&) = delete;
  handled_notice& operator=(handled_notice const&) = delete;

 private:
  boost::weak_ptr<session> owner_;
};

namespace {

// Serial numbers of connections; an atomic, since sessions start on several worker threads.
std::atomic<std::uint64_t> connections_started{0};

client_key connection_of(tcp::socket const& socket) {
  client_key key;
  key.connection = ++connections_started;
  boost::system::error_code code;
  const tcp::endpoint peer = socket.remote_endpoint(code);
  key.address = peer.address();
  key.port = code ? unknown_peer_port : peer.port();
  key.local_address = socket.local_endpoint(code).address();
  return key;
}

}  // namespace

session::session(boost::shared_ptr<boost::asio::io_context> context, delivery_callback deliver,
                 std::chrono::milliseconds write_stall_limit) noexcept
    : context_(std::move(context)),
      socket_(*context_),
      deliver_(std::move(deliver)),
      // A lambda rather than a bind: a bind would copy the message on its way through.
      packet_([this](std::string text,
                     unsigned short port) { message_received(std::move(text), port); },
              write_stall_limit) {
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

void session::start() noexcept {
  bool admitted = false;
  try {
    const std::string thread_id = thread_id_text();
    LOG_LINE(error, "ThreadId : " << thread_id);
    client_ = connection_of(socket_);
    admitted = registry_->AddSession(client_, shared_from_this());
  } catch (std::exception const& e) {
    LOG_LINE(error, "Exception: " << e.what());
    return;
  }
  if (admitted) {
    packet_.process(socket_);
  }
  finish_reading();
  wait_for_replies();
  stop();
}

boost::system::error_code session::send() {
  {
    boost::unique_lock<boost::mutex> lock(state_mutex_);
    state_changed_.wait(lock, [this] { return !reading_; });
    sending_ = true;
  }
  const boost::system::error_code result = packet_.send(socket_);
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    sending_ = false;
  }
  state_changed_.notify_all();
  return result;
}

void session::cancel() noexcept {
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    cancelled_ = true;
    if (!closed_) {
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  state_changed_.notify_all();
}

void session::stop() noexcept {
  const peer_identity peer = get_peer(socket_);
  LOG_LINE(info, "Connection closed with client! [" << peer.ip << ":" << peer.port << "]");
  registry_->RemoveSession(client_, this);
  close_socket();
}

void session::message_received(std::string text, unsigned short port) {
  message_origin origin;
  origin.client = client_;
  origin.handled = boost::make_shared<handled_notice>(*this);
  deliver_(std::move(text), port, std::move(origin));
}

void session::finish_reading() {
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    reading_ = false;
  }
  state_changed_.notify_all();
}

void session::wait_for_replies() {
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  state_changed_.wait(lock, [this] { return unhandled_ == 0 || cancelled_; });
}

void session::close_socket() {
  boost::unique_lock<boost::mutex> lock(state_mutex_);
  state_changed_.wait(lock, [this] { return !sending_; });
  // Failures here only mean the client is gone already.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  closed_ = true;
}

void session::count_unhandled(int change) {
  {
    boost::lock_guard<boost::mutex> guard(state_mutex_);
    unhandled_ += change;
  }
  state_changed_.notify_all();
}

// SPDX-License-Identifier: MIT
#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "common/logger.hpp"
#include "common/settings.hpp"
#include "common/thread_check.hpp"
#include "handler.hpp"
#include "peer_address.hpp"
#include "session.hpp"

using boost::asio::io_context;

namespace {

constexpr std::chrono::milliseconds accept_retry_pause(100);
// How long the threads may still wait for a standard output that takes nothing, once stopped.
constexpr std::chrono::milliseconds log_grace(300);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own frames need the system's default stacks.
constexpr std::size_t thread_stack = 0;
#else
// Ample for what the threads do; the default 8 MiB each would take address space from messages.
constexpr std::size_t thread_stack = 1024 * 1024;
#endif

bool is_descriptor_shortage(boost::system::error_code const& error) {
  return error == boost::asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Accepting again at once would fail again at once; such errors get a pause first.
bool is_resource_shortage(boost::system::error_code const& error) {
  return is_descriptor_shortage(error) || error == boost::asio::error::no_buffer_space ||
         error == boost::asio::error::no_memory;
}

}  // namespace

server::server(std::string address, unsigned short port, unsigned int worker_threads,
               connection_limits limits, std::size_t message_memory)
    : limits_(limits),
      budget_(message_memory != 0 ? message_memory : memory_budget::for_this_process()),
      acceptor_work_(acceptor_context_.get_executor()),
      worker_work_(worker_context_.get_executor()),
      endpoint_(boost::asio::ip::make_address(address), port),
      acceptor_(acceptor_context_, endpoint_),
      registry_(boost::make_shared<handler>()),
      signals_(acceptor_context_, stop_signals[0], stop_signals[1], stop_signals[2]),
      accept_retry_timer_(acceptor_context_),
      waiting_(acceptor_context_, limits, [this] { post_start(); }),
      queue_(settings::queue_capacity),
      stop_flag_(false),
      up_(constructed_.get_future()) {
  signals_.async_wait([this](boost::system::error_code const&, int) { stop(); });
  // Everything that can fail for want of resources comes before the first line, so that a
  // server that cannot start writes nothing on standard output.
  try {
    defer_silent_accepts();
    reserve_descriptors();
    start_threads(worker_threads);
    pending_session_ = make_session();
    LOG_LINE(info, "Initiating server...");
    arm_accept();
    LOG_LINE(info, "Server started! [" << endpoint_ << "]");
    constructed_.set_value(true);
  } catch (...) {
    stop();
    constructed_.set_value(false);
    join_threads();
    throw;
  }
}

// Sessions still waiting for a worker go with the waiting room, unstarted; the pending one
// with the accept that waited for it.
server::~server() {
  stop();
  join_threads();
  LOG_LINE(info, "Server closed successfully! Bye bye! :)");
}

void server::start() {
  // This thread handles the signals: it must never be held by a standard output that takes
  // nothing.
  console::never_wait_on_this_thread();
  // A failure of the context itself, or one that escapes a handler, comes out as an exception.
  acceptor_context_.run();
}

void server::stop() noexcept {
  console::instance().stop_waiting_at(std::chrono::steady_clock::now() + log_grace);
  acceptor_context_.stop();
  worker_context_.stop();
  stop_flag_.store(true, std::memory_order_release);
  registry_->close();
}

void server::worker_thread_callback(io_context& context) noexcept {
  // The work guard keeps `run` going until the context is stopped; an error inside a handler
  // (or of the context itself) leaves it early, and the loop goes on with the next handler.
  while (!context.stopped()) {
    try {
      context.run();
    } catch (std::exception const& e) {
      LOG_LINE(error, " Exception: " << e.what());
    }
  }
}

void server::accept_handler(boost::shared_ptr<session> accepted,
                            boost::system::error_code const& error) {
  assert(runs(acceptor_context_));
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  if (error) {
    LOG_LINE(error, "Accept failed: " << error.message());
    // Out of descriptors, a silent client gives way to the new one before a new one is refused.
    if (is_descriptor_shortage(error) &&
        (waiting_.let_go_longest_silent() || refuse_waiting_client())) {
      arm_accept();
    } else if (is_resource_shortage(error)) {
      accept_retry_timer_.expires_after(accept_retry_pause);
      accept_retry_timer_.async_wait(
          boost::bind(&server::retry_accept, this, boost::asio::placeholders::error));
    } else {
      arm_accept();
    }
    return;
  }

  const std::string thread_id = thread_id_text();
  client_key const& client = accepted->accepted(accepted_peer_);
  // Both lines in one write: no other line comes between them.
  LOG_HEAD(error) << "ThreadId : " << thread_id << '\n';
  LOG_HEAD(info) << "Connection established with client! [" << client.peer.ip << ":"
                 << client.peer.port << "]" << std::endl;
  waiting_.admit(std::move(accepted));
  pending_session_ = make_session();
  arm_accept();
}

void server::receive_data(boost::shared_ptr<const message_buffer> text, message_origin origin) {
  assert(runs(worker_context_));
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  const boost::shared_ptr<TcpData> record = boost::make_shared<TcpData>();
  record->text = std::move(text);
  record->port = origin.client.peer.port;
  record->origin = std::move(origin);
  queue_.push(record);
}

void server::process_queue() {
  if (!up_.get()) {
    return;
  }
  const std::string thread_id = thread_id_text();
  LOG_LINE(error, "ThreadId : " << thread_id);
  while (!stop_flag_.load(std::memory_order_acquire)) {
    // As on the workers: an error is logged, and the next period goes on.
    try {
      const std::lock_guard<std::mutex> turn(processing_hold_);
      answer(queue_.pop());
    } catch (std::exception const& e) {
      LOG_LINE(error, " Exception: " << e.what());
    }
    boost::this_thread::sleep_for(boost::chrono::milliseconds(settings::processing_period.count()));
  }
  LOG_LINE(error, "Exit : " << thread_id);
}

boost::shared_ptr<session> server::make_session() {
  const boost::shared_ptr<session> made = boost::make_shared<session>(
      socket_context_,
      [this](boost::shared_ptr<const message_buffer> text, message_origin origin) {
        receive_data(std::move(text), std::move(origin));
      },
      limits_, budget_);
  made->setHandler(registry_);
  return made;
}

unsigned short server::port() const {
  return acceptor_.local_endpoint().port();
}

void server::arm_accept() {
  // The accept itself reports the client's address: it has it even for a client that reset
  // before the handler runs, which the socket could no longer tell.
  acceptor_.async_accept(pending_session_->get_socket(), accepted_peer_,
                         boost::bind(&server::accept_handler, this, pending_session_,
                                     boost::asio::placeholders::error));
}

void server::defer_silent_accepts() {
  // The kernel keeps a client that has sent nothing yet to itself for about this long: it costs
  // no descriptor, no session and no line until it speaks.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.read_idle).count();
  const int deferral = static_cast<int>(std::clamp<decltype(seconds)>(seconds, 1, 3600));
  if (::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral,
                   sizeof deferral) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "cannot defer accepts");
  }
}

void server::post_start() {
  boost::asio::post(worker_context_, [this] { start_next(); });
}

void server::reserve_descriptors() {
  // The console may hold a descriptor of its own (for a pipe or a terminal), and the sessions'
  // context sets up its event loop, with its descriptors, at its first socket: both are counted
  // before the room for a client is.
  console::instance();
  { const boost::asio::ip::tcp::socket first(socket_context_); }
  const int probe = spare_.take() ? ::fcntl(spare_.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (probe < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "no descriptor left to serve a client");
  }
  ::close(probe);
}

bool server::refuse_waiting_client() {
  // The spare descriptor makes room for the client that waits, which is closed at once: left in
  // the backlog, it would hang until one of the others goes.
  if (spare_.get() < 0) {
    spare_.take();
    return false;
  }
  spare_.release();
  boost::asio::ip::tcp::endpoint peer;
  socklen_t size = static_cast<socklen_t>(peer.capacity());
  const int client = ::accept4(acceptor_.native_handle(), peer.data(), &size, SOCK_CLOEXEC);
  if (client >= 0) {
    peer.resize(size);
    const peer_identity refused = identity_of(peer);
    ::close(client);
    LOG_LINE(error, "No descriptor left to serve the client, connection closed! ["
                        << refused.ip << ":" << refused.port << "]");
  }
  return spare_.take() && client >= 0;
}

bool server::spare_descriptor::take() {
  if (fd_ < 0) {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return fd_ >= 0;
}

void server::spare_descriptor::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

sigset_t server::mask_stop_signals(int how) noexcept {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : stop_signals) {
    sigaddset(&signals, number);
  }
  sigset_t found;
  pthread_sigmask(how, &signals, &found);
  return found;
}

void server::retry_accept(boost::system::error_code const& error) {
  assert(runs(acceptor_context_));
  if (!error) {
    arm_accept();
  }
}

void server::start_next() {
  assert(runs(worker_context_));
  // A stop leaves the sessions that wait to the room, unstarted.
  if (stop_flag_.load(std::memory_order_acquire)) {
    return;
  }
  if (std::optional<waiting_room::ready_session> next = waiting_.take_next()) {
    next->waiting->start(next->first_byte);
  }
}

std::unique_lock<std::mutex> server::hold_processing() {
  return std::unique_lock<std::mutex>(processing_hold_);
}

void server::answer(boost::shared_ptr<TcpData> record) {
  // Read once the construction is over, which the processing thread has waited for.
  assert(boost::this_thread::get_id() == processing_thread_.get_id());
  if (!record) {
    return;
  }
  if (const boost::shared_ptr<session> found = registry_->GetSession(record->origin.client)) {
    found->send();
  }
  // The record goes here, not after the pause, so that its session may close at once.
}

void server::start_threads(unsigned int worker_threads) {
  // The new threads keep the calling thread's mask, so the signals reach only the thread that
  // runs the signal set: elsewhere their handler would cut a blocking call short.
  struct mask_restored_on_return {
    const sigset_t found = mask_stop_signals(SIG_BLOCK);
    ~mask_restored_on_return() { pthread_sigmask(SIG_SETMASK, &found, nullptr); }
  } const blocked;
  boost::thread::attributes small_stack;
  if (thread_stack != 0) {
    small_stack.set_stack_size(thread_stack);
  }
  for (unsigned int i = 0; i < worker_threads; ++i) {
    // The group owns the thread from here on.
    worker_threads_.add_thread(
        new boost::thread(small_stack, [this] { worker_thread_callback(worker_context_); }));
  }
  processing_thread_ = boost::thread(small_stack, [this] { process_queue(); });
}

void server::join_threads() {
  if (processing_thread_.joinable()) {
    processing_thread_.join();
  }
  worker_threads_.join_all();
}

// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "common/memory_budget.hpp"
#include "common/message_buffer.hpp"
#include "common/messagequeue.hpp"
#include "packet.hpp"
#include "waiting_room.hpp"

class handler;
class session;

/// The process's one server: accepts clients, reads each on a worker thread, and answers the
/// queued messages on the processing thread.
/// Built on one thread; `start` runs the acceptor context (accepts, the waiting room, the
/// signals) on whoever calls it; destroyed on any one thread once `start` has returned. In the
/// program all three are the main thread; tests use two or three. The destructor joins every
/// thread it started, so none outlives the members it reads. The queue and the registry guard
/// themselves, the stop flag and the memory budget are atomic, and the acceptor's and the
/// workers' contexts are safe to stop from any thread; the pending session, the acceptor, the
/// timer and the spare descriptor are used by the constructor, then only by whoever runs the
/// acceptor context. Debug builds assert the thread of every handler.
class server {
 public:
  /// The signals that stop the server: SIGINT, SIGTERM, and SIGHUP (the terminal went away).
  static constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

  /// Blocks (`SIG_BLOCK`) or unblocks (`SIG_UNBLOCK`) the stop signals on the calling thread, and
  /// so on the threads it starts from then on; returns the mask it found.
  static sigset_t mask_stop_signals(int how) noexcept;

  /// Listens on `address`:`port` (port 0: one the system picks), starts `worker_threads` worker
  /// threads and the processing thread, and arms the first accept and the signal wait. Every
  /// client is held to `limits`; all messages together hold at most `message_memory` bytes
  /// (0: what `memory_budget::for_this_process` allows). Raises what fails, also when too few
  /// descriptors are left to serve one client.
  server(std::string address, unsigned short port, unsigned int worker_threads,
         connection_limits limits = {}, std::size_t message_memory = 0);
  ~server();

  server(server const&) = delete;
  server& operator=(server const&) = delete;

  /// Runs the accept loop and the signal handling on the calling thread until the stop.
  void start();

  /// Stops accepting, ends the worker loops, the processing loop and every running session.
  /// Safe to call from any thread, and more than once.
  void stop() noexcept;

  /// The port the server listens on.
  unsigned short port() const;

  /// Keeps the processing thread from taking a message for as long as the lock it returns is
  /// held (from the end of the period under way, if any), so that a test sees the queue as the
  /// senders leave it. To be let go before `stop`, which waits for the processing thread.
  std::unique_lock<std::mutex> hold_processing();

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // On whoever runs the acceptor context (and `arm_accept` and `make_session` in the
  // constructor too).
  void accept_handler(boost::shared_ptr<session> accepted, boost::system::error_code const& error);
  void retry_accept(boost::system::error_code const& error);
  void arm_accept();
  boost::shared_ptr<session> make_session();
  bool refuse_waiting_client();
  void post_start();

  // On a worker thread.
  void worker_thread_callback(boost::asio::io_context& context) noexcept;
  void start_next();
  void receive_data(boost::shared_ptr<const message_buffer> text, message_origin origin);

  // On the processing thread.
  void process_queue();
  void answer(boost::shared_ptr<TcpData> record);

  // In the constructor and the destructor.
  void defer_silent_accepts();
  void reserve_descriptors();
  void start_threads(unsigned int worker_threads);
  void join_threads();

  connection_limits limits_;
  // Taken from by every message while it lives; messages live in sessions and queued records,
  // which all go before it.
  memory_budget budget_;
  // The sessions' sockets: all their I/O blocks, so no thread runs this context, and once a
  // session has left the waiting room no event on its socket wakes any thread. It outlives
  // everything that holds a session.
  boost::asio::io_context socket_context_;
  boost::asio::io_context acceptor_context_;
  work_guard acceptor_work_;
  boost::asio::io_context worker_context_;
  work_guard worker_work_;
  boost::thread_group worker_threads_;
  boost::asio::ip::tcp::endpoint endpoint_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::shared_ptr<handler> registry_;
  boost::shared_ptr<session> pending_session_;
  boost::asio::ip::tcp::endpoint accepted_peer_;  // filled by the outstanding accept
  boost::asio::signal_set signals_;
  boost::asio::steady_timer accept_retry_timer_;
  // Kept open on /dev/null, to close a client with when descriptors run out; closed with the
  // server, however its construction ends.
  class spare_descriptor {
   public:
    spare_descriptor() = default;
    ~spare_descriptor() { release(); }
    spare_descriptor(spare_descriptor const&) = delete;
    spare_descriptor& operator=(spare_descriptor const&) = delete;
    /// Opens it, unless it is open; whether it is.
    bool take();
    /// Closes it, unless it is closed.
    void release();
    int get() const { return fd_; }

   private:
    int fd_ = -1;
  };
  spare_descriptor spare_;
  // Accepted sessions until a worker takes them: the silent ones, and those that have spoken,
  // best first. Each session that joins its ready list posts one start to the workers.
  waiting_room waiting_;
  boost::thread processing_thread_;
  // Held by the processing thread while it takes a message and answers it, and by a caller of
  // `hold_processing`; guards no data, only the processing thread's turn at the queue.
  std::mutex processing_hold_;
  messagequeue queue_;
  std::atomic<bool> stop_flag_;
  // Set once, at the end of construction: true when the server is up, false when it could not
  // be built. The processing thread waits for it, so it writes nothing before the server is up.
  std::promise<bool> constructed_;
  std::future<bool> up_;
};

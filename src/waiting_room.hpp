// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "packet.hpp"

class session;

/// How a session that waits for a worker stands; workers take the groups in this order, and
/// each group in the order its sessions became ready.
enum class readiness {
  behind,   ///< to be let go at once: too slow for the minimum rate while it waited, or silent
            ///< for the whole idle limit
  whole,    ///< its client has ended its message (or the connection)
  sending,  ///< its client is still sending
};

/// What a look at the socket of a session still sending found while it waits for a worker.
struct waiting_socket {
  bool ended = false;              ///< the client's stream has ended, or the connection failed
  std::size_t unread = 0;          ///< bytes that have come and wait to be read
  std::size_t receive_buffer = 0;  ///< the socket's receive buffer, `SO_RCVBUF`
};

/// What becomes of a waiting session still sending.
enum class wait_verdict {
  ended,       ///< whole now
  behind,      ///< below the minimum rate: let go at once
  takes_turn,  ///< its bytes filled its buffer within the grace: only the window the server kept
               ///< shut holds it back, so it waits among the whole messages, and its rate counts
               ///< from its worker's first read
  full,        ///< below the rate only because its buffer is full, which it filled after the
               ///< grace: judged from its worker's first read instead, never for the wait, but
               ///< still behind the whole messages
  keeps_up,    ///< not behind yet; look again at `earliest_behind`
};

/// Judges a session still sending by what a look at its socket found, `waited` after its first
/// bytes came. `first_look`: this is its first look, which comes as the minimum rate's grace
/// ends.
wait_verdict judge_waiting(waiting_socket const& socket, std::chrono::steady_clock::duration waited,
                           bool first_look, connection_limits const& limits);

/// When a waiting session whose first bytes came at `first_byte`, with `unread` bytes in all,
/// can fall behind at the earliest: the bytes waiting can only grow while nobody reads them.
std::chrono::steady_clock::time_point earliest_behind(
    std::chrono::steady_clock::time_point first_byte, std::size_t unread,
    connection_limits const& limits);

/// Where accepted sessions wait until a worker takes them: silent ones in the room until their
/// clients speak, then those that have spoken in the ready list, best first.
/// Owned by the server. `admit`, `let_go_longest_silent` and the room's handlers run on whoever
/// runs `context` (the acceptor context); `take_next` and `ready_count` on any thread.
/// `ready_mutex_` guards the ready list; the silent guests are that one thread's.
class waiting_room {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  /// A session a worker is to start, and when its first bytes came; none when its rate counts
  /// from the worker's first read (it never spoke, or only its full buffer held it back).
  struct ready_session {
    boost::shared_ptr<session> waiting;
    std::optional<time_point> first_byte;
  };

  /// An empty room on `context` whose clients are held to `limits`; `one_more_ready` is called
  /// once for every session that joins the ready list, on the room's thread, so that a worker
  /// comes to take one.
  waiting_room(boost::asio::io_context& context, connection_limits limits,
               boost::function<void()> one_more_ready);
  ~waiting_room();

  waiting_room(waiting_room const&) = delete;
  waiting_room& operator=(waiting_room const&) = delete;

  /// Keeps `guest`, accepted just now, until its client has something to say; puts it on the
  /// ready list at once when its socket is readable already, or cannot be watched.
  void admit(boost::shared_ptr<session> guest);

  /// Closes the session whose client has been silent the longest; false when none waits.
  /// Sessions on the ready list have spoken and are not chosen.
  bool let_go_longest_silent();

  /// Takes the best session of the ready list off it: the first that is behind, else the first
  /// whole, else the first still sending. Senders whose look is due are judged first, as the
  /// room's timer would. From here on its socket wakes no thread but the caller's.
  std::optional<ready_session> take_next();

  /// How many sessions of `group` the ready list holds.
  std::size_t ready_count(readiness group) const;

  /// When the room's timer looks at the senders next; `never` when it is idle. Only on the room's
  /// thread: the timer is that thread's.
  time_point next_look_at() const;

 private:
  struct guest_entry {
    boost::shared_ptr<session> waiting;
    time_point idle_deadline;
  };
  using guests = std::map<std::uint64_t, guest_entry>;
  static constexpr time_point never = time_point::max();

  struct ready_entry {
    boost::shared_ptr<session> waiting;
    std::optional<time_point> first_byte;  // as `ready_session` gives it
    // For a session still sending that is judged while it waits: when it is looked at next, at
    // first as its grace ends, then when it can fall behind. `never` for the others.
    time_point next_look;
    bool looked_at;  // whether a look has judged it yet: the first is the one at its grace
    bool watched;    // still in the epoll set, for the end of its stream

    // Its rate counts from its worker's first read, not from its first bytes; no look judges it
    // again.
    void rate_from_first_read() {
      first_byte.reset();
      next_look = never;
    }
  };
  // When the senders' looks are due next: the first looks, at their graces' ends, and the later
  // ones, which may be spaced out.
  struct looks_due {
    time_point first = never;
    time_point later = never;
  };
  // By key, so in the order the sessions became ready.
  using ready_group = std::map<std::uint64_t, ready_entry>;

  void watch_events();
  void events_handler(boost::system::error_code const& error);
  void watch_idle_deadline();
  void idle_deadline_handler(boost::system::error_code const& error);
  void hand_over(guests::iterator leaving, std::uint32_t events);
  void unwatch(int socket);

  void add_ready(std::uint64_t key, ready_entry entry, readiness group);
  void stream_ended(std::uint64_t key);
  void look_at_senders();
  void watch_senders(time_point next);
  void senders_handler(boost::system::error_code const& error);
  ready_group& group(readiness which) { return ready_[static_cast<std::size_t>(which)]; }

  // Under `held`, the caller's lock on `ready_mutex_`, on any thread.
  using ready_lock = std::unique_lock<std::mutex>;
  looks_due judge_due_senders(ready_lock& held, time_point now);
  bool judge_sender(ready_lock& held, ready_group::iterator sender, time_point now);
  void promote(ready_lock& held, ready_group::iterator sender, readiness to);

  boost::asio::io_context& context_;
  connection_limits limits_;
  boost::function<void()> one_more_ready_;
  const int epoll_;  // the epoll instance, which `events_` owns; workers take sockets off it
  boost::asio::posix::stream_descriptor events_;

  // Keys of guests and of the ready list alike, and of their sockets in the epoll set, in the
  // order they came; the room's thread's alone, as are the guests and the two timers.
  std::uint64_t last_key_ = 0;
  // The silent guests, in the order of their accepts: the first is the longest silent and the
  // first whose idle limit passes.
  guests guests_;
  boost::asio::steady_timer idle_deadline_;
  bool idle_deadline_armed_ = false;
  boost::asio::steady_timer senders_look_;
  time_point senders_look_at_ = never;  // when `senders_look_` fires; never: idle

  mutable std::mutex ready_mutex_;  // guards `ready_` and `next_due_`
  std::array<ready_group, 3> ready_;
  // No sender's look is due before this; a take looks at the senders only from then on.
  time_point next_due_ = never;
};

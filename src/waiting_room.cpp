// SPDX-License-Identifier: MIT
#include "waiting_room.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "common/thread_check.hpp"
#include "session.hpp"

using std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds senders_look_spacing(10);

constexpr std::uint32_t ended_events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
static_assert(EPOLLRDHUP == POLLRDHUP && EPOLLHUP == POLLHUP && EPOLLERR == POLLERR,
              "poll and epoll report the end of a stream alike");

int new_epoll() {
  const int instance = ::epoll_create1(EPOLL_CLOEXEC);
  if (instance < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
  }
  return instance;
}

waiting_socket look_at(int socket) {
  waiting_socket found;
  pollfd end{socket, POLLRDHUP, 0};
  found.ended = ::poll(&end, 1, 0) != 0;  // a failed look hands the session to a worker
  int unread = 0;
  if (::ioctl(socket, FIONREAD, &unread) == 0 && unread > 0) {
    found.unread = static_cast<std::size_t>(unread);
  }
  int buffer = 0;
  socklen_t size = sizeof buffer;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer, &size) == 0 && buffer > 0) {
    found.receive_buffer = static_cast<std::size_t>(buffer);
  }
  return found;
}

}  // namespace

wait_verdict judge_waiting(waiting_socket const& socket, steady_clock::duration waited,
                           bool first_look, connection_limits const& limits) {
  if (socket.ended) {
    return wait_verdict::ended;
  }
  // Measured: a full buffer holds most of `SO_RCVBUF` (110-128 KB of 131,072; 4-6 KB of 8,192).
  // A quarter of it within the grace is over three times the minimum rate.
  const bool full = socket.unread >= socket.receive_buffer / 4;
  const bool within_rate = waited <= limits.time_allowed(socket.unread);
  // A first look that came late cannot tell whether the buffer filled within the grace: the
  // rate on the bytes there says whether it may have.
  if (first_look && full && within_rate) {
    return wait_verdict::takes_turn;
  }
  if (within_rate) {
    return wait_verdict::keeps_up;
  }
  return full ? wait_verdict::full : wait_verdict::behind;
}

steady_clock::time_point earliest_behind(steady_clock::time_point first_byte, std::size_t unread,
                                         connection_limits const& limits) {
  const auto allowed = limits.time_allowed(unread);
  // Just past the limit: `judge_waiting` lets go only once it has been crossed.
  return first_byte + allowed + std::chrono::milliseconds(1);
}

waiting_room::waiting_room(boost::asio::io_context& context, connection_limits limits,
                           boost::function<void()> one_more_ready)
    : context_(context),
      limits_(limits),
      one_more_ready_(std::move(one_more_ready)),
      epoll_(new_epoll()),
      events_(context, epoll_),
      idle_deadline_(context),
      senders_look_(context) {
  watch_events();
}

// The sessions still here go with the room, unstarted.
waiting_room::~waiting_room() = default;

void waiting_room::admit(boost::shared_ptr<session> guest) {
  assert(runs(context_));
  // Most clients have spoken by the time the kernel hands them over, many of them whole.
  const int socket = guest->get_socket().native_handle();
  pollfd readable{socket, POLLIN | POLLRDHUP, 0};
  const int polled = ::poll(&readable, 1, 0);
  const time_point now = steady_clock::now();
  const std::uint64_t key = ++last_key_;
  epoll_event watched{};
  watched.data.u64 = key;
  if (polled != 0) {
    const bool ended = polled < 0 || (readable.revents & ended_events) != 0;
    watched.events = EPOLLRDHUP;
    const bool watching = !ended && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &watched) == 0;
    add_ready(key, ready_entry{std::move(guest), now, never, false, watching},
              ended ? readiness::whole : readiness::sending);
    return;
  }
  watched.events = EPOLLIN | EPOLLRDHUP;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &watched) != 0) {
    // Not to be watched: a worker waits for it, within the idle limit.
    add_ready(key, ready_entry{std::move(guest), std::nullopt, never, false, false},
              readiness::sending);
    return;
  }
  guests_.emplace(key, guest_entry{std::move(guest), now + limits_.read_idle});
  watch_idle_deadline();
}

bool waiting_room::let_go_longest_silent() {
  assert(runs(context_));
  if (guests_.empty()) {
    return false;
  }
  // The guests are in the order of their accepts.
  const guests::iterator longest = guests_.begin();
  const boost::shared_ptr<session> silent = longest->second.waiting;
  unwatch(silent->get_socket().native_handle());
  guests_.erase(longest);
  silent->let_go();
  return true;
}

std::optional<waiting_room::ready_session> waiting_room::take_next() {
  ready_lock held(ready_mutex_);
  // A sender whose look is due may have earned its turn, or fallen behind, which the room's
  // timer has not seen yet.
  const time_point now = steady_clock::now();
  if (next_due_ <= now) {
    judge_due_senders(held, now);
  }
  for (ready_group& candidates : ready_) {
    if (candidates.empty()) {
      continue;
    }
    ready_entry& best = candidates.begin()->second;
    if (best.watched) {
      unwatch(best.waiting->get_socket().native_handle());
    }
    ready_session taken{std::move(best.waiting), best.first_byte};
    candidates.erase(candidates.begin());
    return taken;
  }
  return std::nullopt;
}

std::size_t waiting_room::ready_count(readiness which) const {
  const std::lock_guard<std::mutex> guard(ready_mutex_);
  return ready_[static_cast<std::size_t>(which)].size();
}

waiting_room::time_point waiting_room::next_look_at() const {
  assert(runs(context_));
  return senders_look_at_;
}

void waiting_room::watch_events() {
  events_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this](boost::system::error_code const& error) { events_handler(error); });
}

void waiting_room::events_handler(boost::system::error_code const& error) {
  assert(runs(context_));
  if (error) {
    return;
  }
  std::array<epoll_event, 64> events{};
  int count = 0;
  do {
    count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < count; ++i) {
      epoll_event const& event = events[static_cast<std::size_t>(i)];
      const guests::iterator found = guests_.find(event.data.u64);
      if (found != guests_.end()) {
        hand_over(found, event.events);
      } else if ((event.events & ended_events) != 0) {
        stream_ended(event.data.u64);
      }
    }
  } while (count == static_cast<int>(events.size()));
  watch_events();
}

void waiting_room::watch_idle_deadline() {
  if (idle_deadline_armed_ || guests_.empty()) {
    return;
  }
  // Guests that leave early leave the timer as it is: it then finds nobody due and moves on.
  idle_deadline_armed_ = true;
  idle_deadline_.expires_at(guests_.begin()->second.idle_deadline);
  idle_deadline_.async_wait(
      [this](boost::system::error_code const& error) { idle_deadline_handler(error); });
}

void waiting_room::idle_deadline_handler(boost::system::error_code const& error) {
  assert(runs(context_));
  idle_deadline_armed_ = false;
  if (error) {
    return;
  }
  // A client silent for the whole idle limit goes to a worker all the same, which finds nothing
  // to read and closes it as it closes any quiet client: at once, so it goes first.
  const time_point now = steady_clock::now();
  while (!guests_.empty() && guests_.begin()->second.idle_deadline <= now) {
    hand_over(guests_.begin(), 0);
  }
  watch_idle_deadline();
}

void waiting_room::hand_over(guests::iterator leaving, std::uint32_t events) {
  boost::shared_ptr<session> ready = std::move(leaving->second.waiting);
  guests_.erase(leaving);
  const int socket = ready->get_socket().native_handle();
  const std::uint64_t key = ++last_key_;
  if (events == 0) {
    unwatch(socket);
    add_ready(key, ready_entry{std::move(ready), std::nullopt, never, false, false},
              readiness::behind);
    return;
  }
  const bool ended = (events & ended_events) != 0;
  // A client still sending stays watched, for the end of its stream alone.
  epoll_event watched{};
  watched.events = EPOLLRDHUP;
  watched.data.u64 = key;
  const bool watching = !ended && ::epoll_ctl(epoll_, EPOLL_CTL_MOD, socket, &watched) == 0;
  if (!watching) {
    unwatch(socket);
  }
  const time_point now = steady_clock::now();
  add_ready(key, ready_entry{std::move(ready), now, never, false, watching},
            ended ? readiness::whole : readiness::sending);
}

void waiting_room::unwatch(int socket) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
}

// The senders' path. A session still sending waits among the senders and is judged by looks at
// its socket until it ends, earns its turn, falls behind or is taken:
//
//   add_ready -> watch_senders         its first look, for its grace's end, on the room's timer
//   senders_handler -> look_at_senders the room's timer fires: look at every due sender, then
//                                      set the timer for the next look (a first look exactly,
//                                      later ones spaced out)
//   judge_due_senders                  goes through the senders, and for each whose look is due:
//   judge_sender                       one look (look_at, judge_waiting) and its verdict: up to
//                                      the whole or the behind, or when to look again
//   take_next                          a worker's take: judge_due_senders first, so that a look
//                                      the timer has not come round to counts before the pick
//   stream_ended                       the end of its stream: up to the whole at once
void waiting_room::add_ready(std::uint64_t key, ready_entry entry, readiness which) {
  assert(runs(context_));
  // A sender is first looked at as its grace ends: by then its buffer may have filled.
  const bool judged = which == readiness::sending && entry.first_byte;
  if (judged) {
    entry.next_look = *entry.first_byte + limits_.message_time;
  }
  const time_point look = entry.next_look;
  {
    const std::lock_guard<std::mutex> guard(ready_mutex_);
    next_due_ = std::min(next_due_, look);
    group(which).emplace(key, std::move(entry));
  }
  if (judged) {
    watch_senders(look);
  }
  one_more_ready_();
}

void waiting_room::stream_ended(std::uint64_t key) {
  assert(runs(context_));
  ready_lock held(ready_mutex_);
  ready_group& senders = group(readiness::sending);
  const ready_group::iterator found = senders.find(key);
  // Not found: a worker has taken it meanwhile.
  if (found != senders.end()) {
    promote(held, found, readiness::whole);
  }
}

// A sender moves up, keeping its place in the order the sessions became ready.
void waiting_room::promote([[maybe_unused]] ready_lock& held, ready_group::iterator sender,
                           readiness to) {
  assert(held.mutex() == &ready_mutex_ && held.owns_lock());
  if (sender->second.watched) {
    unwatch(sender->second.waiting->get_socket().native_handle());
    sender->second.watched = false;
  }
  group(to).insert(group(readiness::sending).extract(sender));
}

// Judges every sender whose look is due, and returns when the next looks are due.
waiting_room::looks_due waiting_room::judge_due_senders(ready_lock& held, time_point now) {
  looks_due next;
  ready_group& senders = group(readiness::sending);
  for (auto entry = senders.begin(); entry != senders.end();) {
    const auto current = entry++;
    if (current->second.next_look > now || judge_sender(held, current, now)) {
      ready_entry const& still = current->second;
      time_point& due = still.looked_at ? next.later : next.first;
      due = std::min(due, still.next_look);
    }
  }
  next_due_ = std::min(next.first, next.later);
  return next;
}

// Looks at a sender's socket and acts on the verdict. Returns whether the sender is still among
// the senders.
bool waiting_room::judge_sender(ready_lock& held, ready_group::iterator sender, time_point now) {
  assert(held.mutex() == &ready_mutex_ && held.owns_lock());
  ready_entry& waiting = sender->second;
  assert(waiting.first_byte);
  const waiting_socket found = look_at(waiting.waiting->get_socket().native_handle());
  const bool first_look = !waiting.looked_at;
  waiting.looked_at = true;
  switch (judge_waiting(found, now - *waiting.first_byte, first_look, limits_)) {
    case wait_verdict::ended:
      promote(held, sender, readiness::whole);
      return false;
    case wait_verdict::behind:
      promote(held, sender, readiness::behind);
      return false;
    case wait_verdict::takes_turn:
      waiting.rate_from_first_read();
      promote(held, sender, readiness::whole);
      return false;
    case wait_verdict::full:
      waiting.rate_from_first_read();
      return true;
    case wait_verdict::keeps_up:
      waiting.next_look = earliest_behind(*waiting.first_byte, found.unread, limits_);
      return true;
  }
  return true;
}

void waiting_room::watch_senders(time_point next) {
  assert(runs(context_));
  if (next >= senders_look_at_) {
    return;
  }
  senders_look_at_ = next;
  // Moving the expiry cancels the wait before; its handler then does nothing.
  senders_look_.expires_at(next);
  senders_look_.async_wait(
      [this](boost::system::error_code const& error) { senders_handler(error); });
}

void waiting_room::senders_handler(boost::system::error_code const& error) {
  assert(runs(context_));
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  senders_look_at_ = never;
  look_at_senders();
}

// Under the lock, so that no worker starts a session whose socket is being looked at. Each look
// goes through every sender: the later looks of a crowd that falls due bit by bit are taken in
// batches, a few milliseconds late at most, which only gives their senders that much longer. A
// first look is never put off: a buffer that fills after the grace has not earned its turn, and
// a late look could not tell.
void waiting_room::look_at_senders() {
  assert(runs(context_));
  const time_point now = steady_clock::now();
  looks_due next;
  {
    ready_lock held(ready_mutex_);
    next = judge_due_senders(held, now);
  }
  const time_point spaced =
      next.later == never ? never : std::max(next.later, now + senders_look_spacing);
  const time_point at = std::min(next.first, spaced);
  if (at != never) {
    watch_senders(at);
  }
}

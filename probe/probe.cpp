// SPDX-License-Identifier: MIT
#include "probe.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#ifndef TCP_SERVER_PROBE_VERSION
// The fallback when the build passes no version. It has to stay a string literal, because the -V
// case joins it to its neighbours by literal concatenation.
#define TCP_SERVER_PROBE_VERSION "unknown"
#endif

namespace probe {

namespace {

using clock = std::chrono::steady_clock;

// Goes to standard error after a bad command line, and to standard output ahead of the longer help
// for -h.
const char usage[] =
    "Usage: tcp_server_probe [-H HOST] [-p PORT] [-b ADDRESS] [-t SECONDS] [-w SECONDS]"
    " [-c SECONDS]\n";

const char help[] =
    "Checks that a tcp_server echoes: connects, sends a short message, ends its sending\n"
    "direction, reads the reply to its end and compares it with the message.\n"
    "\n"
    "  -H, --hostname=HOST   host name or address to connect to (127.0.0.1)\n"
    "  -p, --port=PORT       TCP port (3001)\n"
    "  -b, --bind=ADDRESS    local address to connect from (the system's choice)\n"
    "  -t, --timeout=SECONDS for the connect, the message and the whole reply (10)\n"
    "  -w, --warning=SECONDS WARNING when the echo takes longer\n"
    "  -c, --critical=SECONDS CRITICAL when the echo takes longer\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "\n"
    "Exit status: 0 OK, 1 WARNING, 2 CRITICAL (refused, reset, wrong or short reply,\n"
    "timeout, slower than -c), 3 UNKNOWN (bad usage). See tcp_server_probe(1).\n";

// The longest timeout taken: a day, far beyond any monitoring system's interval.
constexpr double longest_timeout = 86400;

// Leaves the probe field empty, which is how main knows to print the two texts and exit instead of
// connecting. The status line goes to standard output, where a monitoring system reads it, and the
// usage goes to standard error.
command bad_usage(std::string const& reason) {
  command outcome;
  outcome.text = std::string("TCP_SERVER_PROBE UNKNOWN - ") + reason + "\n";
  outcome.errors = usage;
  outcome.exit_status = status::unknown;
  return outcome;
}

// Seconds as the plugins take them: a plain positive decimal number.
std::optional<double> seconds_of(const char* text) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a stale value would make a good
  // number look bad.
  errno = 0;
  const double value = std::strtod(text, &end);
  // The end pointer catches text without a number ("") and text with something after it ("5s").
  // The isfinite test is needed for "nan", which strtod accepts and which would pass both range
  // comparisons, as every comparison with NaN is false.
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > longest_timeout) {
    return std::nullopt;
  }
  return value;
}

// Takes digits only, so signs, spaces and service names such as "http" are refused before
// getaddrinfo could interpret them. Five digits at most keep the number at 99999 or below, so
// strtol cannot overflow; "65536" then fails the range test.
bool valid_port(std::string const& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long number = std::strtol(text.c_str(), nullptr, 10);
  return number >= 1 && number <= 65535;
}

// Formats with a set number of decimals: fixed(1.5, 3) gives "1.500".
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A connected socket of this probe. Closed when it goes: normally once the reply has ended,
// else with a reset, so that the server never keeps a half-open connection of a probe that
// gave up.
class connection {
 public:
  explicit connection(int descriptor) : descriptor_(descriptor) {}
  ~connection() {
    if (!ended_normally_) {
      // Lingering switched on with a time of zero makes close drop unsent data and send a reset
      // instead of the usual orderly end.
      const linger reset{1, 0};
      ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(descriptor_);
  }
  // A copy would close the same descriptor twice, perhaps after the number had been given to
  // another file.
  connection(connection const&) = delete;
  connection& operator=(connection const&) = delete;

  int descriptor() const { return descriptor_; }
  void ended_normally() { ended_normally_ = true; }

 private:
  int descriptor_;
  bool ended_normally_ = false;
};

enum class wait_outcome { ready, timed_out, failed };

// Waits until the socket is ready for `events` or the deadline passes.
wait_outcome wait_for(int descriptor, short events, clock::time_point deadline) {
  for (;;) {
    // Rounds up, so a remainder of 0.4 ms becomes a 1 ms poll. Rounding down would give 0 and
    // report a timeout before the deadline had come.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      return wait_outcome::timed_out;
    }
    pollfd entry{descriptor, events, 0};
    // One poll lasts 60 s at most. When it returns 0, or a signal interrupts it, the loop works
    // out the time left again, so only the check above decides that time is up.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0) {
      return wait_outcome::ready;
    }
    if (ready < 0 && errno != EINTR) {
      return wait_outcome::failed;
    }
  }
}

// Frees a getaddrinfo result on every way out of the function that holds it; null means there is
// nothing to free.
struct address_list {
  addrinfo* first = nullptr;
  ~address_list() {
    if (first) {
      ::freeaddrinfo(first);
    }
  }
};

// The exchange step by step; each step returns false with the result filled in when it fails.
class exchange {
 public:
  // Keeps references to both arguments, so they must outlive the object. The deadline is computed
  // from start_, which works because start_ is declared, and so initialised, before it.
  exchange(settings const& how, std::string const& message)
      : how_(how),
        message_(message),
        start_(clock::now()),
        deadline_(start_ + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(how.timeout))),
        peer_(how.host + " port " + how.port) {}

  // The steps run in order and the first failure skips the rest. The socket is marked as ended
  // normally before the comparison, so a complete reply with wrong content still gets an orderly
  // close. The time is taken on failures too, since the status line prints it either way.
  result run() {
    std::unique_ptr<connection> socket = connect();
    if (socket && send(*socket) && read_reply(*socket)) {
      socket->ended_normally();
      compare();
    }
    outcome_.seconds = seconds_since_start();
    return outcome_;
  }

 private:
  double seconds_since_start() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
  }

  // Sets the state and summary for every outcome, not just faults: compare() also uses it for
  // WARNING and OK.
  void fail(std::string summary, status state = status::critical) {
    outcome_.state = state;
    outcome_.summary = std::move(summary);
  }

  // Gives, for example, "no echo within the 10.000 s timeout, while connecting (0 of 70 bytes
  // back)".
  void timed_out(const char* while_doing) {
    fail("no echo within the " + fixed(how_.timeout, 3) + " s timeout, while " + while_doing +
         " (" + std::to_string(outcome_.bytes_back) + " of " + std::to_string(message_.size()) +
         " bytes back)");
  }

  // Tries the resolved addresses in turn under the one deadline. A refused or unreachable address
  // moves on to the next, and only the last error is reported; a timeout ends the search, as no
  // time is left for another. The name lookup itself is not interrupted by the deadline, but the
  // time it takes counts against it.
  std::unique_ptr<connection> connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    address_list peers;
    // The leading :: is needed on the system's connect, send and shutdown-style calls here where
    // the class has a method of the same name, which would otherwise hide them.
    const int resolved = ::getaddrinfo(how_.host.c_str(), how_.port.c_str(), &hints, &peers.first);
    if (resolved != 0) {
      fail("cannot resolve " + how_.host + ": " + ::gai_strerror(resolved));
      return nullptr;
    }
    std::string last_error = "no address";
    for (addrinfo* peer = peers.first; peer; peer = peer->ai_next) {
      const int descriptor =
          ::socket(peer->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, peer->ai_protocol);
      if (descriptor < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      // Owns the descriptor from here on, so each continue or return below closes it, with a
      // reset.
      auto socket = std::make_unique<connection>(descriptor);
      if (!how_.source.empty() && !bind_source(descriptor, peer->ai_family)) {
        return nullptr;
      }
      // The socket is non-blocking, so EINPROGRESS is the usual answer and means the connection is
      // still being made.
      if (::connect(descriptor, peer->ai_addr, peer->ai_addrlen) != 0 && errno != EINPROGRESS) {
        last_error = std::strerror(errno);
        continue;
      }
      switch (wait_for(descriptor, POLLOUT, deadline_)) {
        case wait_outcome::timed_out:
          timed_out("connecting");
          return nullptr;
        case wait_outcome::failed:
          last_error = std::strerror(errno);
          // Inside the switch, continue goes on to the next address, while the break below only
          // leaves the switch.
          continue;
        case wait_outcome::ready:
          break;
      }
      // Writability says that the attempt is over, not that it succeeded; SO_ERROR holds the
      // result, with 0 for a connection.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
      if (error == 0) {
        return socket;
      }
      last_error = std::strerror(error);
    }
    fail("cannot connect to " + peer_ + ": " + last_error);
    return nullptr;
  }

  // Fixes the local end before connecting. The family is that of the peer address being tried,
  // because a socket cannot be bound to an address of another family. An unusable address text is
  // a usage matter and gives UNKNOWN; an address the system refuses to bind gives CRITICAL.
  bool bind_source(int descriptor, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Accepts numeric addresses only, so no name lookup can take place here.
    hints.ai_flags = AI_NUMERICHOST;
    address_list local;
    const int resolved = ::getaddrinfo(how_.source.c_str(), nullptr, &hints, &local.first);
    if (resolved != 0) {
      fail("cannot take " + how_.source + " as the source address: " + ::gai_strerror(resolved),
           status::unknown);
      return false;
    }
    if (::bind(descriptor, local.first->ai_addr, local.first->ai_addrlen) != 0) {
      fail("cannot connect from " + how_.source + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }

  bool send(connection& socket) {
    std::size_t sent = 0;
    while (sent < message_.size()) {
      // One call may take only part of the message, hence the offset. MSG_NOSIGNAL turns a closed
      // connection into an EPIPE error; SIGPIPE would by default kill the probe before it printed
      // its status line.
      const ssize_t written =
          ::send(socket.descriptor(), message_.data() + sent, message_.size() - sent, MSG_NOSIGNAL);
      if (written >= 0) {
        sent += static_cast<std::size_t>(written);
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      // EAGAIN and EWOULDBLOCK only say that the send buffer is full, so they lead to a wait;
      // other errors end the exchange.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        fail(std::string("sending to ") + peer_ + " failed: " + std::strerror(errno));
        return false;
      }
      if (wait_for(socket.descriptor(), POLLOUT, deadline_) == wait_outcome::timed_out) {
        timed_out("sending");
        return false;
      }
    }
    // The end of the message: the server replies once it has read it.
    if (::shutdown(socket.descriptor(), SHUT_WR) != 0) {
      fail(std::string("ending the message failed: ") + std::strerror(errno));
      return false;
    }
    return true;
  }

  // Reads until the server closes; a reply longer than the message is wrong already.
  bool read_reply(connection& socket) {
    // The spare byte exposes an overlong reply. For a 70-byte message the buffer holds 71: after
    // 70 bytes there is still room for one, so recv returns 0 only at the real end, and a 71st
    // byte fails the check below.
    reply_.resize(message_.size() + 1);
    for (;;) {
      const ssize_t got = ::recv(socket.descriptor(), reply_.data() + outcome_.bytes_back,
                                 reply_.size() - outcome_.bytes_back, 0);
      if (got == 0) {
        // Cuts off the unused part of the buffer, as compare() takes the size of reply_ for the
        // length of the reply.
        reply_.resize(outcome_.bytes_back);
        return true;
      }
      if (got > 0) {
        outcome_.bytes_back += static_cast<std::size_t>(got);
        if (outcome_.bytes_back > message_.size()) {
          fail("the reply from " + peer_ + " is longer than the " +
               std::to_string(message_.size()) + " bytes sent");
          return false;
        }
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // A reset gets its own wording without the system's error text. The byte count shows
        // whether it came before or during the reply.
        fail(std::string(errno == ECONNRESET ? "connection reset by " : "reading from ") + peer_ +
             (errno == ECONNRESET ? "" : std::string(" failed: ") + std::strerror(errno)) +
             " after " + std::to_string(outcome_.bytes_back) + " of " +
             std::to_string(message_.size()) + " bytes back");
        return false;
      }
      if (wait_for(socket.descriptor(), POLLIN, deadline_) == wait_outcome::timed_out) {
        timed_out("reading the reply");
        return false;
      }
    }
  }

  // Runs only after read_reply has seen the end, so the reply is no longer than the message. Once
  // the short case is ruled out the lengths are equal, which the three-iterator mismatch below
  // relies on to stay inside reply_.
  void compare() {
    const double seconds = seconds_since_start();
    const std::string sent = std::to_string(message_.size());
    if (reply_.size() < message_.size()) {
      fail("the reply from " + peer_ + " ended after " + std::to_string(reply_.size()) + " of " +
           sent + " bytes");
      return;
    }
    const auto differs = std::mismatch(message_.begin(), message_.end(), reply_.begin());
    if (differs.first != message_.end()) {
      // Counts from 1: a difference in the very first byte is reported as byte 1.
      fail("the reply from " + peer_ + " differs from the message at byte " +
           std::to_string(differs.first - message_.begin() + 1) + " of " + sent);
      return;
    }
    std::string summary = sent + " bytes echoed in " + fixed(seconds, 3) + " s";
    // Critical is tested first, since a time above it is usually above the warning threshold too.
    // With -w 1 -c 2, 2.5 s is CRITICAL, 1.5 s is WARNING and exactly 1 s is still OK.
    if (how_.critical && seconds > *how_.critical) {
      fail(summary + ", slower than " + fixed(*how_.critical, 3) + " s");
    } else if (how_.warning && seconds > *how_.warning) {
      fail(summary + ", slower than " + fixed(*how_.warning, 3) + " s", status::warning);
    } else {
      fail(summary, status::ok);
    }
  }

  settings const& how_;
  std::string const& message_;
  const clock::time_point start_;
  const clock::time_point deadline_;  // of the whole exchange, from the start of the connect
  const std::string peer_;            // as the status line names it
  std::string reply_;
  result outcome_;
};

}  // namespace

command parse_arguments(std::vector<std::string> const& arguments) {
  // Each long option returns its short letter, so one switch serves both forms. The all-zero entry
  // marks the end of the table for getopt_long.
  static const option long_options[] = {{"hostname", required_argument, nullptr, 'H'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"bind", required_argument, nullptr, 'b'},
                                        {"timeout", required_argument, nullptr, 't'},
                                        {"warning", required_argument, nullptr, 'w'},
                                        {"critical", required_argument, nullptr, 'c'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  // getopt skips the first word as the program's name, which the caller has left out, so a
  // stand-alone name fills that place.
  std::vector<std::string> words{"tcp_server_probe"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    // These pointers lead into the strings of words, so that vector must not change while argv is
    // in use.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  settings how;
  // getopt keeps its place between calls: 0 starts it afresh. Its own messages stay unprinted;
  // the status line says what was wrong.
  optind = 0;
  opterr = 0;
  const int count = static_cast<int>(words.size());
  for (;;) {
    // The leading "+" stops at the first word that is not an option, which is then refused below.
    // The ":" after it makes a missing value return ':' rather than '?', so the two faults get
    // different messages.
    const int letter = ::getopt_long(count, argv.data(), "+:H:p:b:t:w:c:hV", long_options, nullptr);
    if (letter == -1) {
      break;
    }
    const std::string value = optarg ? optarg : "";
    switch (letter) {
      case 'H':
        if (value.empty()) {
          return bad_usage("empty host name");
        }
        how.host = value;
        break;
      case 'p':
        if (!valid_port(value)) {
          return bad_usage("invalid port '" + value + "': a number from 1 to 65535");
        }
        how.port = value;
        break;
      case 'b':
        how.source = value;
        break;
      case 't':
      case 'w':
      case 'c': {
        const auto seconds = seconds_of(value.c_str());
        if (!seconds) {
          return bad_usage(std::string("invalid -") + static_cast<char>(letter) + " '" + value +
                           "': a number of seconds above 0");
        }
        if (letter == 't') {
          how.timeout = *seconds;
        } else if (letter == 'w') {
          how.warning = seconds;
        } else {
          how.critical = seconds;
        }
        break;
      }
      // Help and version return at once, so later arguments go unchecked. The status keeps its
      // default of OK and the probe stays empty.
      case 'h': {
        command outcome;
        outcome.text = std::string(usage) + help;
        return outcome;
      }
      case 'V': {
        command outcome;
        outcome.text = "tcp_server_probe " TCP_SERVER_PROBE_VERSION "\n";
        return outcome;
      }
      case ':':
        return bad_usage(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return bad_usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < count) {
    return bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  }
  // Checked after the loop because the options may come in either order. Equal thresholds pass; a
  // warning above the critical one could never be reported.
  if (how.warning && how.critical && *how.warning > *how.critical) {
    return bad_usage("the warning threshold (-w) is above the critical one (-c)");
  }
  command outcome;
  outcome.probe = how;
  return outcome;
}

std::string unique_message() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Fixed widths keep the message's length the same in every run, whatever the pid.
  char text[96];
  // Zero padding gives 70 bytes with the newline, for example "pid 0000001234", which fits the
  // buffer.
  std::snprintf(text, sizeof text, "tcp_server_probe echo check, pid %010ld at %012lld.%09ld\n",
                static_cast<long>(::getpid()), static_cast<long long>(now.tv_sec), now.tv_nsec);
  return text;
}

result run(settings const& how, std::string const& message) {
  // The exchange is a temporary that ends with this statement, so its references to the arguments
  // stay valid throughout.
  return exchange(how, message).run();
}

const char* status_name(status state) {
  switch (state) {
    case status::ok:
      return "OK";
    case status::warning:
      return "WARNING";
    case status::critical:
      return "CRITICAL";
    case status::unknown:
      break;
  }
  // Also the answer for a value outside the four named statuses.
  return "UNKNOWN";
}

// After the "|" come value, warning, critical, minimum and maximum, with the timeout as the
// maximum. A threshold that was not given leaves its field empty but keeps its semicolon:
// "time=0.012000s;;;0.000000;10.000000 size=70B".
std::string status_line(settings const& how, result const& outcome) {
  const auto threshold = [](std::optional<double> const& seconds) {
    return seconds ? fixed(*seconds, 6) : std::string();
  };
  return std::string("TCP_SERVER_PROBE ") + status_name(outcome.state) + " - " + outcome.summary +
         "|time=" + fixed(outcome.seconds, 6) + "s;" + threshold(how.warning) + ";" +
         threshold(how.critical) + ";0.000000;" + fixed(how.timeout, 6) +
         " size=" + std::to_string(outcome.bytes_back) + "B\n";
}

}  // namespace probe

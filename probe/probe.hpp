// SPDX-License-Identifier: MIT
#pragma once

// The echo probe's core: the command line it takes, one exchange with the server, and the
// status line a monitoring system reads. Single-threaded; nothing here is shared.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace probe {

/// The exit statuses of the Monitoring Plugins.
enum class status { ok = 0, warning = 1, critical = 2, unknown = 3 };

/// What one probe does, from its command line.
struct settings {
  std::string host = "127.0.0.1";
  std::string port = "3001";
  std::string source;     ///< the local address to connect from; empty lets the system choose
  double timeout = 10.0;  ///< seconds, for the connect, the message and the whole reply
  std::optional<double> warning;   ///< seconds
  std::optional<double> critical;  ///< seconds
};

/// What the command line asks for: a probe, or text to print and a status to exit with (help,
/// the version, or UNKNOWN for bad usage).
struct command {
  std::optional<settings> probe;
  std::string text;    ///< for standard output
  std::string errors;  ///< for standard error
  status exit_status = status::ok;
};

/// Reads the command line (argv without the program's name).
command parse_arguments(std::vector<std::string> const& arguments);

/// How one exchange went.
struct result {
  status state = status::critical;
  std::string summary;         ///< what a reader of the status line needs: the bytes, or the fault
  double seconds = 0;          ///< from the start of the connect until the reply ended or failed
  std::size_t bytes_back = 0;  ///< bytes of the reply read
};

/// The message of this run: a fixed text, with the process id and the time, so that no reply
/// of another run can pass for this one's.
std::string unique_message();

/// Connects, sends `message`, ends the sending direction, reads the reply to its end and
/// compares it, all before one deadline; then rates the time against the thresholds. The
/// socket is closed on every way out, with a reset unless the reply ended normally.
result run(settings const& how, std::string const& message);

/// The one line for the monitoring system: state, summary and performance data.
std::string status_line(settings const& how, result const& outcome);

/// The name of a status as the plugins print it ("OK", "WARNING", ...).
const char* status_name(status state);

}  // namespace probe

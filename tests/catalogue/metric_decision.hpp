// SPDX-License-Identifier: MIT
#pragma once

// What an entry of the catalogue says its line moves in the metrics that mtail reads from the
// log (its "metric" field): a list of moves, or none and why. The catalogue's head comment gives
// the format.

#include <string>
#include <vector>

/// One metric a line moves.
struct metric_move {
  enum class how { add, add_n, set };
  /// "tcp_server_replies_sent_total", or with its label:
  /// "tcp_server_clients_let_go_total{reason=\"idle\"}", as mtail's Prometheus text writes it.
  std::string series;
  how op = how::add;
  double amount = 1;  ///< what `add` adds (1 or -1), or what `set` sets
};

struct metric_decision {
  std::vector<metric_move> moves;  ///< empty for none
  std::string why_none;            ///< for none
};

/// Reads a "metric" field's value; throws std::invalid_argument, which names what is wrong.
metric_decision parse_metric_decision(std::string const& text);

/// Whether a metric is a counter: its name ends in "_total".
bool is_counter(std::string const& series);

// SPDX-License-Identifier: MIT
#include "metric_decision.hpp"

#include <cctype>
#include <stdexcept>

namespace {

// Every series must start with this. It also keeps a list of moves from being taken for "none",
// which parse_metric_decision() looks for first.
constexpr const char* prefix = "tcp_server_";

// Takes off spaces only, not tabs. Text of nothing but spaces gives an empty string, which the
// callers treat as missing.
std::string trimmed(std::string const& text) {
  const auto begin = text.find_first_not_of(' ');
  return begin == std::string::npos ? std::string()
                                    : text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

// Lower-case letters, digits and underscores, with no digit first and not empty. Metric names,
// label keys and label values are all held to this.
bool is_name(std::string const& text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  for (const char c : text) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

// "name", or "name{key=\"value\"}".
std::string series_of(std::string const& text) {
  const std::size_t brace = text.find('{');
  const std::string name = text.substr(0, brace);
  if (!is_name(name) || name.rfind(prefix, 0) != 0) {
    throw std::invalid_argument("\"" + text + "\" is no metric of the server (" + prefix + "...)");
  }
  if (brace == std::string::npos) {
    return text;
  }
  const std::size_t equals = text.find('=', brace);
  // For {reason="idle"} the key is "reason" and `quoted` is "idle"} with its opening quote, 7
  // characters long. The shortest that passes is 4 long, a value of one letter. Taking 7 - 3
  // characters from the second on leaves idle. Without an equals sign `quoted` is empty and is
  // refused.
  const std::string key = text.substr(brace + 1, equals - brace - 1);
  const std::string quoted = equals == std::string::npos ? "" : text.substr(equals + 1);
  if (!is_name(key) || quoted.size() < 4 || quoted.front() != '"' ||
      quoted.substr(quoted.size() - 2) != "\"}" || !is_name(quoted.substr(1, quoted.size() - 3))) {
    throw std::invalid_argument("\"" + text + "\": a label reads {key=\"value\"}");
  }
  return text;
}

// Splits at the first space: the series before it, how it moves after it. Which moves are allowed
// depends on whether the series is a counter, so the series is read first.
metric_move move_of(std::string const& item) {
  const std::size_t space = item.find(' ');
  metric_move move;
  move.series = series_of(item.substr(0, space));
  const std::string how = space == std::string::npos ? "" : item.substr(space + 1);
  const bool counter = is_counter(move.series);
  if (how == "+<n>" && counter) {
    // The amount is left at its default, as for this kind it comes from the line itself.
    move.op = metric_move::how::add_n;
  } else if (how.empty() && counter) {
    move.op = metric_move::how::add;
  } else if ((how == "+1" || how == "-1") && !counter) {
    move.op = metric_move::how::add;
    move.amount = how == "+1" ? 1 : -1;
  } else if (how == "=0" && !counter) {
    move.op = metric_move::how::set;
    move.amount = 0;
  } else {
    throw std::invalid_argument(
        "\"" + item + "\": a counter (..._total) goes up by 1 (nothing after it) or by +<n>, a " +
        "gauge by +1 or -1, or is set to =0");
  }
  return move;
}

}  // namespace

bool is_counter(std::string const& series) {
  // The label is cut off first, since with it the text would end in a brace. A name that is
  // nothing but "_total" is no counter.
  const std::string name = series.substr(0, series.find('{'));
  return name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
}

metric_decision parse_metric_decision(std::string const& text) {
  metric_decision decision;
  // Whatever starts with "none" must have the full form "none: why", so that a reason cannot be
  // left out.
  if (text.rfind("none", 0) == 0) {
    if (text.rfind("none: ", 0) != 0 || trimmed(text.substr(6)).empty()) {
      throw std::invalid_argument("\"metric: none: \" is followed by why the line moves nothing");
    }
    decision.why_none = trimmed(text.substr(6));
    return decision;
  }
  std::size_t at = 0;
  // `<=` gives a text that ends in a comma one more round, in which the item is empty and refused.
  // An empty text is refused the same way.
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string item =
        trimmed(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (item.empty()) {
      throw std::invalid_argument("\"" + text + "\": an empty item in the list of metrics");
    }
    const metric_move move = move_of(item);
    for (auto const& other : decision.moves) {
      // The label is part of the comparison, so one line may move two labels of the same metric.
      if (other.series == move.series) {
        throw std::invalid_argument("\"" + move.series + "\" is named twice");
      }
    }
    decision.moves.push_back(move);
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  return decision;
}

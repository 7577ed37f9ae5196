// SPDX-License-Identifier: MIT
#include "catalogue.hpp"

#include "metric_decision.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// What a hole matches, checked on a candidate's whole text.
bool all_of(std::string_view text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [is](char c) {
    return is(static_cast<unsigned char>(c)) != 0;
  });
}

int is_lower_hex(int c) {
  return std::isdigit(c) || (c >= 'a' && c <= 'f');
}

int is_address_char(int c) {
  return std::isalnum(c) || c == '.' || c == ':' || c == '%' || c == '_' || c == '-';
}

bool fits_hole(std::string const& hole, std::string_view text) {
  if (hole == "text") {
    return true;
  }
  if (hole == "thread") {
    return text == "{Not-any-thread}" || all_of(text, is_lower_hex);
  }
  if (hole == "ip") {
    return all_of(text, is_address_char);
  }
  if (hole == "port") {
    return all_of(text, std::isdigit) && text.size() <= 5 && std::stoul(std::string(text)) <= 65535;
  }
  if (hole == "n") {
    return all_of(text, std::isdigit);
  }
  // "seconds": tenths, as "20.4".
  const std::size_t point = text.find('.');
  return point != std::string_view::npos && all_of(text.substr(0, point), std::isdigit) &&
         text.size() == point + 2 && std::isdigit(static_cast<unsigned char>(text.back()));
}

std::string trimmed(std::string const& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return std::string();
  }
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

std::string joined(std::vector<std::string> const& lines, char between = ' ') {
  std::string text;
  for (auto const& line : lines) {
    text += (text.empty() ? "" : std::string(1, between)) + line;
  }
  return text;
}

std::string head_key(std::string_view tag, std::string_view file, std::string_view function) {
  std::string key(tag);
  key += '\x1f';
  key += file;
  key += '\x1f';
  key += function;
  return key;
}

using block = std::vector<std::pair<std::size_t, text_field>>;

// A block's fields by key, each once; a key outside `allowed` is an error.
std::map<std::string, std::pair<std::size_t, text_field const*>> fields_of(
    block const& fields, std::set<std::string> const& allowed, std::string const& name) {
  std::map<std::string, std::pair<std::size_t, text_field const*>> by_key;
  for (auto const& [at, field] : fields) {
    const std::string where = name + ":" + std::to_string(at) + ": ";
    if (allowed.count(field.key) == 0) {
      throw catalogue_error(where + "no field \"" + field.key + "\" here");
    }
    if (!by_key.emplace(field.key, std::make_pair(at, &field)).second) {
      throw catalogue_error(where + "\"" + field.key + "\" given twice");
    }
  }
  return by_key;
}

}  // namespace

std::vector<std::string> const& message_pattern::hole_names() {
  static const std::vector<std::string> names = {"thread", "ip", "port", "n", "seconds", "text"};
  return names;
}

message_pattern::message_pattern(std::string const& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string::npos) {
      pieces_.push_back({false, text.substr(at)});
      break;
    }
    if (open > at) {
      pieces_.push_back({false, text.substr(at, open - at)});
    }
    const std::size_t close = text.find('>', open);
    const std::string name =
        close == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
    auto const& names = hole_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw std::invalid_argument(
          "\"" +
          text.substr(open, close == std::string::npos ? std::string::npos : close + 1 - open) +
          "\" is no hole: a pattern's holes are <thread>, <ip>, <port>, "
          "<n>, <seconds> and <text>");
    }
    if (!pieces_.empty() && pieces_.back().hole) {
      throw std::invalid_argument("two holes side by side cannot be told apart: " + text);
    }
    pieces_.push_back({true, name});
    at = close + 1;
  }
  for (auto const& one : pieces_) {
    literal_size_ += one.hole ? 0 : one.text.size();
  }
}

bool message_pattern::matches(std::string_view text) const {
  return matches_from(0, text);
}

// Literal pieces must match where they stand; a hole takes any length that fits it and lets the
// rest match, the longest first.
bool message_pattern::matches_from(std::size_t index, std::string_view rest) const {
  if (index == pieces_.size()) {
    return rest.empty();
  }
  piece const& one = pieces_[index];
  if (!one.hole) {
    return rest.substr(0, one.text.size()) == one.text &&
           matches_from(index + 1, rest.substr(one.text.size()));
  }
  for (std::size_t size = rest.size() + 1; size-- > 0;) {
    // The literal after a hole must begin where the hole ends: a cheap test first.
    if (index + 1 < pieces_.size() &&
        rest.substr(size, 1) != pieces_[index + 1].text.substr(0, 1)) {
      continue;
    }
    if (fits_hole(one.text, rest.substr(0, size)) && matches_from(index + 1, rest.substr(size))) {
      return true;
    }
  }
  return false;
}

std::optional<log_line_fields> split_log_line(std::string_view line) {
  log_line_fields fields;
  std::size_t at = 0;
  for (const std::string_view tag : {"[INF]", "[ERR]", "[WRN]", ""}) {
    if (line.substr(0, tag.size() + 3) == std::string(tag) + " : ") {
      fields.tag = line.substr(0, tag.size());
      at = tag.size() + 3;
      break;
    }
    if (tag.empty()) {
      return std::nullopt;
    }
  }
  const std::size_t file_end = line.find(": ", at);
  if (file_end == std::string_view::npos || file_end == at) {
    return std::nullopt;
  }
  fields.file = line.substr(at, file_end - at);
  at = file_end + 2;
  const std::size_t function_end = line.find("(): ", at);
  if (function_end == std::string_view::npos || function_end == at) {
    return std::nullopt;
  }
  fields.function = line.substr(at, function_end - at);
  at = function_end + 4;
  const std::size_t number_end = line.find(": ", at);
  if (number_end == std::string_view::npos || number_end == at ||
      !all_of(line.substr(at, number_end - at), std::isdigit)) {
    return std::nullopt;
  }
  fields.number = line.substr(at, number_end - at);
  fields.message = line.substr(number_end + 2);
  return fields;
}

log_catalogue log_catalogue::load(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw catalogue_error(path + ": cannot be read");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), path);
}

log_catalogue log_catalogue::parse(std::string const& text, std::string const& name) {
  log_catalogue catalogue;
  catalogue.name_ = name;
  block fields;
  std::istringstream in(text);
  std::string line;
  for (std::size_t at = 1; std::getline(in, line); ++at) {
    const std::string where = name + ":" + std::to_string(at) + ": ";
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    if (trimmed(line).empty()) {
      catalogue.add_block(fields, name);
      fields.clear();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields.empty()) {
        throw catalogue_error(where + "a continued value with no field before it");
      }
      fields.back().second.lines.push_back(trimmed(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      throw catalogue_error(where + "neither \"key: value\" nor a continued value");
    }
    fields.push_back({at, {line.substr(0, colon), {}}});
    const std::string value = trimmed(line.substr(colon + 1));
    if (!value.empty()) {
      fields.back().second.lines.push_back(value);
    }
  }
  catalogue.add_block(fields, name);
  if (catalogue.entries_.empty()) {
    throw catalogue_error(name + ": no entries");
  }
  catalogue.index();
  return catalogue;
}

void log_catalogue::add_block(block const& fields, std::string const& name) {
  if (fields.empty()) {
    return;
  }
  auto const& [at, first] = fields.front();
  const std::string where = name + ":" + std::to_string(at) + ": ";
  if (first.key == "section") {
    if (!groups_.empty() || !entries_.empty() || !preamble_.empty()) {
      throw catalogue_error(where + "the section block comes first, once");
    }
    for (auto const& [line, field] : fields) {
      if (field.key == "section") {
        continue;
      }
      if (field.key != "about" && field.key != "display" && field.key != "example") {
        throw catalogue_error(name + ":" + std::to_string(line) + ": no field \"" + field.key +
                              "\" in the section block");
      }
      if (field.key == "example") {
        example_ = joined(field.lines);
      }
      preamble_.push_back(field);
    }
    if (example_.empty()) {
      throw catalogue_error(where + "the section block needs an example");
    }
  } else if (first.key == "group") {
    log_group group;
    group.title = joined(first.lines);
    for (auto field = fields.begin() + 1; field != fields.end(); ++field) {
      if (field->second.key != "about") {
        throw catalogue_error(name + ":" + std::to_string(field->first) +
                              ": a group has only \"about\" paragraphs");
      }
      group.text.push_back(field->second);
    }
    groups_.push_back(std::move(group));
  } else if (first.key == "message") {
    add_entry(fields, name);
  } else {
    throw catalogue_error(where + "a block begins with \"section\", \"group\" or \"message\"");
  }
}

void log_catalogue::add_entry(block const& fields, std::string const& name) {
  const std::string where = name + ":" + std::to_string(fields.front().first) + ": ";
  if (groups_.empty()) {
    throw catalogue_error(where + "an entry before the first group");
  }
  const auto by_key = fields_of(fields,
                                {"message", "stream", "tag", "file", "function", "source", "kind",
                                 "depends", "metric", "when", "reach", "why"},
                                name);
  // Prose keeps its line breaks, for the man page; the rest is one line.
  const auto value = [&](std::string const& key) -> std::string {
    const auto found = by_key.find(key);
    const char between = key == "when" || key == "depends" ? '\n' : ' ';
    return found == by_key.end() ? std::string() : joined(found->second.second->lines, between);
  };
  const auto need = [&](std::string const& key, bool wanted) {
    if (wanted == value(key).empty()) {
      throw catalogue_error(where + (wanted ? "the entry needs \"" : "no \"") + key +
                            (wanted ? "\"" : "\" in this entry"));
    }
  };

  log_entry entry;
  entry.at = fields.front().first;
  entry.group = groups_.size() - 1;
  const std::string quoted = value("message");
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    throw catalogue_error(where + "a message stands between double quotes");
  }
  entry.message_text = quoted.substr(1, quoted.size() - 2);
  try {
    entry.message = message_pattern(entry.message_text);
  } catch (std::invalid_argument const& e) {
    throw catalogue_error(where + e.what());
  }

  const std::string stream = value("stream");
  if (stream != "stdout" && stream != "stderr") {
    throw catalogue_error(where + "the stream is stdout or stderr");
  }
  entry.where = stream == "stdout" ? log_entry::stream::out : log_entry::stream::err;
  const bool out = entry.where == log_entry::stream::out;
  need("tag", out);
  need("file", out);
  need("function", out);
  need("source", !out);
  entry.tag = value("tag") == "none" ? std::string() : value("tag");
  if (out && entry.tag != "" && entry.tag != "[INF]" && entry.tag != "[ERR]" &&
      entry.tag != "[WRN]") {
    throw catalogue_error(where + "the tag is [INF], [ERR], [WRN] or none");
  }
  entry.file = value("file");
  entry.function = value("function");
  entry.source = value("source");

  const std::map<std::string, log_entry::kind> kinds = {{"routine", log_entry::kind::routine},
                                                        {"limit", log_entry::kind::limit},
                                                        {"fault", log_entry::kind::fault},
                                                        {"depends", log_entry::kind::depends}};
  const auto kind = kinds.find(value("kind"));
  if (kind == kinds.end()) {
    throw catalogue_error(where + "the kind is routine, limit, fault or depends");
  }
  entry.meaning = kind->second;
  need("depends", entry.meaning == log_entry::kind::depends);
  entry.depends = value("depends");
  // Every line is either counted or said not to be, so that a new one is decided on.
  need("metric", true);
  entry.metric = value("metric");
  try {
    parse_metric_decision(entry.metric);
  } catch (std::invalid_argument const& e) {
    throw catalogue_error(where + "metric: " + e.what());
  }
  need("when", true);
  entry.when = value("when");

  std::istringstream reach(value("reach"));
  for (std::string word; reach >> word;) {
    entry.tests.push_back(word);
  }
  if (entry.tests.empty()) {
    throw catalogue_error(where + "the entry needs \"reach\"");
  }
  const std::map<std::string, log_entry::reach> reaches = {{"any", log_entry::reach::any},
                                                           {"chance", log_entry::reach::chance},
                                                           {"never", log_entry::reach::never}};
  const auto word = reaches.find(entry.tests.front());
  if (word != reaches.end()) {
    if (entry.tests.size() != 1) {
      throw catalogue_error(where + "\"" + word->first + "\" stands alone in \"reach\"");
    }
    entry.reached = word->second;
    entry.tests.clear();
  } else {
    entry.reached = log_entry::reach::tests;
  }
  need("why",
       entry.reached == log_entry::reach::chance || entry.reached == log_entry::reach::never);
  entry.why = value("why");

  for (auto const& other : entries_) {
    if (other.where == entry.where && other.tag == entry.tag && other.file == entry.file &&
        other.function == entry.function && other.message_text == entry.message_text) {
      throw catalogue_error(where + "the same line as the entry at line " +
                            std::to_string(other.at));
    }
  }
  entries_.push_back(std::move(entry));
}

void log_catalogue::index() {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    log_entry const& entry = entries_[i];
    if (entry.where == log_entry::stream::out) {
      by_head_[head_key(entry.tag, entry.file, entry.function)].push_back(i);
    } else {
      errors_.push_back(i);
    }
  }
}

namespace {

log_entry const* most_specific(std::vector<log_entry> const& entries,
                               std::vector<std::size_t> const& candidates,
                               std::string_view message) {
  log_entry const* best = nullptr;
  for (const std::size_t i : candidates) {
    log_entry const& entry = entries[i];
    if ((!best || entry.message.literal_size() > best->message.literal_size()) &&
        entry.message.matches(message)) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace

log_entry const* log_catalogue::match_output(std::string_view line) const {
  const std::optional<log_line_fields> fields = split_log_line(line);
  if (!fields) {
    return nullptr;
  }
  const auto found = by_head_.find(head_key(fields->tag, fields->file, fields->function));
  return found == by_head_.end() ? nullptr
                                 : most_specific(entries_, found->second, fields->message);
}

log_entry const* log_catalogue::match_error(std::string_view line) const {
  return most_specific(entries_, errors_, line);
}

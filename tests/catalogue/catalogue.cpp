// SPDX-License-Identifier: MIT
#include "catalogue.hpp"

#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/tagfile.h>
#include <regex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

// Empty text fails, unlike with std::all_of, so callers get "at least one character". The cast
// keeps a negative char from reaching the <cctype> functions, for which that is undefined
// behaviour.
bool all_of(std::string_view text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [is](char c) {
    return is(static_cast<unsigned char>(c)) != 0;
  });
}

// What each hole matches, as a POSIX extended regular expression. A port is at most five digits
// and at most 65535.
std::string hole_expression(std::string const& hole) {
  // The keys must match the names in message_pattern::hole_names(). Alternatives stand in
  // parentheses because the expression is pasted between literal pieces; a bare "|" would split
  // the whole pattern in two.
  static const std::map<std::string, std::string> expressions = {
      {"thread", "(\\{Not-any-thread\\}|[0-9a-f]+)"},
      {"ip", "[A-Za-z0-9.:%_-]+"},
      {"port", "([0-9]{1,4}|[0-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])"},
      {"n", "[0-9]+"},
      {"seconds", "[0-9]+\\.[0-9]"},
      {"text", ".*"},
  };
  // The constructor checks a hole's name before asking for its expression; a name listed there but
  // missing here would surface as std::out_of_range.
  return expressions.at(hole);
}

// Puts a backslash before each character that an extended regular expression treats as special, so
// that it matches itself: "to [" becomes "to \[".
std::string literal_expression(std::string const& text) {
  std::string expression;
  for (const char c : text) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) {
      expression += '\\';
    }
    expression += c;
  }
  return expression;
}

// Strips blanks and tabs only, so a carriage return stays. Text of nothing but blanks gives an
// empty string.
std::string trimmed(std::string const& text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return std::string();
  }
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// The separator goes in only once some text is there, so empty lines at the start leave no trace:
// {"", "a", "b"} gives "a b".
std::string joined(std::vector<std::string> const& lines, char between = ' ') {
  std::string text;
  for (auto const& line : lines) {
    text += (text.empty() ? "" : std::string(1, between)) + line;
  }
  return text;
}

// The control character between the parts keeps different heads apart: without it, file "ab" with
// function "c" and file "a" with function "bc" would share a key. index() and match_output() must
// both build their keys here.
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
  // The map holds pointers into `fields`, so the block must outlive it.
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

// Each name here needs an expression in hole_expression(); the constructor refuses names outside
// this list.
std::vector<std::string> const& message_pattern::hole_names() {
  static const std::vector<std::string> names = {"thread", "ip", "port", "n", "seconds", "text"};
  return names;
}

// Cuts the text into pieces first, then builds one anchored expression from them. "Packet sent to
// [<ip>:<port>]" gives the literal "Packet sent to [", the hole ip, the literal ":", the hole port
// and the literal "]", with a literal size of 16 + 1 + 1 = 18. Empty text gives no pieces and
// matches only an empty line.
message_pattern::message_pattern(std::string const& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Every "<" opens a hole, so a pattern cannot hold a literal one; a ">" outside a hole is
    // plain text.
    const std::size_t open = text.find('<', at);
    if (open == std::string::npos) {
      pieces_.push_back({false, text.substr(at)});
      break;
    }
    if (open > at) {
      pieces_.push_back({false, text.substr(at, open - at)});
    }
    const std::size_t close = text.find('>', open);
    // An unclosed hole gets the empty name, which is not in the list, so the check below rejects
    // it before `close` is used to move on.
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
    // A literal between two holes has been pushed by now, so a hole at the back means that nothing
    // separates them.
    if (!pieces_.empty() && pieces_.back().hole) {
      throw std::invalid_argument("two holes side by side cannot be told apart: " + text);
    }
    pieces_.push_back({true, name});
    at = close + 1;
  }
  // The anchors make the expression cover the whole text; without them a pattern would also match
  // a line that merely contains it.
  std::string expression = "^";
  for (auto const& one : pieces_) {
    literal_size_ += one.hole ? 0 : one.text.size();
    expression += one.hole ? hole_expression(one.text) : literal_expression(one.text);
  }
  expression += "$";
  // The unique_ptr frees the memory if regcomp fails, when there is no compiled expression for
  // regfree to release. Only after success does the shared pointer take over, with a deleter that
  // does both. Copies of the pattern share the one compiled expression.
  auto compiled = std::make_unique<regex_t>();
  if (regcomp(compiled.get(), expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    throw std::logic_error("a pattern made a faulty expression: " + expression);
  }
  expression_.reset(compiled.release(), [](regex_t* done) {
    regfree(done);
    delete done;
  });
}

// glibc's matcher needs no stack in proportion to the line, and takes the line's length instead
// of a terminating zero (REG_STARTEND); a zero byte within it matches no hole, as no line of the
// server's holds one.
bool message_pattern::matches(std::string_view text) const {
  regmatch_t whole[1];
  whole[0].rm_so = 0;
  whole[0].rm_eo = static_cast<regoff_t>(text.size());
  // An empty view may hold a null pointer, so regexec gets a real empty string instead.
  return regexec(expression_.get(), text.empty() ? "" : text.data(), 1, whole, REG_STARTEND) == 0;
}

// Works from left to right, each field ending at the first separator after it. "[INF] : net.cpp:
// send(): 42: up: 3" gives the tag "[INF]", then from offset 5 + 3 = 8 the file "net.cpp", the
// function "send", the number "42" and the message "up: 3". The message may be empty or hold
// further separators; an empty file, function or number makes the line no log line.
std::optional<log_line_fields> split_log_line(std::string_view line) {
  log_line_fields fields;
  std::size_t at = 0;
  // The empty tag comes last and stands for a line that begins with " : ". It also ends the
  // search: if it does not fit either, the line has no known head.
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

namespace {

// libapt-pkg reads from files: the text goes into one in memory. Its descriptor, or -1.
int memory_file(std::string const& text) {
  // Every failure after this point closes the descriptor before returning -1, so the caller has
  // nothing to release.
  const int descriptor = memfd_create("log-catalogue", MFD_CLOEXEC);
  if (descriptor < 0) {
    return -1;
  }
  std::size_t written = 0;
  // write may take fewer bytes than it was offered, so the loop goes on from where it stopped.
  while (written < text.size()) {
    const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
    if (count <= 0) {
      close(descriptor);
      return -1;
    }
    written += static_cast<std::size_t>(count);
  }
  // Writing left the offset at the end; without the rewind a reader would start there and find
  // nothing.
  if (lseek(descriptor, 0, SEEK_SET) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none. Both
// the whole text and each field go through here, so their lines can be compared as they are.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Only a "#" in the first column counts; an indented one belongs to a continued value.
bool is_comment(std::string const& line) {
  return !line.empty() && line[0] == '#';
}

// The errors libapt-pkg left, as one message; none left behind.
std::string apt_errors() {
  std::string all;
  for (std::string message; _error->PopMessage(message);) {
    all += (all.empty() ? "" : "; ") + message;
  }
  // Clears whatever the loop left in libapt-pkg's own list, which outlives this call; a leftover
  // error would make a later parse fail at its PendingError check.
  _error->Discard();
  return all;
}

}  // namespace

// libapt-pkg reads the blocks (deb822 stanzas), their fields with continued values and the
// comments; it gives no line numbers, so each field's lines are found again in the text, in
// order, which also shows any line it passed over.
log_catalogue log_catalogue::parse(std::string const& text, std::string const& name) {
  log_catalogue catalogue;
  catalogue.name_ = name;
  const int descriptor = memory_file(text);
  FileFd file;
  // The last argument hands the descriptor to `file`, which closes it; nothing here may close it
  // again.
  if (descriptor < 0 || !file.OpenDescriptor(descriptor, FileFd::ReadOnly, true)) {
    throw catalogue_error(name + ": cannot be read" + (descriptor < 0 ? "" : ": " + apt_errors()));
  }
  pkgTagFile tags(&file, pkgTagFile::SUPPORT_COMMENTS);
  pkgTagSection section;
  const std::vector<std::string> lines = split_lines(text);
  // Shared with `find` by reference and only moved forward. Fields must be looked up in file
  // order, or a later line would be taken for one passed over.
  std::size_t next = 0;  // the first line of `lines` not yet found
  // Finds `wanted` at the next line, past comments and, before a field, blank lines.
  const auto find = [&](std::string const& wanted, bool field) {
    while (next < lines.size() && lines[next] != wanted &&
           (is_comment(lines[next]) || (field && trimmed(lines[next]).empty()))) {
      ++next;
    }
    if (next == lines.size() || lines[next] != wanted) {
      const bool continued = next < lines.size() && !lines[next].empty() &&
                             (lines[next][0] == ' ' || lines[next][0] == '\t');
      throw catalogue_error(name + ":" + std::to_string(next + 1) + ": " +
                            (continued ? "a continued value with no field before it"
                                       : "neither \"key: value\" nor a continued value"));
    }
    return ++next;  // its number
  };
  while (tags.Step(section)) {
    block fields;
    for (unsigned index = 0; index < section.Count(); ++index) {
      const char* begin = nullptr;
      const char* end = nullptr;
      section.Get(begin, end, index);
      const std::vector<std::string> field = split_lines(std::string_view(begin, end - begin));
      if (field.empty()) {
        continue;
      }
      // Comes before the key is checked, so that the error below can name the line.
      const std::size_t at = find(field.front(), true);
      const std::size_t colon = field.front().find(':');
      const std::string key = field.front().substr(0, colon);
      // Must precede the value's substr: with no colon, `colon + 1` would wrap round to 0 and take
      // the whole line as the value.
      if (colon == std::string::npos || colon == 0 ||
          key.find_first_of(" \t") != std::string::npos) {
        throw catalogue_error(name + ":" + std::to_string(at) +
                              ": neither \"key: value\" nor a continued value");
      }
      fields.push_back({at, {key, {}}});
      const std::string value = trimmed(field.front().substr(colon + 1));
      // A key with nothing after its colon adds no empty line, so its value starts with the first
      // continued line.
      if (!value.empty()) {
        fields.back().second.lines.push_back(value);
      }
      for (auto line = field.begin() + 1; line != field.end(); ++line) {
        find(*line, false);
        fields.back().second.lines.push_back(trimmed(*line));
      }
    }
    catalogue.add_block(fields, name);
  }
  while (next < lines.size() && (is_comment(lines[next]) || trimmed(lines[next]).empty())) {
    ++next;
  }
  // Asked before the leftover lines are looked at, so that libapt-pkg's own account of a failure
  // is the one reported.
  if (_error->PendingError()) {
    throw catalogue_error(name + ":" + std::to_string(next + 1) + ": " + apt_errors());
  }
  if (next < lines.size()) {
    // The loop above stopped at a line that is neither blank nor a comment, so the empty string
    // cannot match it and this call throws.
    find("", true);  // a line passed over: says what it is
  }
  if (catalogue.entries_.empty()) {
    throw catalogue_error(name + ": no entries");
  }
  // Has to wait until every entry is in, as it records their positions.
  catalogue.index();
  return catalogue;
}

// The first field's key decides what the block is. Blocks must arrive in file order: an entry
// joins the group added last, and the section block is accepted only while the catalogue is still
// empty.
void log_catalogue::add_block(block const& fields, std::string const& name) {
  if (fields.empty()) {
    return;
  }
  auto const& [at, first] = fields.front();
  const std::string where = name + ":" + std::to_string(at) + ": ";
  if (first.key == "section") {
    // An accepted section block leaves at least its example in the preamble, so this also catches
    // a second one.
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
        // Kept twice: as one line here, and with its own line breaks in the preamble, in its place
        // among the other fields.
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

// Checks the fields in turn and throws at the first fault, adding the entry only at the end. Which
// fields are required or forbidden depends on the stream, the kind and the reach.
void log_catalogue::add_entry(block const& fields, std::string const& name) {
  const std::string where = name + ":" + std::to_string(fields.front().first) + ": ";
  if (groups_.empty()) {
    throw catalogue_error(where + "an entry before the first group");
  }
  const auto by_key = fields_of(fields,
                                {"message", "stream", "tag", "file", "function", "source", "kind",
                                 "depends", "when", "reach", "why"},
                                name);
  // Prose keeps its line breaks, for the man page; the rest is one line.
  const auto value = [&](std::string const& key) -> std::string {
    const auto found = by_key.find(key);
    const char between = key == "when" || key == "depends" ? '\n' : ' ';
    return found == by_key.end() ? std::string() : joined(found->second.second->lines, between);
  };
  // Works both ways: a wanted field must have a value and an unwanted one must not. An entry for
  // stderr calls need("source", true) and need("tag", false), so it fails without a source and
  // also with a tag.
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
  // The size check comes first: it guards front() and back() against an empty value, and keeps a
  // lone quote from serving as both ends.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    throw catalogue_error(where + "a message stands between double quotes");
  }
  entry.message_text = quoted.substr(1, quoted.size() - 2);
  try {
    // The pattern's own error knows nothing of the file, so it is thrown again with the name and
    // line in front.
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
  // The file has to write "none", since need() has refused an empty tag. It is stored as empty,
  // which is what split_log_line() yields for a line without a tag, so the two head keys agree.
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
  // The first word decides: "any", "chance" or "never" must be the only word and is then dropped
  // from `tests`; otherwise the words are kept as test names.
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

  // Compares the pattern's text, not what it matches, so overlapping patterns are allowed and
  // most_specific() chooses between them. Entries for stderr have no tag, file or function, so for
  // them the text alone decides.
  for (auto const& other : entries_) {
    if (other.where == entry.where && other.tag == entry.tag && other.file == entry.file &&
        other.function == entry.function && other.message_text == entry.message_text) {
      throw catalogue_error(where + "the same line as the entry at line " +
                            std::to_string(other.at));
    }
  }
  entries_.push_back(std::move(entry));
}

// Stores positions rather than pointers, so the tables stay right when the catalogue is copied or
// moved.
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

// Of the candidates that match, the one with the most literal text wins: for "Packet sent 5",
// "Packet sent <n>" with 12 beats "Packet <text>" with 7, whatever their order. On a tie the
// earlier entry stays. The result points into `entries` and is null if nothing matches.
log_entry const* most_specific(std::vector<log_entry> const& entries,
                               std::vector<std::size_t> const& candidates,
                               std::string_view message) {
  log_entry const* best = nullptr;
  for (const std::size_t i : candidates) {
    log_entry const& entry = entries[i];
    // Sizes are compared first because that is cheap; the expression runs only for an entry that
    // could replace the best so far.
    if ((!best || entry.message.literal_size() > best->message.literal_size()) &&
        entry.message.matches(message)) {
      best = &entry;
    }
  }
  return best;
}

}  // namespace

// The head must be equal to an entry's and only the message is matched as a pattern. The number
// must be there for the line to split, but plays no part in the choice.
log_entry const* log_catalogue::match_output(std::string_view line) const {
  const std::optional<log_line_fields> fields = split_log_line(line);
  if (!fields) {
    return nullptr;
  }
  const auto found = by_head_.find(head_key(fields->tag, fields->file, fields->function));
  return found == by_head_.end() ? nullptr
                                 : most_specific(entries_, found->second, fields->message);
}

// A line of standard error is not split: the whole of it is the message, tried against the entries
// for that stream.
log_entry const* log_catalogue::match_error(std::string_view line) const {
  return most_specific(entries_, errors_, line);
}

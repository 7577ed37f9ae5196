// SPDX-License-Identifier: MIT
#include "metrics_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "log_check.hpp"
#include "metric_decision.hpp"

namespace {

namespace fs = std::filesystem;

// Series as mtail's Prometheus text names them, without its program label.
using metrics = std::map<std::string, double>;

// How many differences are shown for one log; the rest are counted.
constexpr std::size_t differences_shown = 8;

// Inside single quotes the shell takes everything as it is but the quote itself. That one closes
// the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(std::string const& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `values` is to be used only when `ran` is set; otherwise `trouble` tells why.
struct reading {
  bool ran = false;
  metrics values;
  std::string trouble;  // what mtail said on standard error, or why it did not run
};

// "name{key=\"value\"} 12", with or without a label.
bool parse_sample(std::string const& line, metrics& values) {
  // The value follows the last space, so a space earlier in the line stays part of the series. A
  // value that is no number, or is too large for a double, makes stod() throw and the line count
  // as not parsed.
  const std::size_t space = line.rfind(' ');
  if (space == std::string::npos) {
    return false;
  }
  try {
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  } catch (std::exception const&) {
    return false;
  }
  return true;
}

// mtail over `log` at once: it reads the file to its end, prints the metrics and exits. The port
// it would serve on is none, and its own log goes to a file here rather than to files of its own
// in /tmp.
reading read_with_mtail(std::string const& mtail, std::string const& program,
                        std::string const& log) {
  reading result;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/log_catalogue-mtail-XXXXXX";
  // mkdtemp() puts the real name over the X's in the string itself, so `folder` names the new
  // folder from here on.
  if (!::mkdtemp(folder.data())) {
    result.trouble = "cannot make a folder in " + folder;
    return result;
  }
  const fs::path log_path = fs::path(folder) / "log";
  const fs::path errors_path = fs::path(folder) / "errors";
  // The stream is a temporary that closes at the end of this statement, so the whole log is on
  // disk before mtail starts.
  std::ofstream(log_path, std::ios::binary) << log;
  // Only standard output comes through the pipe, so standard error goes to a file, where it cannot
  // mix with the samples. Every path is quoted, as popen() hands the command to a shell.
  const std::string command =
      shell_quoted(mtail) + " --one_shot --one_shot_format prometheus --port 0 --logtostderr" +
      " --emit_prog_label=false --progs " + shell_quoted(program) + " --logs " +
      shell_quoted(log_path.string()) + " 2>" + shell_quoted(errors_path.string());
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string text;
    char buffer[4096];
    // Read until the end before pclose() waits for the process; output that nobody reads could
    // fill the pipe and hold mtail up.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      text.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    std::istringstream lines(text);
    bool parsed = true;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') {
        // parse_sample() stands first so that it runs for every line, even after one has failed;
        // the other way round, && would skip it.
        parsed = parse_sample(line, result.values) && parsed;
      }
    }
    result.ran = status == 0 && parsed;
    if (!result.ran) {
      // The errors file must be read before the folder is removed below. The raw output is added
      // only when it could not be parsed.
      result.trouble = command + "\n" + read_file(errors_path) + (parsed ? "" : text);
    }
  } else {
    result.trouble = "cannot run " + command;
  }
  std::error_code ignored;
  // With an error code, a folder that cannot be removed does not throw, and the reading still
  // counts.
  fs::remove_all(folder, ignored);
  return result;
}

// The hole's value in a line made from an entry.
std::string sample_of(std::string const& hole) {
  static const std::map<std::string, std::string> samples = {
      {"thread", "7f3a9c2b1e00"}, {"ip", "127.0.0.1"},   {"port", "40123"}, {"n", "3"},
      {"seconds", "20.4"},        {"text", "Some error"}};
  // at() throws for a hole that has no sample, so a new kind of hole in the catalogue needs a
  // sample here too.
  return samples.at(hole);
}

std::string message_of(log_entry const& entry) {
  std::string message;
  for (auto const& piece : entry.message.pieces()) {
    message += piece.hole ? sample_of(piece.text) : piece.text;
  }
  return message;
}

// The whole line as the server writes it.
std::string line_of(log_entry const& entry) {
  // An entry for standard error is matched by its message alone, without tag, file or function
  // before it. check_metrics() confirms that the line made here leads back to its entry.
  if (entry.where == log_entry::stream::err) {
    return message_of(entry);
  }
  return entry.tag + " : " + entry.file + ": " + entry.function + "(): 42: " + message_of(entry);
}

std::string without_trailing_blanks(std::string line) {
  // For a line of blanks only, find_last_not_of() gives npos, and npos + 1 wraps round to 0, so
  // the whole line is erased.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The <n> of a message that matches the entry, for a "+<n>" move.
double n_of(log_entry const& entry, std::string const& message) {
  // Builds a pattern in which only the n holes capture: the text "sent ", a hole n and " to ", a
  // hole ip gives "sent (\d+) to (?:.*)". Group 1 is therefore the first n, whatever holes come
  // before it.
  std::string pattern;
  for (auto const& piece : entry.message.pieces()) {
    if (piece.hole) {
      pattern += piece.text == "n" ? "(\\d+)" : "(?:.*)";
    } else {
      for (const char c : piece.text) {
        // strchr() also finds the zero that ends its string, so `&& c` keeps a zero character from
        // being escaped.
        pattern += std::string(std::strchr("\\^$.|?*+()[]{}", c) && c ? "\\" : "") + c;
      }
    }
  }
  std::smatch found;
  // The pattern must cover the whole message, so callers pass the message without what the line
  // has before it. An entry without an n hole leaves only the full match in `found`, and the
  // result is 0.
  if (!std::regex_match(message, found, std::regex(pattern)) || found.size() < 2) {
    return 0;
  }
  return std::stod(found[1].str());
}

// Applies the entry's moves on top of what is there; a series not yet in the map starts at 0. The
// lines must be applied in the order of the log, since a `set` discards what was added before it.
void apply(log_entry const& entry, std::string const& message, metrics& values) {
  for (auto const& move : parse_metric_decision(entry.metric).moves) {
    switch (move.op) {
      case metric_move::how::add:
        values[move.series] += move.amount;
        break;
      case metric_move::how::add_n:
        values[move.series] += n_of(entry, message);
        break;
      case metric_move::how::set:
        values[move.series] = move.amount;
        break;
    }
  }
}

std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What differs, a series a line; a series missing counts as 0, as mtail leaves out a labelled
// series until it moves.
std::vector<std::string> differences(metrics const& expected, metrics const& read) {
  // The names of both sides, so that a series only one of them knows is compared as well.
  std::set<std::string> series;
  for (auto const& [name, value] : expected) {
    series.insert(name);
  }
  for (auto const& [name, value] : read) {
    series.insert(name);
  }
  std::vector<std::string> found;
  for (auto const& name : series) {
    const double want = expected.count(name) ? expected.at(name) : 0;
    const double got = read.count(name) ? read.at(name) : 0;
    // Compared exactly, with no tolerance.
    if (want != got) {
      found.push_back(name + ": the catalogue adds up to " + number(want) + ", mtail read " +
                      number(got));
    }
  }
  return found;
}

std::string joined_lines(std::vector<std::string> const& lines) {
  std::string text;
  for (auto const& line : lines) {
    text += line + "\n";
  }
  return text;
}

}  // namespace

bool check_metrics(log_catalogue const& catalogue, std::string const& mtail,
                   std::string const& program, std::ostream& out) {
  // Before each line come lines that raise every gauge, so that a gauge the line should not
  // move, or should set to 0, shows a move: the entries that raise one, the first ones more often.
  std::vector<log_entry const*> raising;
  std::set<std::string> gauges;
  for (auto const& entry : catalogue.entries()) {
    bool raises = false;
    for (auto const& move : parse_metric_decision(entry.metric).moves) {
      if (!is_counter(move.series)) {
        gauges.insert(move.series);
        // An entry counts as raising when one of its moves adds to a gauge; moves of counters do
        // not matter for this.
        raises = raises || (move.op == metric_move::how::add && move.amount > 0);
      }
    }
    if (raises) {
      raising.push_back(&entry);
    }
  }
  std::vector<std::string> before;
  metrics base;
  for (std::size_t i = 0; i < raising.size(); ++i) {
    // With three raising entries the first is written 6 times, the second 4 and the third 2.
    // Unequal numbers keep an entry that raises one gauge and lowers another, raised by a
    // different entry, from simply cancelling it out.
    for (std::size_t times = 2 * (raising.size() - i); times-- > 0;) {
      before.push_back(line_of(*raising[i]));
      apply(*raising[i], message_of(*raising[i]), base);
    }
  }
  bool well = true;
  for (auto const& gauge : gauges) {
    // A gauge at 0 would look the same whether a line sets it to 0 or leaves it alone. The lookup
    // may add the gauge to `base` with 0, which differences() treats like a missing series.
    if (base[gauge] == 0) {
      out << "the lines before each entry leave " << gauge << " at 0: its moves cannot show\n";
      well = false;
    }
  }

  std::size_t readings = 0;
  for (auto const& entry : catalogue.entries()) {
    const std::string where =
        catalogue.name() + ":" + std::to_string(entry.at) + ": " + describe(entry) + "\n";
    const std::string line = line_of(entry);
    log_entry const* matched = entry.where == log_entry::stream::err ? catalogue.match_error(line)
                                                                     : catalogue.match_output(line);
    // The addresses are compared, so another entry that also fits the line and is found instead
    // counts as a mismatch. Such an entry is not given to mtail, as its moves could not be told
    // from the other's.
    if (matched != &entry) {
      out << where << "  a line made from it, \"" << line << "\", matches "
          << (matched ? "the entry at line " + std::to_string(matched->at) : "no entry") << "\n";
      well = false;
      continue;
    }
    // Each entry starts from a copy of the base, so the moves of one do not carry over to the
    // next.
    metrics expected = base;
    apply(entry, message_of(entry), expected);
    std::vector<std::string> forms = {line};
    if (without_trailing_blanks(line) != line) {
      // A line that ends in blanks is read a second time without them, and must move the same
      // metrics in both forms.
      forms.push_back(without_trailing_blanks(line));
    }
    for (auto const& form : forms) {
      std::vector<std::string> lines = before;
      lines.push_back(form);
      // Every form gets a run of mtail to itself over the raising lines and this one line, so the
      // values read start from nothing, as `base` did.
      const reading read = read_with_mtail(mtail, program, joined_lines(lines));
      ++readings;
      if (!read.ran) {
        out << where << "  mtail did not read it:\n" << read.trouble << "\n";
        // A failed run ends the whole check, while a wrong value is only noted and the next form
        // goes on.
        return false;
      }
      const std::vector<std::string> wrong = differences(expected, read.values);
      if (!wrong.empty()) {
        out << where << "  the line" << (form == line ? "" : " as the journal keeps it") << ", \""
            << form << "\":\n";
        for (auto const& one : wrong) {
          out << "    " << one << "\n";
        }
        well = false;
      }
    }
  }
  out << catalogue.entries().size() << " entries, " << readings << " readings by mtail of "
      << program << ": " << (well ? "each moves what its entry says" : "FAILED") << "\n";
  return well;
}

// Holds mtail to real logs, where check_metrics() uses made lines. For each log the moves of the
// matched entries are added up and compared with what mtail reads from the same text.
bool check_metrics_of_logs(log_catalogue const& catalogue, std::string const& mtail,
                           std::string const& program, std::string const& folder,
                           std::ostream& out) {
  std::vector<fs::path> logs;
  std::error_code failed;
  // A folder that cannot be opened gives no items, and ends in the message about missing logs
  // below.
  for (auto const& item : fs::directory_iterator(folder, failed)) {
    const std::string extension = item.path().extension().string();
    if (extension == ".out" || extension == ".err") {
      logs.push_back(item.path());
    }
  }
  std::sort(logs.begin(), logs.end());
  if (logs.empty()) {
    out << "no logs in " << folder << ": run the black-box tests first\n";
    return false;
  }

  bool well = true;
  std::size_t lines = 0;
  std::size_t moved = 0;
  for (auto const& path : logs) {
    std::string text = read_file(path);
    // A log that ends inside a line was cut short there: that part is no line of the server's.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const bool errors = path.extension() == ".err";
    metrics expected;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      // A line that matches no entry adds nothing to the expected values, but mtail still gets it.
      // If mtail moves a series for it, that shows as a difference.
      if (log_entry const* entry =
              errors ? catalogue.match_error(line) : catalogue.match_output(line)) {
        const auto fields = split_log_line(line);
        // n_of() matches the message alone, so the fields before it are split off. Lines of
        // standard error, and lines that do not split, are taken whole.
        apply(*entry, errors || !fields ? line : std::string(fields->message), expected);
      }
    }
    // One run for each log, with `expected` starting empty each time, so no value carries over
    // from one log to another.
    const reading read = read_with_mtail(mtail, program, text);
    if (!read.ran) {
      out << path.filename().string() << ": mtail did not read it:\n" << read.trouble << "\n";
      return false;
    }
    // Series at 0 are left out, so the sum tells how much the logs really exercised. A series that
    // moves in three logs counts three times.
    moved += std::count_if(read.values.begin(), read.values.end(),
                           [](auto const& series) { return series.second != 0; });
    const std::vector<std::string> wrong = differences(expected, read.values);
    if (!wrong.empty()) {
      well = false;
      out << path.filename().string() << ":\n";
      for (std::size_t i = 0; i < wrong.size() && i < differences_shown; ++i) {
        out << "  " << wrong[i] << "\n";
      }
      // With 11 differences, 8 are shown and the last line says "3 more".
      if (wrong.size() > differences_shown) {
        out << "  ... and " << wrong.size() - differences_shown << " more\n";
      }
    }
  }
  out << logs.size() << " logs, " << lines << " lines, " << moved
      << " series moved: " << (well ? "mtail reads what the catalogue adds up to" : "FAILED")
      << "\n";
  return well;
}

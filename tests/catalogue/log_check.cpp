// SPDX-License-Identifier: MIT
#include "log_check.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// How many different unknown lines are shown; the rest are counted.
constexpr std::size_t unknown_shown = 40;

// One kept log. The .out and .err files of one server run are two of these with the same test
// name, told apart by `errors`, which later picks the matcher for the whole file.
struct kept_log {
  fs::path path;
  std::string test;  // as the file name has it: slashes made underscores
  bool errors;       // standard error's
};

// "server/silent_clients.cost_the_others_nothing/8000_against_4096_descriptors  # GetParam()
// = ..." as its logs are named: "server_silent_clients.cost_the_others_nothing_8000_...".
std::string file_name_of_test(std::string name) {
  // A name without a space stays whole, since find() then gives npos and substr() takes
  // everything.
  name = name.substr(0, name.find(' '));
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// Collects the .out and .err files directly in the folder, not in folders below it. A folder that
// cannot be opened gives an empty list rather than an exception, and check_logs() reports that as
// having no logs.
std::vector<kept_log> kept_logs_in(std::string const& folder) {
  std::vector<kept_log> logs;
  std::error_code failed;
  for (auto const& item : fs::directory_iterator(folder, failed)) {
    const std::string extension = item.path().extension().string();
    if (extension != ".out" && extension != ".err") {
      continue;
    }
    // "<test>.<pid>-<n>": the test's name itself holds a dot.
    const std::string stem = item.path().stem().string();
    // The cut is at the last dot of the stem: "a.b.12-3.out" has the stem "a.b.12-3" and gives the
    // test "a.b". A stem without a dot is kept whole.
    logs.push_back({item.path(), stem.substr(0, stem.rfind('.')), extension == ".err"});
  }
  // A directory is listed in no fixed order. Sorting makes the places reported as "first" the same
  // from one run to the next over the same logs.
  std::sort(logs.begin(), logs.end(),
            [](kept_log const& a, kept_log const& b) { return a.path < b.path; });
  return logs;
}

// Binary mode keeps the bytes as they were written, so that the line splitting in scan() sees what
// the server put out.
std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line with its digits run together, so that lines that differ only in ports and thread ids
// are shown once.
std::string shape_of(std::string_view line) {
  std::string shape;
  for (const char c : line) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    // A digit is dropped only when the shape already ends in '#', so "port 40123, id 7" becomes
    // "port #, id #". Letters stay, so a hexadecimal id such as "7f3a" becomes "#f#a", and ids
    // with their letters in other places make other shapes.
    if (!digit || shape.empty() || shape.back() != '#') {
      shape.push_back(digit ? '#' : c);
    }
  }
  return shape;
}

// The first line of a shape stands for all that share it; `count` includes that first one.
struct unknown_line {
  std::string first_seen;  // "file:line: text"
  std::size_t count = 0;
};

// What the logs held, entry by entry.
struct findings {
  std::size_t logs = 0;
  std::size_t lines = 0;
  // This and `first_written` run parallel to the catalogue's entries, by index. check_logs() must
  // size both before the first scan(), which writes to them without growing them.
  std::vector<std::size_t> written;             // per entry
  std::vector<std::string> first_written;       // per entry: "file:line"
  std::map<std::string, unknown_line> unknown;  // by shape
  std::size_t unknown_count = 0;
  std::vector<std::string> unfinished;  // logs that end inside a line
  // Names in their file form, so a test's name has to go through file_name_of_test() before it is
  // looked up here.
  std::set<std::string> tests_with_logs;
  bool example_seen = false;
  std::string example_now;  // a line of the example's entry, when the example was not seen
};

// Adds one log to the findings, which build up over all logs. Each complete line is matched
// against the entries of its stream, then counted either under its entry or under its shape.
// Nothing is judged here; check_logs() does that once all logs are in.
void scan(log_catalogue const& catalogue, kept_log const& log, findings& found) {
  const std::string text = read_file(log.path);
  const std::string name = log.path.filename().string();
  const log_entry* example_entry = catalogue.match_output(catalogue.example());
  ++found.logs;
  found.tests_with_logs.insert(log.test);
  std::size_t begin = 0;
  for (std::size_t number = 1; begin < text.size(); ++number) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      // A server stopped in the middle of a write (a pipe nobody read) leaves part of a line.
      found.unfinished.push_back(name + ":" + std::to_string(number) + ": " +
                                 text.substr(begin, 200));
      break;
    }
    // A view into `text`, which outlives the loop. What is kept in the findings is copied into
    // strings.
    const std::string_view line(text.data() + begin, end - begin);
    // Moved on before the line is looked up, so that the `continue` for an unknown line cannot
    // come back to the same line.
    begin = end + 1;
    ++found.lines;
    log_entry const* entry =
        log.errors ? catalogue.match_error(line) : catalogue.match_output(line);
    if (!entry) {
      // The stream is part of the key, so the same shape on standard output and on standard error
      // is listed twice, once for each.
      unknown_line& seen = found.unknown[(log.errors ? "err " : "out ") + shape_of(line)];
      if (seen.count++ == 0) {
        seen.first_seen = name + ":" + std::to_string(number) + ": " + std::string(line);
      }
      ++found.unknown_count;
      continue;
    }
    // The index comes from pointer arithmetic, which holds only as long as the matchers return a
    // pointer into the vector that entries() refers to. A copy of an entry would give a
    // meaningless index.
    const auto index = static_cast<std::size_t>(entry - catalogue.entries().data());
    if (found.written[index]++ == 0) {
      found.first_written[index] = name + ":" + std::to_string(number);
    }
    // The example counts as seen only when a standard output line equals it to the last character.
    // Otherwise the first line of the same entry is kept, to show how the line reads now.
    if (!log.errors && line == catalogue.example()) {
      found.example_seen = true;
    } else if (entry == example_entry && found.example_now.empty()) {
      found.example_now = line;
    }
  }
}

// Whether the tests that ran should have written the entry.
bool required(log_entry const& entry, findings const& found) {
  switch (entry.reached) {
    case log_entry::reach::any:
      return true;
    case log_entry::reach::tests:
      // One of the entry's tests having left a log is enough to require the entry. With no tests
      // named, any_of() gives false.
      return std::any_of(entry.tests.begin(), entry.tests.end(), [&](std::string const& test) {
        return found.tests_with_logs.count(file_name_of_test(test)) > 0;
      });
    case log_entry::reach::chance:
    case log_entry::reach::never:
      return false;
  }
  // Reached only by a value outside the enumerators; the cases above all return.
  return false;
}

std::string entry_line(std::string const& catalogue_name, log_entry const& entry) {
  return "  " + catalogue_name + ":" + std::to_string(entry.at) + ": " + describe(entry);
}

}  // namespace

std::string describe(log_entry const& entry) {
  if (entry.where == log_entry::stream::err) {
    return "standard error: \"" + entry.message_text + "\"";
  }
  return (entry.tag.empty() ? "" : entry.tag + " ") + entry.function + "(): \"" +
         entry.message_text + "\"";
}

bool check_logs(log_catalogue const& catalogue, std::string const& folder,
                std::vector<std::string> const& known_tests, std::ostream& out) {
  const std::string name = catalogue.name();
  bool well = true;

  std::set<std::string> known;
  for (auto const& test : known_tests) {
    known.insert(file_name_of_test(test));
  }
  for (auto const& entry : catalogue.entries()) {
    for (auto const& test : entry.tests) {
      // Both sides are compared in file form, so slashes and a trailing "# GetParam()" note make
      // no difference. An empty list of known tests turns this check off instead of failing every
      // name.
      if (!known_tests.empty() && known.count(file_name_of_test(test)) == 0) {
        out << "entry at line " << entry.at << " names " << test
            << ", which is no black-box test\n";
        well = false;
      }
    }
  }

  findings found;
  // Sized here because scan() indexes both by entry.
  found.written.assign(catalogue.entries().size(), 0);
  found.first_written.assign(catalogue.entries().size(), std::string());
  for (auto const& log : kept_logs_in(folder)) {
    scan(catalogue, log, found);
  }
  out << found.logs << " logs of " << found.tests_with_logs.size() << " black-box tests, "
      << found.lines << " lines, " << catalogue.entries().size() << " entries\n";
  // Ends here, since without logs every entry required of any run would be listed as missing.
  if (found.logs == 0) {
    out << "no logs in " << folder << ": run the black-box tests first\n";
    return false;
  }

  if (found.unknown_count > 0) {
    well = false;
    out << "\n"
        << found.unknown_count << " lines that no entry matches (" << found.unknown.size()
        << " shapes; the first of each):\n";
    std::size_t shown = 0;
    for (auto const& [shape, seen] : found.unknown) {
      // The counter is compared before it goes up, so 40 shapes are printed and the 41st ends the
      // list. With 43 shapes the last line says "3 shapes more".
      if (shown++ == unknown_shown) {
        out << "  ... and " << found.unknown.size() - unknown_shown << " shapes more\n";
        break;
      }
      out << "  " << seen.first_seen << (seen.count > 1 ? "  (" : "")
          << (seen.count > 1 ? std::to_string(seen.count) + " like it)" : "") << "\n";
    }
  }

  std::vector<std::string> missing, unexpected, chance_seen, chance_unseen, tests_absent;
  std::size_t written = 0;
  for (std::size_t i = 0; i < catalogue.entries().size(); ++i) {
    log_entry const& entry = catalogue.entries()[i];
    const bool seen = found.written[i] > 0;
    written += seen ? 1 : 0;
    const std::string line = entry_line(name, entry);
    // Each entry lands in one list at most, and the order of the cases matters. A `never` entry
    // that was not seen falls through them all: required() is false for it and it is not of the
    // `tests` kind. The last case gets the entries whose tests left no log, as required() has
    // already taken the others.
    if (entry.reached == log_entry::reach::never && seen) {
      unexpected.push_back(line + "\n    first in " + found.first_written[i]);
    } else if (entry.reached == log_entry::reach::chance) {
      (seen ? chance_seen : chance_unseen).push_back(line);
    } else if (!seen && required(entry, found)) {
      missing.push_back(line);
    } else if (!seen && entry.reached == log_entry::reach::tests) {
      tests_absent.push_back(line);
    }
  }
  const auto list = [&out](std::string const& title, std::vector<std::string> const& lines) {
    if (!lines.empty()) {
      out << "\n" << title << ":\n";
      for (auto const& line : lines) {
        out << line << "\n";
      }
    }
  };
  list("entries no log holds, although the tests that write them ran", missing);
  list("entries written, although they say that no test writes them (say how they come)",
       unexpected);
  list("not looked for: the tests that write these left no log (skipped, or not run)",
       tests_absent);
  list("written by chance, this time", chance_seen);
  list("not written, as may happen", chance_unseen);
  list("logs that end inside a line (the rest was never written; not checked)", found.unfinished);
  // Only missing and unexpected entries fail the check here. Entries of chance, entries whose
  // tests are absent and logs cut short are listed for the reader and leave the result as it was.
  well = well && missing.empty() && unexpected.empty();

  if (!found.example_seen) {
    well = false;
    out << "\nthe example line is in no log: \"" << catalogue.example() << "\"\n";
    if (!found.example_now.empty()) {
      out << "  its entry's line reads now: \"" << found.example_now << "\"\n";
    }
  }
  out << "\n"
      << written << " of " << catalogue.entries().size() << " entries written; "
      << (well ? "all is well" : "FAILED") << "\n";
  return well;
}

void explain_log(log_catalogue const& catalogue, std::istream& log, bool errors,
                 std::ostream& out) {
  // getline() also yields a last line without a newline, so a cut-off end is looked up here, where
  // scan() sets it aside.
  for (std::string line; std::getline(log, line);) {
    log_entry const* entry = errors ? catalogue.match_error(line) : catalogue.match_output(line);
    out << (entry ? describe(*entry) : "unknown: " + line) << "\n";
  }
}

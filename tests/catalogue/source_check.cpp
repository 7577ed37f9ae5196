// SPDX-License-Identifier: MIT
#include "source_check.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One statement that logs: where it stands, its level and the literal its message begins with.
struct log_statement {
  std::string file;  // below the source folder, as the log names it
  std::size_t line;
  std::string level;
  std::optional<std::string> literal;
};

std::size_t skip_space(std::string const& text, std::size_t at) {
  while (at < text.size() && (std::isspace(static_cast<unsigned char>(text[at])) != 0 ||
                              text.compare(at, 2, "\\\n") == 0)) {
    at += text[at] == '\\' ? 2 : 1;
  }
  return at;
}

// The string literal at `at`, and adjacent ones joined to it; nothing when none begins there.
std::optional<std::string> literal_at(std::string const& text, std::size_t at) {
  std::optional<std::string> literal;
  while (at < text.size() && text[at] == '"') {
    std::string piece;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) {
        ++at;
        piece += text[at] == 'n' ? '\n' : text[at];
      } else {
        piece += text[at];
      }
    }
    literal = literal.value_or("") + piece;
    at = skip_space(text, at + 1);
  }
  return literal;
}

std::vector<log_statement> statements_in(fs::path const& path, std::string const& file) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::vector<log_statement> found;
  for (const std::string macro : {"LOG_LINE(", "LOG_HEAD("}) {
    for (std::size_t at = text.find(macro); at != std::string::npos;
         at = text.find(macro, at + 1)) {
      // The macros' own definitions are no statements.
      if (at >= 8 && text.compare(at - 8, 8, "#define ") == 0) {
        continue;
      }
      std::size_t from = skip_space(text, at + macro.size());
      const std::size_t level_end = text.find_first_of(",)", from);
      log_statement statement{
          file,
          static_cast<std::size_t>(
              std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) +
              1,
          text.substr(from, level_end - from), std::nullopt};
      from = skip_space(text, level_end + 1);
      if (text[level_end] == ')' && text.compare(from, 2, "<<") == 0) {
        from = skip_space(text, from + 2);
      }
      statement.literal = literal_at(text, from);
      found.push_back(statement);
    }
  }
  return found;
}

std::string tag_of(std::string const& level) {
  return level == "info" ? "[INF]" : level == "warning" ? "[WRN]" : level == "error" ? "[ERR]" : "";
}

// Whether some entry of the file and tag begins with `literal`.
bool has_entry(log_catalogue const& catalogue, log_statement const& statement) {
  return std::any_of(catalogue.entries().begin(), catalogue.entries().end(),
                     [&](log_entry const& entry) {
                       if (entry.where != log_entry::stream::out || entry.file != statement.file ||
                           entry.tag != tag_of(statement.level)) {
                         return false;
                       }
                       std::string begins;
                       for (auto const& piece : entry.message.pieces()) {
                         if (piece.hole) {
                           break;
                         }
                         begins += piece.text;
                       }
                       return begins.compare(0, statement.literal->size(), *statement.literal) == 0;
                     });
}

}  // namespace

bool check_sources(log_catalogue const& catalogue, std::string const& source_folder,
                   std::ostream& out) {
  std::vector<log_statement> statements;
  for (auto const& item : fs::recursive_directory_iterator(source_folder)) {
    const std::string extension = item.path().extension().string();
    if (extension == ".cpp" || extension == ".hpp") {
      const std::string file = fs::relative(item.path(), source_folder).generic_string();
      const auto found = statements_in(item.path(), file);
      statements.insert(statements.end(), found.begin(), found.end());
    }
  }
  std::size_t literal = 0;
  std::vector<std::string> missing;
  for (auto const& statement : statements) {
    if (!statement.literal) {
      continue;
    }
    ++literal;
    if (!has_entry(catalogue, statement)) {
      missing.push_back("  src/" + statement.file + ":" + std::to_string(statement.line) + ": " +
                        tag_of(statement.level) + " \"" + *statement.literal + "...\"");
    }
  }
  // An entry's file must be there too: a renamed file leaves entries that match nothing.
  for (auto const& entry : catalogue.entries()) {
    std::string const& file = entry.where == log_entry::stream::out ? entry.file : entry.source;
    if (!fs::is_regular_file(fs::path(source_folder) / file)) {
      missing.push_back("  " + catalogue.name() + ":" + std::to_string(entry.at) + ": src/" + file +
                        " is not there");
    }
  }
  out << statements.size() << " statements that log, " << literal
      << " of them with a text of their own\n";
  if (!missing.empty()) {
    out << "\nno entry for these statements (file, tag and the message's beginning), or no file"
           " for these entries:\n";
    for (auto const& line : missing) {
      out << line << "\n";
    }
  }
  out << (missing.empty() ? "all is well" : "FAILED") << "\n";
  return missing.empty();
}

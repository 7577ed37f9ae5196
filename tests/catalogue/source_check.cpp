// SPDX-License-Identifier: MIT
#include "source_check.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The statements whose message begins with no literal, because it is put together before the
// statement: each with the variable it logs first, and every text that variable may begin with.
// The check holds each such text to the catalogue, and the list to the literals the file assigns
// to the variable, so that neither a new reason nor a statement left out goes unseen.
struct built_message {
  std::string file;
  std::string function;
  std::string variable;
  std::vector<std::string> beginnings;
};

std::vector<built_message> const& built_messages() {
  static const std::vector<built_message> listed = {
      {"packet.cpp",
       "recv",
       "why",
       {"FIN Request ", "No memory for the message after ", "Message over the memory budget after ",
        "Client sent nothing for ", "Client sent too slowly ("}},
      {"packet.cpp", "send", "why", {"Client read too slowly ("}},
  };
  return listed;
}

// One statement that logs: where it stands, its level, the function whose name it writes, and
// the literal its message begins with, or else the variable it begins with.
struct log_statement {
  std::string file;  // below the source folder, as the log names it
  std::size_t line;
  std::string level;
  std::string function;
  std::optional<std::string> literal;
  std::string variable;
};

// A function's body, as universal-ctags finds it: its first and last lines and its name.
struct function_scope {
  std::size_t first;
  std::size_t last;
  std::string name;
};

// The functions of a file; ctags reads C++ well enough to find where each begins and ends,
// constructors with their initialiser lists and lambdas included.
std::vector<function_scope> functions_in(fs::path const& path, std::string& failure) {
  const std::string command =
      "ctags --options=NONE -x --_xformat='%n %{end} %N' --kinds-C++=f "
      "--language-force=C++ -o - '" +
      path.string() + "' 2>/dev/null";
  std::vector<function_scope> found;
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    failure = "cannot run ctags";
    return found;
  }
  std::string output;
  char chunk[4096];
  for (std::size_t read = 0; (read = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    output.append(chunk, read);
  }
  std::istringstream lines(output);
  function_scope scope;
  while (lines >> scope.first >> scope.last >> scope.name) {
    found.push_back(scope);
  }
  if (found.empty()) {
    failure = "ctags (universal-ctags) found no function in " + path.string();
  }
  return found;
}

// The name `__func__` gives inside the innermost function around `line`; empty when none is.
std::string function_at(std::vector<function_scope> const& functions, std::size_t line) {
  function_scope const* inner = nullptr;
  for (auto const& scope : functions) {
    if (scope.first <= line && line <= scope.last &&
        (inner == nullptr || scope.first >= inner->first)) {
      inner = &scope;
    }
  }
  if (inner == nullptr) {
    return "";
  }
  // A lambda's body is its closure's call operator.
  return inner->name.rfind("__anon", 0) == 0 ? "operator()" : inner->name;
}

std::size_t skip_space(std::string const& text, std::size_t at) {
  while (at < text.size() && (std::isspace(static_cast<unsigned char>(text[at])) != 0 ||
                              text.compare(at, 2, "\\\n") == 0)) {
    at += text[at] == '\\' ? 2 : 1;
  }
  return at;
}

// The string literal at `at`, and adjacent ones joined to it; nothing when none begins there.
// `end` is set past the last of them.
std::optional<std::string> literal_at(std::string const& text, std::size_t at,
                                      std::size_t* end = nullptr) {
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
  if (end != nullptr) {
    *end = at;
  }
  return literal;
}

bool is_word_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string word_at(std::string const& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_word_character(text[end])) {
    ++end;
  }
  return text.substr(at, end - at);
}

std::size_t line_of(std::string const& text, std::size_t at) {
  return static_cast<std::size_t>(
             std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) +
         1;
}

// The macro whose definition holds `at`, and where the definition begins and ends; none when
// `at` is in no definition.
struct macro_definition {
  std::string name;
  std::size_t begin;
  std::size_t end;
};

std::optional<macro_definition> definition_around(std::string const& text, std::size_t at) {
  std::size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // Back over the lines that the one before continues.
  while (begin >= 2 && text[begin - 2] == '\\') {
    const std::size_t before = text.rfind('\n', begin - 2);
    begin = before == std::string::npos ? 0 : before + 1;
  }
  const std::size_t directive = skip_space(text, begin);
  if (text.compare(directive, 7, "#define") != 0) {
    return std::nullopt;
  }
  std::size_t end = text.find('\n', at);
  while (end != std::string::npos && end > 0 && text[end - 1] == '\\') {
    end = text.find('\n', end + 1);
  }
  return macro_definition{word_at(text, skip_space(text, directive + 7)), begin,
                          end == std::string::npos ? text.size() : end};
}

// The lines where `macro` is used, outside its definition.
std::vector<std::size_t> uses_of(std::string const& text, macro_definition const& macro) {
  std::vector<std::size_t> lines;
  const std::string call = macro.name + "(";
  for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    if ((at >= macro.begin && at < macro.end) || (at > 0 && is_word_character(text[at - 1]))) {
      continue;
    }
    lines.push_back(line_of(text, at));
  }
  return lines;
}

// The literals that `variable` is given in `text` (`variable = ...;`), as the pieces its value
// may begin with: a literal right after the "=", or after a "(", "?" or ":" of a choice.
std::set<std::string> literals_assigned(std::string const& text, std::string const& variable) {
  std::set<std::string> found;
  for (std::size_t at = text.find(variable); at != std::string::npos;
       at = text.find(variable, at + 1)) {
    const std::size_t after = at + variable.size();
    if ((at > 0 && is_word_character(text[at - 1])) ||
        (after < text.size() && is_word_character(text[after]))) {
      continue;
    }
    std::size_t from = skip_space(text, after);
    if (from + 1 >= text.size() || text[from] != '=' || text[from + 1] == '=') {
      continue;
    }
    char before = '=';
    for (++from; from < text.size() && text[from] != ';';) {
      if (text[from] == '"') {
        std::size_t end = from;
        const std::optional<std::string> literal = literal_at(text, from, &end);
        if (before == '=' || before == '(' || before == '?' || before == ':') {
          found.insert(*literal);
        }
        before = '"';
        from = end;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(text[from])) == 0) {
        before = text[from];
      }
      ++from;
    }
  }
  return found;
}

std::vector<log_statement> statements_in(fs::path const& path, std::string const& file,
                                         std::vector<std::string>& problems) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::vector<log_statement> found;
  std::optional<std::vector<function_scope>> functions;
  for (const std::string macro : {"LOG_LINE(", "LOG_HEAD("}) {
    for (std::size_t at = text.find(macro); at != std::string::npos;
         at = text.find(macro, at + 1)) {
      // The logging macros' own definitions are no statements.
      const auto definition = definition_around(text, at);
      if (definition && (definition->name == "LOG_LINE" || definition->name == "LOG_HEAD")) {
        continue;
      }
      if (!functions) {
        std::string failure;
        functions = functions_in(path, failure);
        if (!failure.empty()) {
          problems.push_back("  src/" + file + ": " + failure);
        }
      }
      std::size_t from = skip_space(text, at + macro.size());
      const std::size_t level_end = text.find_first_of(",)", from);
      log_statement statement{file, line_of(text, at), text.substr(from, level_end - from),
                              "",   std::nullopt,      ""};
      from = skip_space(text, level_end + 1);
      if (text[level_end] == ')' && text.compare(from, 2, "<<") == 0) {
        from = skip_space(text, from + 2);
      }
      statement.literal = literal_at(text, from);
      if (!statement.literal) {
        statement.variable = word_at(text, from);
      }
      // A statement in a macro writes the name of each function that uses the macro.
      std::vector<std::size_t> written_at = {statement.line};
      if (definition) {
        written_at = uses_of(text, *definition);
        if (written_at.empty()) {
          problems.push_back("  src/" + file + ":" + std::to_string(statement.line) + ": macro " +
                             definition->name + " is used nowhere in its file");
        }
      }
      for (const std::size_t line : written_at) {
        statement.function = function_at(*functions, line);
        if (statement.function.empty()) {
          problems.push_back("  src/" + file + ":" + std::to_string(line) +
                             ": a statement in no function");
        }
        found.push_back(statement);
      }
    }
  }
  return found;
}

std::string tag_of(std::string const& level) {
  return level == "info" ? "[INF]" : level == "warning" ? "[WRN]" : level == "error" ? "[ERR]" : "";
}

// Whether some entry of the statement's file, function and tag begins with `beginning`.
bool has_entry(log_catalogue const& catalogue, log_statement const& statement,
               std::string const& beginning) {
  return std::any_of(
      catalogue.entries().begin(), catalogue.entries().end(), [&](log_entry const& entry) {
        if (entry.where != log_entry::stream::out || entry.file != statement.file ||
            entry.function != statement.function || entry.tag != tag_of(statement.level)) {
          return false;
        }
        std::string begins;
        for (auto const& piece : entry.message.pieces()) {
          if (piece.hole) {
            break;
          }
          begins += piece.text;
        }
        return begins.compare(0, beginning.size(), beginning) == 0;
      });
}

std::string where(log_statement const& statement) {
  return "  src/" + statement.file + ":" + std::to_string(statement.line) + ": " +
         statement.function + "() " + tag_of(statement.level);
}

}  // namespace

bool check_sources(log_catalogue const& catalogue, std::string const& source_folder,
                   std::ostream& out) {
  std::vector<log_statement> statements;
  std::vector<std::string> missing;
  std::map<std::string, std::string> texts;  // by file, for the built messages' variables
  for (auto const& item : fs::recursive_directory_iterator(source_folder)) {
    const std::string extension = item.path().extension().string();
    if (extension == ".cpp" || extension == ".hpp") {
      const std::string file = fs::relative(item.path(), source_folder).generic_string();
      const auto found = statements_in(item.path(), file, missing);
      statements.insert(statements.end(), found.begin(), found.end());
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      texts[file] = read.str();
    }
  }
  std::size_t literal = 0;
  std::vector<bool> listed_found(built_messages().size(), false);
  for (auto const& statement : statements) {
    if (statement.literal) {
      ++literal;
      if (!has_entry(catalogue, statement, *statement.literal)) {
        missing.push_back(where(statement) + " \"" + *statement.literal + "...\"");
      }
      continue;
    }
    const auto listed =
        std::find_if(built_messages().begin(), built_messages().end(), [&](built_message const& b) {
          return b.file == statement.file && b.function == statement.function &&
                 b.variable == statement.variable;
        });
    if (listed == built_messages().end()) {
      missing.push_back(
          where(statement) + " " + statement.variable +
          "...: built at run time, and not listed in tests/catalogue/source_check.cpp");
      continue;
    }
    listed_found[static_cast<std::size_t>(listed - built_messages().begin())] = true;
    for (auto const& beginning : listed->beginnings) {
      if (!has_entry(catalogue, statement, beginning)) {
        missing.push_back(where(statement) + " " + statement.variable + " = \"" + beginning +
                          "...\"");
      }
    }
  }
  // The list against the sources: every statement listed is there, and the literals each file
  // gives a listed variable are those listed for it.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> listed_beginnings;
  for (std::size_t i = 0; i < built_messages().size(); ++i) {
    built_message const& built = built_messages()[i];
    if (!listed_found[i]) {
      missing.push_back("  src/" + built.file + ": no statement of " + built.function + "() logs " +
                        built.variable + " any more");
    }
    listed_beginnings[{built.file, built.variable}].insert(built.beginnings.begin(),
                                                           built.beginnings.end());
  }
  for (auto const& [file_and_variable, beginnings] : listed_beginnings) {
    auto const& [file, variable] = file_and_variable;
    const std::set<std::string> assigned = literals_assigned(texts[file], variable);
    for (auto const& text : assigned) {
      if (beginnings.count(text) == 0) {
        missing.push_back("  src/" + file + ": " + variable + " = \"" + text +
                          "...\" is not listed for any statement");
      }
    }
    for (auto const& text : beginnings) {
      if (assigned.count(text) == 0) {
        missing.push_back("  src/" + file + ": " + variable + " is never given \"" + text +
                          "...\", which is listed");
      }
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
  out << statements.size() << " statements that log (those in macros once per use), " << literal
      << " of them with a text of their own\n";
  if (!missing.empty()) {
    out << "\nno entry for these statements (file, function, tag and the message's beginning), or"
           " no file for these entries, or a list of built messages out of step:\n";
    for (auto const& line : missing) {
      out << line << "\n";
    }
  }
  out << (missing.empty() ? "all is well" : "FAILED") << "\n";
  return missing.empty();
}

// SPDX-License-Identifier: MIT
#pragma once

// The catalogue of the server's log lines (doc/log-catalogue.txt): what it holds, read from its
// file, and how a line the server wrote is matched to its entry. The file's own head comment
// describes the format. Made once, then only read; any thread may read it.

#include <regex.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

/// A catalogue that cannot be read: the message names the file and the line.
class catalogue_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A message with variable parts: literal text and holes such as "<port>", each of which
/// matches what the server writes there; matched as a regular expression made from them.
class message_pattern {
 public:
  /// One piece: literal text, or a hole and its name ("port").
  struct piece {
    bool hole;
    std::string text;
  };

  /// Reads "Packet sent to [<ip>:<port>]..."; throws std::invalid_argument for an unknown hole.
  explicit message_pattern(std::string const& text);

  /// Whether all of `text` matches.
  bool matches(std::string_view text) const;

  /// How many characters of literal text it holds: a measure of how specific it is.
  std::size_t literal_size() const { return literal_size_; }

  std::vector<piece> const& pieces() const { return pieces_; }

  /// The hole names a pattern may use.
  static std::vector<std::string> const& hole_names();

 private:
  std::vector<piece> pieces_;
  std::size_t literal_size_ = 0;
  std::shared_ptr<const regex_t> expression_;  // compiled once; glibc's regexec may share it
};

/// One line the server can write.
struct log_entry {
  enum class stream { out, err };
  /// What the line tells an operator: nothing to act on, a client held to a limit, a failure of
  /// the server or its machine, or one of these depending on the moment (see `depends`).
  enum class kind { routine, limit, fault, depends };
  /// How the black-box tests come to write it: in every run, in the named tests' runs, only
  /// sometimes, or never (see `why`).
  enum class reach { any, tests, chance, never };

  std::size_t at = 0;  ///< its line in the catalogue file
  std::string message_text;
  message_pattern message{""};
  stream where = stream::out;
  std::string tag;       ///< "[INF]", "[ERR]", "[WRN]" or empty; standard output only
  std::string file;      ///< the line's file field; standard output only
  std::string function;  ///< the line's function field; standard output only
  std::string source;    ///< where a line of standard error is written
  kind meaning = kind::routine;
  std::string depends;  ///< for `kind::depends`: on what; its lines as the file breaks them
  std::string when;     ///< its lines as the file breaks them
  reach reached = reach::any;
  std::vector<std::string> tests;  ///< for `reach::tests`: test names, as GoogleTest gives them
  std::string why;                 ///< for `reach::chance` and `reach::never`
  std::size_t group = 0;           ///< index into catalogue::groups
};

/// A text field of the catalogue: its key and its lines.
struct text_field {
  std::string key;
  std::vector<std::string> lines;
};

/// A heading of the man page section, and the text below it; entries follow it in the file.
struct log_group {
  std::string title;
  std::vector<text_field> text;
};

/// A line of the server's standard output, taken apart; the views point into the line.
struct log_line_fields {
  std::string_view tag;
  std::string_view file;
  std::string_view function;
  std::string_view number;
  std::string_view message;
};

/// Splits "tag : file: function(): number: message"; nothing when the line has another shape.
std::optional<log_line_fields> split_log_line(std::string_view line);

class log_catalogue {
 public:
  /// Reads the catalogue at `path`; throws catalogue_error.
  static log_catalogue load(std::string const& path);

  /// Reads a catalogue from its text; `name` is for the messages.
  static log_catalogue parse(std::string const& text, std::string const& name);

  /// The section's own text before the first group, in order: "about" paragraphs, "display"
  /// lines, the "example".
  std::vector<text_field> const& preamble() const { return preamble_; }

  /// A real line that the man page shows; the check wants it in the logs as it stands.
  std::string const& example() const { return example_; }

  /// The path it was read from, or the name its text was given.
  std::string const& name() const { return name_; }

  std::vector<log_group> const& groups() const { return groups_; }
  std::vector<log_entry> const& entries() const { return entries_; }

  /// The entry a line of standard output matches, the most specific one if several do; or none.
  log_entry const* match_output(std::string_view line) const;

  /// The same for a line of standard error.
  log_entry const* match_error(std::string_view line) const;

 private:
  void add_block(std::vector<std::pair<std::size_t, text_field>> const& block,
                 std::string const& name);
  void add_entry(std::vector<std::pair<std::size_t, text_field>> const& block,
                 std::string const& name);
  void index();

  std::string name_;
  std::vector<text_field> preamble_;
  std::string example_;
  std::vector<log_group> groups_;
  std::vector<log_entry> entries_;
  // The entries of standard output by "tag file function", and those of standard error.
  std::unordered_map<std::string, std::vector<std::size_t>> by_head_;
  std::vector<std::size_t> errors_;
};

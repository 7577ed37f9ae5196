// SPDX-License-Identifier: MIT
#include "man_section.hpp"

#include <sstream>

const char* const log_section_begin =
    ".\\\" BEGIN LOG SECTION, made from doc/log-catalogue.txt: edit that, not this";
const char* const log_section_end = ".\\\" END LOG SECTION";

namespace {

// Text as troff shows it: backslashes escaped, and a line that begins with a control character
// kept as text. `literal` text (what the server writes) gets minus signs, which copy as the
// hyphen-minus the log holds, where prose keeps hyphens.
std::string escaped(std::string const& text, bool literal) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && literal) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string line_of(std::string const& text, bool literal = false) {
  const std::string out = escaped(text, literal);
  return (!out.empty() && (out[0] == '.' || out[0] == '\'') ? "\\&" : "") + out + "\n";
}

// The message in bold between quotes, its holes in italics; no word of it is hyphenated.
std::string message_of(log_entry const& entry) {
  std::string out = "\\fB\"\\%";
  for (auto const& piece : entry.message.pieces()) {
    if (piece.hole) {
      out += "\\fI" + piece.text + "\\fB";
      continue;
    }
    for (const char c : escaped(piece.text, true)) {
      out += c;
      if (c == ' ') {
        out += "\\%";
      }
    }
  }
  return out + "\"\\fR";
}

std::string kind_of(log_entry const& entry) {
  switch (entry.meaning) {
    case log_entry::kind::routine:
      return "Routine.";
    case log_entry::kind::limit:
      return "Limit.";
    case log_entry::kind::fault:
      return "Fault.";
    case log_entry::kind::depends:
      return entry.depends;
  }
  return std::string();
}

void write_text(std::ostream& out, std::vector<text_field> const& text, bool first_paragraph) {
  for (auto const& field : text) {
    if (!first_paragraph) {
      out << ".PP\n";
    }
    first_paragraph = false;
    if (field.key == "about") {
      for (auto const& line : field.lines) {
        out << line_of(line);
      }
    } else {
      out << ".RS\n.EX\n";
      for (auto const& line : field.lines) {
        out << line_of(line, true);
      }
      out << ".EE\n.RE\n";
    }
  }
}

void write_entry(std::ostream& out, log_entry const& entry) {
  out << ".TP\n";
  if (entry.where == log_entry::stream::out) {
    out << escaped(entry.tag.empty() ? std::string() : entry.tag + " ", true)
        << escaped(entry.function, true) << "(): ";
  }
  out << message_of(entry) << "\n";
  std::istringstream lines(kind_of(entry) + "\n" + entry.when);
  for (std::string line; std::getline(lines, line);) {
    out << line_of(line);
  }
}

}  // namespace

std::string man_section(log_catalogue const& catalogue) {
  std::ostringstream out;
  // Left-aligned, so that a message that wraps keeps single spaces.
  out << ".SH FORMAT\n.ad l\n";
  write_text(out, catalogue.preamble(), true);
  out << ".SH LINES\n";
  for (std::size_t group = 0; group < catalogue.groups().size(); ++group) {
    log_group const& heading = catalogue.groups()[group];
    out << ".SS " << escaped(heading.title, false) << "\n";
    write_text(out, heading.text, true);
    for (auto const& entry : catalogue.entries()) {
      if (entry.group == group) {
        write_entry(out, entry);
      }
    }
  }
  out << ".ad b\n";
  return out.str();
}

namespace {

// Where the section begins and ends in `page`: after the begin marker's line, at the end
// marker's line.
std::optional<std::pair<std::size_t, std::size_t>> section_bounds(std::string const& page) {
  const std::string begin = std::string(log_section_begin) + "\n";
  const std::string end = std::string(log_section_end) + "\n";
  const std::size_t opens = page.find(begin);
  const std::size_t closes = page.find(end);
  if (opens == std::string::npos || closes == std::string::npos || closes < opens ||
      page.find(begin, opens + 1) != std::string::npos ||
      page.find(end, closes + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(opens + begin.size(), closes);
}

}  // namespace

std::optional<std::string> section_in(std::string const& page) {
  const auto bounds = section_bounds(page);
  if (!bounds) {
    return std::nullopt;
  }
  return page.substr(bounds->first, bounds->second - bounds->first);
}

std::optional<std::string> with_section(std::string const& page, std::string const& section) {
  const auto bounds = section_bounds(page);
  if (!bounds) {
    return std::nullopt;
  }
  return page.substr(0, bounds->first) + section + page.substr(bounds->second);
}

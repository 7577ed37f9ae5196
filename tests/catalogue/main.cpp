// SPDX-License-Identifier: MIT
// log_catalogue: holds the catalogue of log lines (doc/log-catalogue.txt) to the server's
// sources, to the logs its black-box tests leave, to the log's manual page and to the mtail
// program that reads metrics from the log.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "log_check.hpp"
#include "man_section.hpp"
#include "metrics_check.hpp"
#include "source_check.hpp"

namespace {

const char* const usage =
    "usage: log_catalogue CATALOGUE check-logs FOLDER [TEST...]\n"
    "       log_catalogue CATALOGUE check-sources SOURCE_FOLDER\n"
    "       log_catalogue CATALOGUE man-page PAGE --check|--write\n"
    "       log_catalogue CATALOGUE explain [--errors] < LOG\n"
    "       log_catalogue CATALOGUE check-metrics MTAIL PROGRAM\n"
    "       log_catalogue CATALOGUE check-metrics-of-logs MTAIL PROGRAM FOLDER\n";

// A file that cannot be opened ends the program: main() catches the exception, prints its message
// and returns 1.
std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw catalogue_error(path + ": cannot be read");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where the two differ, to show what changed.
std::string first_difference(std::string const& page, std::string const& made) {
  // Compares line by line and stops at the first pair that differs. The line number counts from
  // the start of the sections, not of the page, because both texts begin after the opening marker.
  std::istringstream a(page);
  std::istringstream b(made);
  std::string left;
  std::string right;
  for (std::size_t line = 1;; ++line) {
    // Both are read before either is tested, so that the two streams stay on the same line number.
    // A side that ran out is shown as "(ends)".
    const bool more_left = static_cast<bool>(std::getline(a, left));
    const bool more_right = static_cast<bool>(std::getline(b, right));
    if (!more_left && !more_right) {
      return std::string();
    }
    if (!more_left || !more_right || left != right) {
      return "  line " + std::to_string(line) +
             " of the sections\n  page: " + (more_left ? left : "(ends)") +
             "\n  made: " + (more_right ? right : "(ends)") + "\n";
    }
  }
}

// Makes the sections anew and compares them with what stands between the page's markers. With
// --write a difference is written into the page; otherwise it is shown, with the command that
// mends it, and the result is 1. The mode has been checked by run(), so anything but "--write"
// means "--check" here.
int man_page(log_catalogue const& catalogue, std::string const& catalogue_path,
             std::string const& page_path, std::string const& mode, char const* self) {
  const std::string page = read_file(page_path);
  const std::string made = man_section(catalogue);
  const auto standing = section_in(page);
  if (!standing) {
    std::cerr << page_path
              << ": the markers of the catalogue's sections are missing, or not once each:\n"
              << log_section_begin << "\n"
              << log_section_end << "\n";
    return 1;
  }
  if (mode == "--write") {
    // A page that is up to date is not opened for writing, so its modification time stays.
    if (*standing != made) {
      // Truncating the page is possible because it was read whole into `page` before.
      // with_section() surely has a value here: section_in() found the markers in this same text.
      std::ofstream(page_path, std::ios::binary | std::ios::trunc) << *with_section(page, made);
      std::cout << page_path << ": the catalogue's sections written\n";
    }
    return 0;
  }
  if (*standing == made) {
    std::cout << page_path << ": holds the sections the catalogue makes\n";
    return 0;
  }
  std::cout << page_path << ": the catalogue's sections differ from what " << catalogue_path
            << " makes:\n"
            << first_difference(*standing, made) << "write it anew with:\n  " << self << " "
            << catalogue_path << " man-page " << page_path << " --write\n";
  return 1;
}

// Picks the command by its name and its number of arguments together; a known name with the wrong
// number falls through to the usage text. Returns 0 when all is well, 1 when a check fails and 2
// for wrong usage.
int run(std::vector<std::string> const& args, char const* self) {
  if (args.size() < 2) {
    std::cerr << usage;
    return 2;
  }
  // Loaded before the command is looked at, so trouble with the catalogue is reported even when
  // the command is unknown.
  const log_catalogue catalogue = log_catalogue::load(args[0]);
  const std::string& command = args[1];
  if (command == "check-logs" && args.size() >= 3) {
    // The names after the folder are the known tests. With none given the list is empty, and
    // check_logs() then leaves out its check of the names in the entries.
    const std::vector<std::string> tests(args.begin() + 3, args.end());
    return check_logs(catalogue, args[2], tests, std::cout) ? 0 : 1;
  }
  if (command == "check-sources" && args.size() == 3) {
    return check_sources(catalogue, args[2], std::cout) ? 0 : 1;
  }
  if (command == "man-page" && args.size() == 4 && (args[3] == "--check" || args[3] == "--write")) {
    return man_page(catalogue, args[0], args[2], args[3], self);
  }
  if (command == "check-metrics" && args.size() == 4) {
    return check_metrics(catalogue, args[2], args[3], std::cout) ? 0 : 1;
  }
  if (command == "check-metrics-of-logs" && args.size() == 5) {
    return check_metrics_of_logs(catalogue, args[2], args[3], args[4], std::cout) ? 0 : 1;
  }
  // The size alone tells the two forms apart below: three arguments can only mean that --errors
  // was given.
  if (command == "explain" && (args.size() == 2 || (args.size() == 3 && args[2] == "--errors"))) {
    explain_log(catalogue, std::cin, args.size() == 3, std::cout);
    return 0;
  }
  std::cerr << usage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The program's own name is left out of the arguments and passed apart, for the command that
    // man_page() prints.
    return run(std::vector<std::string>(argv + 1, argv + argc), argv[0]);
  } catch (catalogue_error const& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

// SPDX-License-Identifier: MIT
#pragma once

// The check of the server's sources against the catalogue: every statement that logs a line
// with a text of its own has an entry, even one no test can make the server write.

#include <ostream>
#include <string>

#include "catalogue.hpp"

/// Finds each LOG_LINE and LOG_HEAD below `source_folder` whose message begins with a string
/// literal, and checks that an entry of standard output has its file, its tag and a message
/// that begins so, and that the file of every entry is there; says on `out` what it found, and
/// returns whether all is well.
bool check_sources(log_catalogue const& catalogue, std::string const& source_folder,
                   std::ostream& out);

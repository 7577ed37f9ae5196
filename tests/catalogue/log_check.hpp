// SPDX-License-Identifier: MIT
#pragma once

// The check of the kept black-box logs against the catalogue: every line the servers wrote has
// an entry, and every entry that the tests which ran should have written was written.

#include <ostream>
#include <string>
#include <vector>

#include "catalogue.hpp"

/// Checks the logs in `folder` ("<test>.<pid>-<n>.out" and ".err", kept_logs.hpp) and says on
/// `out` what it found; returns whether all is well. `known_tests` are the names of the
/// black-box tests, as ctest lists them; an entry that names another test is an error.
bool check_logs(log_catalogue const& catalogue, std::string const& folder,
                std::vector<std::string> const& known_tests, std::ostream& out);

/// Writes each line of `log` (standard output's, or standard error's when `errors`) with the
/// entry it matches before it: what a reader of the log wants to look up.
void explain_log(log_catalogue const& catalogue, std::istream& log, bool errors, std::ostream& out);

/// "[ERR] recv(): "FIN Request "", as the entry's line reads; for standard error the message.
std::string describe(log_entry const& entry);

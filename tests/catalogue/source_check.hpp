// SPDX-License-Identifier: MIT
#pragma once

// The check of the server's sources against the catalogue: every statement that logs has an
// entry, even one no test can make the server write.

#include <ostream>
#include <string>

#include "catalogue.hpp"

/// Finds each LOG_LINE and LOG_HEAD below `source_folder`, and checks that an entry of standard
/// output has its file, the function it names (found with universal-ctags; a statement in a
/// macro names each function that uses the macro), its tag and a message that begins as the
/// statement's does: with its literal, or, for a message built at run time, with each text the
/// list in source_check.cpp gives for it. Also that the list holds every such statement and
/// every literal the file gives the variable, and that the file of every entry is there. Says on
/// `out` what it found, and returns whether all is well.
bool check_sources(log_catalogue const& catalogue, std::string const& source_folder,
                   std::ostream& out);

// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// Where the black-box servers' logs stay after their tests: one folder of the build, which the
// catalogue's check reads once the black-box tests are done (tests/CMakeLists.txt). Each server
// leaves "<suite>.<test>.<pid>-<n>.out" (standard output) and ".err" (standard error) there.

/// The path without its extension for the next server of this process, in the folder of kept
/// logs, which it makes if needed; empty when the build keeps no logs or the folder cannot be
/// made. Safe from any thread.
std::string next_kept_log();

/// Copies the file at `from` to `to`, if `from` can be read.
void keep_copy(std::string const& from, std::string const& to);

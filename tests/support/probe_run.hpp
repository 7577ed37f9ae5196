// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

/// How one run of the real tcp_server_probe ended.
struct probe_run {
  std::optional<int> exit_status;  ///< nothing when it had not ended by the deadline (then killed)
  std::string out;                 ///< its standard output
  std::string errors;              ///< its standard error
};

/// Runs the tcp_server_probe binary of the build with `arguments` (through the build's emulator
/// when it cross-compiles) and waits for it to end, at most until `deadline`.
probe_run run_probe(std::vector<std::string> const& arguments, std::chrono::milliseconds deadline);

// SPDX-License-Identifier: MIT
#pragma once

// The checks of the mtail program (packaging/tcp_server.mtail) against the catalogue: what mtail
// reads from lines of the server is what their entries' "metric" fields add up to.

#include <ostream>
#include <string>

#include "catalogue.hpp"

/// For each entry, feeds `mtail` running `program` a line made from its message (holes filled),
/// as the server writes it and as the journal keeps it, after lines that raise every gauge; the
/// metrics must move exactly as the entry says, and no other. Says on `out` what differs;
/// returns whether nothing does.
bool check_metrics(log_catalogue const& catalogue, std::string const& mtail,
                   std::string const& program, std::ostream& out);

/// For each log in `folder` (the black-box tests' kept logs, kept_logs.hpp), reads it with
/// `mtail` running `program`, and compares each metric with what the entries of its lines add
/// up to. Says on `out` what differs; returns whether nothing does.
bool check_metrics_of_logs(log_catalogue const& catalogue, std::string const& mtail,
                           std::string const& program, std::string const& folder,
                           std::ostream& out);

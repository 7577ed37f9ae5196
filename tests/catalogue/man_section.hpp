// SPDX-License-Identifier: MIT
#pragma once

// The log's manual page, tcp_server_log(5), made from the catalogue: its FORMAT and LINES
// sections stand between two marker comments in the page, so that the rest of the page is
// written by hand around them.

#include <optional>
#include <string>

#include "catalogue.hpp"

/// The marker lines that open and close the section in the page.
extern const char* const log_section_begin;
extern const char* const log_section_end;

/// The sections, from ".SH FORMAT" on, as troff source.
std::string man_section(log_catalogue const& catalogue);

/// What stands between the markers of `page`; nothing when the markers are not there once each,
/// in order.
std::optional<std::string> section_in(std::string const& page);

/// `page` with `section` between its markers; nothing when the markers are not there.
std::optional<std::string> with_section(std::string const& page, std::string const& section);

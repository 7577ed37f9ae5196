// SPDX-License-Identifier: MIT
#include "log_capture.hpp"

#include "common/console.hpp"

log_capture::log_capture() {
  console::instance().start_capture();
}

log_capture::~log_capture() {
  console::instance().stop_capture();
}

std::string log_capture::text() const {
  return console::instance().captured();
}

#include "log_capture.hpp"

#include <iostream>

#include <boost/thread/lock_guard.hpp>

#include "common/logger.hpp"

log_capture::log_capture() : saved_(std::cout.rdbuf(&buffer_)) {}

log_capture::~log_capture() {
  std::cout.rdbuf(saved_);
}

std::string log_capture::text() const {
  boost::lock_guard<boost::mutex> guard(globalStreamLock);
  return buffer_.str();
}

// SPDX-License-Identifier: MIT
#include "log_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "wait_until.hpp"

// Gathers what arrives at the read end in text_, which only grows, so a search also finds text
// that came in over several reads. The read end has to be non-blocking, because draining stops
// only when read returns zero or less.
log_pipe::log_pipe(int flags) {
  if (::pipe2(ends_, O_CLOEXEC | flags) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // Only this side's description: the write end keeps its own flags.
  ::fcntl(ends_[0], F_SETFL, ::fcntl(ends_[0], F_GETFL) | O_NONBLOCK);
}

log_pipe::~log_pipe() {
  for (const int end : ends_) {
    if (end >= 0) {
      ::close(end);
    }
  }
}

std::string const& log_pipe::read_available() {
  char chunk[65536];
  for (ssize_t count; (count = ::read(ends_[0], chunk, sizeof chunk)) > 0;) {
    text_.append(chunk, static_cast<std::size_t>(count));
  }
  return text_;
}

bool log_pipe::read_until(std::string const& needle, std::chrono::milliseconds deadline) {
  return wait_until([&] { return read_available().find(needle) != std::string::npos; }, deadline);
}

void log_pipe::close_reader() {
  ::close(ends_[0]);
  // Marks the end as gone, so the destructor doesn't close the number twice.
  ends_[0] = -1;
}

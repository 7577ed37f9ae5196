// SPDX-License-Identifier: MIT
#include "log_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Gives the console an anonymous in-memory file to write to: the constructor swaps in a sink on
// it, text() rereads it from the start, and the destructor swaps the earlier sink back.
int memory_file() {
  const int file = ::memfd_create("tcp_server_log", MFD_CLOEXEC);
  if (file < 0) {
    throw std::runtime_error("memfd_create failed");
  }
  return file;
}

}  // namespace

log_capture::log_capture()
    : file_(memory_file()), replaced_(console::instance().exchange_sink(log_sink(file_))) {}

log_capture::~log_capture() {
  // The sink goes back before the close, so the console is not left with a closed descriptor.
  console::instance().exchange_sink(std::move(replaced_));
  ::close(file_);
}

std::string log_capture::text() const {
  std::string text;
  char chunk[65536];
  // The size read so far is the next offset; pread leaves the file position alone.
  for (ssize_t count;
       (count = ::pread(file_, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0;) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

// SPDX-License-Identifier: MIT
#include "log_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "wait_until.hpp"

namespace {

std::mutex live_pipes_mutex;     // guards live_pipes and each live pipe's `kept_as_`
std::set<log_pipe*> live_pipes;  // every log_pipe made and not yet gone

}  // namespace

log_pipe::log_pipe(int flags) {
  if (::pipe2(ends_, O_CLOEXEC | flags) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // Only this side's description: the write end keeps its own flags.
  ::fcntl(ends_[0], F_SETFL, ::fcntl(ends_[0], F_GETFL) | O_NONBLOCK);
  // Registered last, once the pipe is complete: a throw above leaves no pointer in the set, since
  // the destructor does not run for a half-built object.
  const std::lock_guard<std::mutex> guard(live_pipes_mutex);
  live_pipes.insert(this);
}

log_pipe::~log_pipe() {
  std::string kept_as;
  {
    // Erasing and copying the path under one lock means keep_server_log can no longer reach this
    // object, so the file is written without holding up other pipes.
    const std::lock_guard<std::mutex> guard(live_pipes_mutex);
    live_pipes.erase(this);
    kept_as = kept_as_;
  }
  if (!kept_as.empty()) {
    if (ends_[0] >= 0) {
      read_available();
    }
    std::ofstream(kept_as, std::ios::binary | std::ios::trunc) << text_;
  }
  for (const int end : ends_) {
    if (end >= 0) {
      ::close(end);
    }
  }
}

std::string const& log_pipe::read_available() {
  char chunk[65536];
  // Ends on 0, when every write end is closed, and on -1, when the pipe is empty for now; callers
  // see the same text either way.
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
  // Keeps the destructor from reading or closing a number that may since belong to another
  // descriptor.
  ends_[0] = -1;
}

void log_pipe::keep_server_log(int writer, std::string const& path) {
  const std::lock_guard<std::mutex> guard(live_pipes_mutex);
  for (log_pipe* pipe : live_pipes) {
    if (pipe->ends_[1] == writer && pipe->kept_as_.empty()) {
      pipe->kept_as_ = path;
    }
  }
}

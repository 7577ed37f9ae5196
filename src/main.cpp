// SPDX-License-Identifier: MIT
#include "main.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "common/console.hpp"
#include "common/settings.hpp"
#include "server.hpp"

namespace {

// Whatever ends the process unplanned says so in one line and exits 1, without a core dump:
// also an error in a function declared not to throw (common/logger.hpp states the policy).
[[noreturn]] void report_and_exit(const char* what) noexcept {
  std::cerr << "tcp_server: " << what << std::endl;
  std::_Exit(1);
}

[[noreturn]] void on_terminate() noexcept {
  const std::exception_ptr current = std::current_exception();
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (std::exception const& e) {
      report_and_exit(e.what());
    } catch (...) {
    }
  }
  report_and_exit("stopped by an unexpected error");
}

// Standard input, output and error closed at start would be taken by the first descriptors the
// server opens, and the log written into one of them.
void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
  }
}

}  // namespace

int main() {
  open_missing_standard_descriptors();
  std::set_terminate(on_terminate);
  // A log reader that goes away makes a write fail, and the log says so; it must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  // A stop signal waits until the server can take it, and after the stop it changes nothing:
  // neither one that comes before the signal set exists nor one after it is gone may end the
  // process by its default action.
  server::mask_stop_signals(SIG_BLOCK);
  // Two arenas, not one per thread, keep the address space held idle small: each reserves
  // 64 MiB, which counts against an address-space limit. (Messages live in mappings of their
  // own, not in the arenas.)
  mallopt(M_ARENA_MAX, 2);
  try {
    server tcp_server(settings::listen_address, settings::listen_port, settings::worker_threads);
    server::mask_stop_signals(SIG_UNBLOCK);
    tcp_server.start();
    server::mask_stop_signals(SIG_BLOCK);
  } catch (std::exception const& e) {
    const std::string reason = std::string("cannot run the server: ") + e.what();
    report_and_exit(reason.c_str());
  }
  console::instance().finish();
  return 0;
}

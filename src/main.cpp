#include "main.hpp"

#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "server.hpp"

namespace {

// Whatever ends the process unplanned says so in one line and exits 1, without a core dump.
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

}  // namespace

int main() {
  std::set_terminate(on_terminate);
  // A fixed threshold keeps every large message in a mapping of its own, which goes back to the
  // system when it is freed; glibc's moving threshold would keep tens of MiB in each worker's
  // arena once large messages have come and gone.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  try {
    server tcp_server(listen_address, listen_port, worker_thread_count);
    tcp_server.start();
  } catch (std::exception const& e) {
    const std::string reason = std::string("cannot run the server: ") + e.what();
    report_and_exit(reason.c_str());
  }
  return 0;
}

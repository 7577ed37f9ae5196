// SPDX-License-Identifier: MIT
// tcp_server_probe: one echo through a tcp_server, rated as the Monitoring Plugins rate checks.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "probe.hpp"

namespace {

// The line the backstop writes, made before the alarm is set: a signal handler may only write.
std::string backstop_line;  // written once in main, before the alarm; read by the handler

// The probe's own deadline covers the connect, the message and the reply; a name that takes
// long to resolve is not under it, so the alarm ends the run a second after the timeout.
void alarm_handler(int) {
  const ssize_t written = ::write(STDOUT_FILENO, backstop_line.data(), backstop_line.size());
  (void)written;
  ::_exit(static_cast<int>(probe::status::critical));
}

}  // namespace

int main(int argc, char** argv) {
  const probe::command command =
      probe::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.probe) {
    std::fputs(command.text.c_str(), stdout);
    std::fputs(command.errors.c_str(), stderr);
    return static_cast<int>(command.exit_status);
  }
  probe::settings const& how = *command.probe;
  char timeout[32];
  std::snprintf(timeout, sizeof timeout, "%.3f", how.timeout);
  backstop_line = std::string("TCP_SERVER_PROBE CRITICAL - no echo within the ") + timeout +
                  " s timeout, while resolving " + how.host + "\n";
  struct sigaction on_alarm {};
  on_alarm.sa_handler = alarm_handler;
  ::sigaction(SIGALRM, &on_alarm, nullptr);
  ::alarm(static_cast<unsigned>(std::ceil(how.timeout)) + 1);

  const probe::result outcome = probe::run(how, probe::unique_message());
  ::alarm(0);
  std::fputs(probe::status_line(how, outcome).c_str(), stdout);
  return static_cast<int>(outcome.state);
}

// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe_run.hpp"
#include "server_checks.hpp"
#include "server_process.hpp"

namespace {

using namespace std::chrono_literals;

// The probe's echo through the real server, from an address of its own so that its lines are
// told apart by it: the server serves it as any client, from the accept to the close.
TEST(server_probe, the_probe_gets_its_echo_and_the_server_closes_its_connection) {
  server_process server;
  ASSERT_TRUE(ready(server));
  const std::string source = "127.0.0.2";
  const auto timeout = std::to_string(scaled(20s).count() / 1000);
  const probe_run run = run_probe({"-b", source, "-t", timeout}, scaled(60s));
  ASSERT_TRUE(run.exit_status) << "the probe did not end";
  EXPECT_EQ(*run.exit_status, 0) << run.out << run.errors << last_lines(server.log());
  EXPECT_EQ(run.out.rfind("TCP_SERVER_PROBE OK - 70 bytes echoed in ", 0), 0u) << run.out;
  ASSERT_TRUE(wait_for_lines(server, {"~packet", "Destructor"}, 1, scaled(20s))) << server.log();

  const auto lines = lines_of(server.log());
  const std::string accepted = rest_of(
      lines, {"accept_handler", "Connection established with client! [" + source + ":", true});
  ASSERT_FALSE(accepted.empty()) << server.log();
  const auto port = static_cast<unsigned short>(std::atoi(accepted.c_str()));
  connection_view connection(port, source);
  EXPECT_TRUE(in_order(lines, session_trace(connection))) << server.log();
  EXPECT_TRUE(in_order(lines, reply_trace(connection))) << server.log();
  EXPECT_EQ(find_lines(lines, connection_established).size(), 1u) << server.log();
  expect_clean_stop(server);
}

}  // namespace

// SPDX-License-Identifier: MIT
#include "kept_logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

namespace {

// Atomic, so that calls from different threads get different numbers; the process id in the path
// keeps test processes apart.
std::atomic<unsigned> servers_started{0};

// "suite.test", with the slashes of parameterised names made file-name safe.
std::string current_test_name() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // GoogleTest returns null while no test runs, so a server started then still gets a usable name.
  std::string name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-a-test";
  for (char& c : name) {
    if (c == '/') {
      c = '_';
    }
  }
  return name;
}

}  // namespace

std::string next_kept_log() {
  const std::string folder = TCP_SERVER_LOG_DIR;
  // An existing folder is no failure: an earlier call or another test process may have made it.
  if (folder.empty() || (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)) {
    return std::string();
  }
  return folder + "/" + current_test_name() + "." + std::to_string(::getpid()) + "-" +
         std::to_string(++servers_started);
}

void keep_copy(std::string const& from, std::string const& to) {
  std::ifstream in(from, std::ios::binary);
  if (in) {
    std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
  }
}

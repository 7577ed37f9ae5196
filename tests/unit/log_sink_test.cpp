// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/console.hpp"
#include "log_lines.hpp"
#include "log_pipe.hpp"

namespace {

using std::chrono::steady_clock;

// A deadline that has come: nothing is waited for.
struct passed_deadline : log_deadline {
  passed_deadline() { bring_forward(steady_clock::now()); }
};

std::string line_of(char c, std::size_t length) {
  return std::string(length - 1, c) + "\n";
}

// The sink's complaints on standard error, as whole lines.
class said_lines {
 public:
  int writer() const { return pipe_.writer(); }
  std::vector<std::string> lines() { return split_lines(pipe_.read_available()); }

 private:
  log_pipe pipe_{O_NONBLOCK};
};

TEST(log_deadline, only_comes_closer) {
  log_deadline deadline;
  EXPECT_EQ(deadline.at(), steady_clock::time_point::max());
  const auto soon = steady_clock::now() + std::chrono::seconds(1);
  deadline.bring_forward(soon);
  deadline.bring_forward(soon + std::chrono::seconds(1));
  EXPECT_EQ(deadline.at(), soon);
  EXPECT_FALSE(deadline.passed(soon - std::chrono::milliseconds(1)));
  EXPECT_TRUE(deadline.passed(soon));
  deadline.bring_forward(soon - std::chrono::seconds(1));
  EXPECT_EQ(deadline.at(), soon - std::chrono::seconds(1));
}

// A descriptor that takes nothing more makes a sink that may not wait hand back the rest of
// its batch at once, without changing the flags of the caller's descriptor; once there is
// room, the rest goes out behind what did.
TEST(log_sink, a_full_pipe_or_socket_hands_back_the_rest_without_blocking_the_caller) {
  struct descriptor_case {
    const char* kind;
    std::function<void(int ends[2])> make;
  };
  const descriptor_case cases[] = {
      {"a pipe",
       [](int ends[2]) {
         ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
         ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
       }},
      {"a socket",
       [](int ends[2]) {
         int pair[2];
         ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
         ends[0] = pair[1];
         ends[1] = pair[0];
       }},
  };
  for (descriptor_case const& c : cases) {
    SCOPED_TRACE(c.kind);
    int ends[2] = {-1, -1};
    c.make(ends);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::string batch;
    while (batch.size() < (4u << 20)) {
      batch += line_of(static_cast<char>('a' + batch.size() % 26), 100);
    }
    said_lines said;
    std::string received;
    {
      log_sink sink(ends[1], said.writer());
      const std::size_t done = sink.write(batch, nullptr);
      EXPECT_GT(done, 0u);
      EXPECT_LT(done, batch.size());
      EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "the caller's descriptor changed";

      ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
      std::size_t at = done;
      for (int round = 0; round < 100000 && at < batch.size(); ++round) {
        char chunk[65536];
        for (ssize_t count; (count = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
          received.append(chunk, static_cast<std::size_t>(count));
        }
        at += sink.write(batch.substr(at), nullptr);
      }
      sink.report_lost();
    }
    ::close(ends[1]);
    char chunk[65536];
    for (ssize_t count; (count = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    EXPECT_TRUE(received == batch) << received.size() << " of " << batch.size() << " bytes";
    EXPECT_TRUE(said.lines().empty());
  }
}

// A small pipe already holding 3000 bytes, as a log with a slow reader.
class nearly_full_pipe : public log_pipe {
 public:
  nearly_full_pipe() : log_pipe(O_NONBLOCK) {
    ::fcntl(writer(), F_SETPIPE_SZ, 4096);
    const std::string filler(3000, 'f');
    EXPECT_EQ(::write(writer(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  }

  // Empties it, and gives room for more than a page.
  void make_room() {
    read_available();
    ::fcntl(writer(), F_SETPIPE_SZ, 65536);
  }

  // What the log wrote after the filler.
  std::string logged() { return read_available().substr(3000); }
};

// A write that stops in the middle of a line keeps the rest of that line, however the lines
// after it go: the rest is written first, and no line runs into the next.
TEST(log_sink, the_rest_of_a_cut_line_comes_first_after_a_write_that_loses_lines) {
  const std::string cut = line_of('a', 5000);
  const std::string lost = line_of('b', 80);
  const std::string next = line_of('c', 80);
  said_lines said;
  nearly_full_pipe pipe;
  {
    log_sink sink(pipe.writer(), said.writer());
    const passed_deadline passed;
    EXPECT_EQ(sink.write(cut + lost, &passed), cut.size() + lost.size());
    pipe.make_room();
    EXPECT_EQ(sink.write(next, &passed), next.size());
    sink.report_lost();
  }
  EXPECT_EQ(pipe.logged(), cut + next);
  EXPECT_EQ(said.lines(),
            std::vector<std::string>{
                "tcp_server: 1 lines of the log were lost: standard output took no more"});
}

TEST(log_sink, a_write_that_may_not_wait_keeps_the_rest_of_a_cut_line_and_hands_back_its_batch) {
  const std::string cut = line_of('a', 5000);
  const std::string next = line_of('c', 80);
  said_lines said;
  nearly_full_pipe pipe;
  {
    log_sink sink(pipe.writer(), said.writer());
    const passed_deadline passed;
    EXPECT_EQ(sink.write(cut, &passed), cut.size());
    // Still full: the rest of the cut line stays, and the whole batch is the caller's again.
    EXPECT_EQ(sink.write(next, nullptr), 0u);
    pipe.make_room();
    EXPECT_EQ(sink.write(next, nullptr), next.size());
    sink.report_lost();
  }
  EXPECT_EQ(pipe.logged(), cut + next);
  EXPECT_TRUE(said.lines().empty());
}

// Writes beyond the file size limit fail (EFBIG) until it is raised: a failure that ends, as a
// full disk's does.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) : previous_signal_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    set(bytes);
  }
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_signal_);
  }
  file_size_limit(file_size_limit const&) = delete;
  file_size_limit& operator=(file_size_limit const&) = delete;

  void set(rlim_t bytes) {
    const rlimit limit{bytes, previous_.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void lift() { ::setrlimit(RLIMIT_FSIZE, &previous_); }

 private:
  rlimit previous_{};
  sighandler_t previous_signal_;
};

TEST(log_sink, a_failed_write_is_said_once_and_its_end_once_with_the_lines_lost_between) {
  const int file = ::memfd_create("log_sink_test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  const std::string cut = line_of('a', 5000);
  const std::string lost = line_of('b', 80);
  const std::string next = line_of('c', 80);
  said_lines said;
  {
    file_size_limit limit(4096);
    log_sink sink(file, said.writer());
    EXPECT_EQ(sink.write(cut + lost, nullptr), cut.size() + lost.size());
    EXPECT_EQ(sink.write(lost, nullptr), lost.size());
    ASSERT_EQ(said.lines().size(), 1u) << "a failure said more than once";
    limit.lift();
    EXPECT_EQ(sink.write(next, nullptr), next.size());
    sink.report_lost();
  }
  std::string written(::lseek(file, 0, SEEK_END), '\0');
  ASSERT_EQ(::pread(file, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  ::close(file);
  EXPECT_EQ(written, cut + next);
  EXPECT_EQ(said.lines(),
            (std::vector<std::string>{"tcp_server: cannot write the log to standard output (" +
                                          std::string(std::strerror(EFBIG)) +
                                          "); its lines are lost until it can",
                                      "tcp_server: the log is written again; 2 lines were lost"}));
}

// SIGPIPE ignored while it lives, as the server ignores it, and given back its handler after.
class broken_pipes_ignored {
 public:
  broken_pipes_ignored() : previous_(::signal(SIGPIPE, SIG_IGN)) {}
  ~broken_pipes_ignored() { ::signal(SIGPIPE, previous_); }
  broken_pipes_ignored(broken_pipes_ignored const&) = delete;
  broken_pipes_ignored& operator=(broken_pipes_ignored const&) = delete;

 private:
  sighandler_t previous_;
};

TEST(log_sink, a_reader_that_goes_away_is_said_once_and_never_again_at_the_end) {
  const broken_pipes_ignored ignored;
  said_lines said;
  {
    log_pipe pipe;
    pipe.close_reader();
    log_sink sink(pipe.writer(), said.writer());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sink.write(line_of('a', 80), nullptr), 80u);
    }
    sink.count_lost(5);
    sink.report_lost();
  }
  const auto lines = said.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "tcp_server: cannot write the log to standard output (" +
                          std::string(std::strerror(EPIPE)) + "); its lines are lost until it can");
}

}  // namespace

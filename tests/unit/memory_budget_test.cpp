// SPDX-License-Identifier: MIT
#include "common/memory_budget.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks memory_budget against made-up /proc and cgroup files, so that each case chooses the
// limits and not the machine the tests run on. fake_root lays the files out in a temporary folder,
// whose path goes to the budget as its root. The headroom table goes through largest_step, which
// searches for the biggest first reservation, while the touched_memory tests rewrite the usage
// files between steps to imitate pages being filled. The other tests cover the fixed limit, steps
// from many threads, the unlimited budget and the limit worked out for a process.
constexpr std::size_t mebibyte = 1024 * 1024;
// What every growth step leaves free beyond all reservations.
constexpr std::size_t margin = 64 * mebibyte;
// As a budget's limit it leaves only the headroom to refuse a step; as a result of largest_step it
// says that no headroom bound was found.
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// Plain bytes, as the cgroup files hold them: mib(512) is "536870912".
std::string mib(std::size_t count) {
  return std::to_string(count * mebibyte);
}
// The form of the figures in /proc: kib_of_mib(150) is "153600 kB".
std::string kib_of_mib(std::size_t count) {
  return std::to_string(count * 1024) + " kB";
}

// A fake root for the budget to read: /proc and cgroup mounts in a temporary folder of files,
// given as path and content. Removed when it goes.
class fake_root {
 public:
  explicit fake_root(std::map<std::string, std::string> const& files = {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "memory_budget.XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern must be writable and holds the
    // real folder name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
    for (auto const& [name, text] : files) {
      write(name, text);
    }
  }
  ~fake_root() {
    std::error_code ignored;
    // The overload with an error code reports a failure there instead of throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, or while the other object still needs it.
  fake_root(fake_root const&) = delete;
  fake_root& operator=(fake_root const&) = delete;

  // Writes (or rewrites) `name`, a path from the root, such as "/proc/meminfo".
  void write(std::string const& name, std::string const& text) const {
    // Joined as strings on purpose: name begins with a slash, and the path operator / would take
    // it as absolute, drop the temporary folder and write to the real /proc.
    const std::filesystem::path file = path_ + name;
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a budget can read it. Opening it truncates, which is what makes a rewrite replace the
    // old text.
    std::ofstream(file) << text << "\n";
  }

  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// The largest first step a budget of the files allows, found by halving from above: a
// multiple of 1 MiB, or no_limit when a step of 1 TiB passes.
std::size_t largest_step(fake_root const& root) {
  memory_budget budget(no_limit, root.path());
  // Nothing is given back when this passes, because the budget ends with the function.
  if (budget.take(std::size_t{1} << 40)) {
    return no_limit;
  }
  std::size_t low = 0;                      // in MiB: passes
  std::size_t high = std::size_t{1} << 20;  // fails
  // Each round keeps the rule that low passes and high fails. It holds at the start because 2^20
  // MiB is the 1 TiB just refused, and a step of 0 is taken to pass. With 48 MiB of headroom the
  // loop ends at low 48 and high 49, after 20 halvings.
  while (high - low > 1) {
    const std::size_t middle = (low + high) / 2;
    if (budget.take(middle * mebibyte)) {
      // Given back at once, so that the next try is again a first step; a refused take leaves
      // nothing to return.
      budget.give_back(middle * mebibyte);
      low = middle;
    } else {
      high = middle;
    }
  }
  // 0 means that not even 1 MiB passed; smaller steps are not tried here.
  return low * mebibyte;
}

const std::string self_status = "/proc/self/status";
// The memory controller's line puts the process in /jobs/server. The "0::/" line is the version 2
// entry and names the root group, so it must not be used for the version 1 limit.
const std::string v1_cgroup = "4:memory:/jobs/server\n1:cpu:/\n0::/\n";
const std::string v1_mount =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// The mount point from v1_mount followed by the group's path from v1_cgroup; v1_parent is one
// group up, where a tighter limit can also apply.
const std::string v1_dir = "/sys/fs/cgroup/memory/jobs/server/";
const std::string v1_parent = "/sys/fs/cgroup/memory/jobs/";
const std::string v2_dir = "/sys/fs/cgroup/jobs/server/";
const std::string v2_parent = "/sys/fs/cgroup/jobs/";

struct headroom_case {
  const char* name;
  std::map<std::string, std::string> files;
  std::size_t largest;  // the largest first step that passes
};

// The expected step is limit minus usage, plus inactive file cache, minus the margin, and the
// smallest result among the groups and MemAvailable wins. With 512 MiB, 400 used and no cache that
// is 512 - 400 - 64 = 48 MiB; with 300 of the 400 in inactive cache it is 512 - 100 - 64 = 348.
// Where memory.stat has both figures, total_inactive_file counts and not the plain inactive_file,
// which is only 10 MiB in that case.
TEST(memory_budget, a_step_needs_the_margin_free_in_the_machine_and_each_cgroup_above_it) {
  // Cases without a mountinfo file expect the usual mount points. Where mountinfo gives a mounted
  // group, that part is cut from the process's path: /jobs/server mounted as the top leaves the
  // files directly in the mount point. The cut must fall on a whole folder name, so /jobs does not
  // match /jobsd/server, whose path is kept in full. A group without a limit file sets no bound,
  // and usage above the limit must give 0 rather than wrap round to a huge number.
  const headroom_case cases[] = {
      {"no files: nothing to check", {}, no_limit},
      {"version 1, one group",
       {{"/proc/self/cgroup", v1_cgroup},
        {"/proc/self/mountinfo", v1_mount},
        {v1_dir + "memory.limit_in_bytes", mib(512)},
        {v1_dir + "memory.usage_in_bytes", mib(400)},
        {v1_dir + "memory.stat", "cache 0\ninactive_file 0\ntotal_inactive_file 0"}},
       (512 - 400) * mebibyte - margin},
      {"version 1, inactive file cache is free",
       {{"/proc/self/cgroup", v1_cgroup},
        {v1_dir + "memory.limit_in_bytes", mib(512)},
        {v1_dir + "memory.usage_in_bytes", mib(400)},
        {v1_dir + "memory.stat", "inactive_file 10485760\ntotal_inactive_file " + mib(300)}},
       (512 - 100) * mebibyte - margin},
      {"version 1 without the total_ figures",
       {{"/proc/self/cgroup", v1_cgroup},
        {v1_dir + "memory.limit_in_bytes", mib(512)},
        {v1_dir + "memory.usage_in_bytes", mib(400)},
        {v1_dir + "memory.stat", "active_file 0\ninactive_file " + mib(300)}},
       (512 - 100) * mebibyte - margin},
      {"version 1, the tighter limit above the group",
       {{"/proc/self/cgroup", v1_cgroup},
        {v1_dir + "memory.limit_in_bytes", "9223372036854771712"},
        {v1_dir + "memory.usage_in_bytes", mib(100)},
        {v1_parent + "memory.limit_in_bytes", mib(512)},
        {v1_parent + "memory.usage_in_bytes", mib(400)}},
       (512 - 400) * mebibyte - margin},
      {"version 1, a group mounted as the top of the hierarchy, as in a container",
       {{"/proc/self/cgroup", v1_cgroup},
        {"/proc/self/mountinfo",
         "36 32 0:33 /jobs/server /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", mib(256)},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", mib(100)}},
       (256 - 100) * mebibyte - margin},
      {"version 1, a mounted group whose name only begins the process's group's",
       {{"/proc/self/cgroup", "4:memory:/jobsd/server\n"},
        {"/proc/self/mountinfo",
         "36 32 0:33 /jobs /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory"},
        {"/sys/fs/cgroup/memory/jobsd/server/memory.limit_in_bytes", mib(256)},
        {"/sys/fs/cgroup/memory/jobsd/server/memory.usage_in_bytes", mib(100)}},
       (256 - 100) * mebibyte - margin},
      {"version 2, one group",
       {{"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.max", mib(512)},
        {v2_dir + "memory.current", mib(400)},
        {v2_dir + "memory.stat", "anon 1\nfile 2\nactive_file 5\ninactive_file " + mib(200)}},
       (512 - 200) * mebibyte - margin},
      {"version 2, \"max\" in the group, the limit above it",
       {{"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.max", "max"},
        {v2_dir + "memory.current", mib(50)},
        {v2_parent + "memory.max", mib(256)},
        {v2_parent + "memory.current", mib(100)},
        {v2_parent + "memory.stat", "inactive_file 0"}},
       (256 - 100) * mebibyte - margin},
      {"version 2 beside version 1, mounted where mountinfo says",
       {{"/proc/self/cgroup", "4:memory:/\n0::/jobs/server\n"},
        {"/proc/self/mountinfo",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/jobs/server/memory.max", mib(300)},
        {"/sys/fs/cgroup/unified/jobs/server/memory.current", mib(100)}},
       (300 - 100) * mebibyte - margin},
      {"version 2 without the memory controller: no memory.max",
       {{"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.current", mib(400)},
        {v2_parent + "cgroup.procs", ""}},
       no_limit},
      {"a limit without usage: the limit alone",
       {{"/proc/self/cgroup", v1_cgroup}, {v1_dir + "memory.limit_in_bytes", mib(512)}},
       (512) * mebibyte - margin},
      {"MemAvailable the tightest",
       {{"/proc/meminfo", "MemTotal: " + kib_of_mib(4096) + "\nMemFree: " + kib_of_mib(100) +
                              "\nMemAvailable: " + kib_of_mib(150)},
        {"/proc/self/cgroup", v1_cgroup},
        {v1_dir + "memory.limit_in_bytes", mib(512)},
        {v1_dir + "memory.usage_in_bytes", mib(100)}},
       (150) * mebibyte - margin},
      {"the cgroup tighter than MemAvailable",
       {{"/proc/meminfo", "MemTotal: " + kib_of_mib(4096) + "\nMemAvailable: " + kib_of_mib(3000)},
        {"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.max", mib(512)},
        {v2_dir + "memory.current", mib(300)}},
       (512 - 300) * mebibyte - margin},
      {"less free than the margin", {{"/proc/meminfo", "MemAvailable: " + kib_of_mib(60)}}, 0},
      {"usage above the limit",
       {{"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.max", mib(512)},
        {v2_dir + "memory.current", mib(600)}},
       0},
  };
  for (headroom_case const& c : cases) {
    SCOPED_TRACE(c.name);
    const fake_root root(c.files);
    const std::size_t largest = largest_step(root);
    if (c.largest == no_limit) {
      EXPECT_EQ(largest, no_limit);
    } else {
      // Both sides are whole numbers of MiB, so the division loses nothing and a failure prints
      // short numbers.
      EXPECT_EQ(largest / mebibyte, c.largest / mebibyte);
    }
    // largest_step goes no lower than 1 MiB, so a result of 0 would still allow for a smaller step
    // passing. A new budget tries one of 64 KiB.
    if (c.largest == 0) {
      memory_budget budget(no_limit, root.path());
      EXPECT_FALSE(budget.take(64 * 1024)) << "the smallest step passed";
    }
  }
}

// A cgroup of 512 MiB, and the process's anonymous memory: both change as the test "touches"
// what it reserved.
class touched_memory : public ::testing::Test {
 protected:
  // The process starts with 20 MiB of anonymous memory, held before any budget exists and so part
  // of no reservation. Only growth beyond it can be reserved memory that was touched.
  touched_memory()
      : root_({{"/proc/self/cgroup", "0::/jobs/server\n"},
               {v2_dir + "memory.max", mib(512)},
               {v2_dir + "memory.stat", "inactive_file 0"}}) {
    set(312 * mebibyte, 20 * mebibyte);
  }

  // The group's usage and the process's resident anonymous memory.
  void set(std::size_t usage, std::size_t anonymous) const {
    // The two files use different units: usage is in bytes, RssAnon in kB, so 120 MiB of anonymous
    // memory is written as 122880 kB. The method is const because it changes files and not the
    // object.
    root_.write(v2_dir + "memory.current", std::to_string(usage));
    root_.write(self_status, "Name:\ttcp_server\nVmRSS:\t  1 kB\nRssAnon:\t  " +
                                 std::to_string(anonymous / 1024) + " kB\nRssFile:\t 1 kB");
  }

  fake_root root_;
};

// 200 MiB free, so 136 MiB beyond the margin.
TEST_F(touched_memory, reservations_not_yet_touched_count_against_the_headroom) {
  memory_budget budget(no_limit, root_.path());
  EXPECT_TRUE(budget.take(100 * mebibyte));
  // The files still show 200 MiB free, but 100 are promised: 200 - 100 - 64 leaves 36, so 37 is
  // refused and 36 fits exactly.
  EXPECT_FALSE(budget.take(37 * mebibyte)) << "a second step saw the same free memory";
  EXPECT_TRUE(budget.take(36 * mebibyte));
  EXPECT_FALSE(budget.take(1 * mebibyte));
  budget.give_back(100 * mebibyte);
  // The 36 MiB are still held, so only the 100 given back can be taken again.
  EXPECT_TRUE(budget.take(100 * mebibyte));
}

TEST_F(touched_memory, touched_reservations_count_once) {
  memory_budget budget(no_limit, root_.path());
  ASSERT_TRUE(budget.take(100 * mebibyte));
  // The reader fills the 100 MiB: the group and the process hold them now.
  set(412 * mebibyte, 120 * mebibyte);
  // Now 512 - 412 = 100 MiB are free and the process has grown by the 100 it reserved, so nothing
  // is left untouched: 100 - 64 = 36. Subtracting the reservation once more would leave no room at
  // all.
  EXPECT_TRUE(budget.take(36 * mebibyte)) << "the touched pages were counted twice";
  EXPECT_FALSE(budget.take(1 * mebibyte));
}

TEST_F(touched_memory, memory_the_process_holds_beyond_its_reservations_makes_no_room) {
  memory_budget budget(no_limit, root_.path());
  ASSERT_TRUE(budget.take(100 * mebibyte));
  // 300 MiB more anonymous memory in the process, of which only the 100 MiB reserved can be
  // the message's; the group holds all of it.
  set(412 * mebibyte, 320 * mebibyte);
  // The process grew by 300 MiB with 100 reserved. The untouched part stops at 0; if 100 - 300
  // were counted as 200 MiB of extra room, this step would pass. The headroom stays 512 - 412 - 64
  // = 36.
  EXPECT_FALSE(budget.take(37 * mebibyte));
  EXPECT_TRUE(budget.take(36 * mebibyte));
}

TEST(memory_budget, takes_up_to_its_limit_and_what_is_given_back) {
  const fake_root nothing;  // no headroom to check: the limit alone
  constexpr std::size_t limit = 1 * mebibyte;
  memory_budget budget(limit, nothing.path());
  EXPECT_FALSE(budget.take(limit + 1));
  EXPECT_FALSE(budget.take(no_limit));
  // From here the numbers meet at the edge: 10 bytes are left, so 11 must fail and, having failed,
  // must leave the 10 for the next step.
  EXPECT_TRUE(budget.take(limit - 10));
  EXPECT_FALSE(budget.take(11)) << "crossed the limit";
  EXPECT_TRUE(budget.take(10)) << "a refused step took something";
  EXPECT_FALSE(budget.take(1));
  // A step of nothing passes even with the budget full.
  EXPECT_TRUE(budget.take(0));
  // What is given back need not match an earlier step in size: 1000 bytes returned make room for
  // exactly 1000.
  budget.give_back(1000);
  EXPECT_FALSE(budget.take(1001));
  EXPECT_TRUE(budget.take(1000));
  budget.give_back(limit);
  EXPECT_TRUE(budget.take(limit));
}

TEST(memory_budget, steps_at_once_on_many_threads_never_hold_more_than_the_limit) {
  const fake_root nothing;
  constexpr std::size_t step = 4096;
  // Room for five holders of two steps each among eight threads, so threads can meet the limit and
  // be refused.
  constexpr std::size_t limit = 10 * step;
  memory_budget budget(limit, nothing.path());
  std::atomic<std::size_t> held{0};
  std::atomic<bool> crossed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (budget.take(2 * step)) {
          crossed = crossed || held.fetch_add(2 * step) + 2 * step > limit;
          // Lowered before give_back: in the other order another thread could take the freed bytes
          // and add them while these were still counted, which would look like a crossing.
          held.fetch_sub(2 * step);
          budget.give_back(2 * step);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(crossed);
  // The whole limit fits in one step only if nothing is still reserved.
  EXPECT_TRUE(budget.take(limit)) << "not all was given back";
}

TEST(memory_budget, unlimited_takes_anything_and_checks_no_headroom) {
  memory_budget& none = memory_budget::unlimited();
  const std::size_t huge = std::size_t{1} << 60;  // more than any machine has
  // Two of these make 2^61, which still fits a 64-bit size_t, so the sum does not overflow.
  ASSERT_TRUE(none.take(huge));
  EXPECT_TRUE(none.take(huge));
  // Both steps are returned because the object belongs to memory_budget and lives on after this
  // test.
  none.give_back(huge);
  none.give_back(huge);
}

struct process_case {
  const char* name;
  std::map<std::string, std::string> files;
  std::size_t expected;
};

TEST(memory_budget, for_this_process_halves_what_its_tightest_limit_leaves) {
  // The four figures differ, so a result shows which one was used: the expected values subtract
  // VmRSS, 36 MiB, and not VmSize, VmData or RssAnon.
  const std::string status = "VmSize:\t " + kib_of_mib(100) + "\nVmData:\t " + kib_of_mib(50) +
                             "\nVmRSS:\t " + kib_of_mib(36) + "\nRssAnon:\t " + kib_of_mib(20);
  // Half of what remains after the resident memory and a further 64 MiB: (1024 - 36 - 64) / 2 =
  // 462 MiB for the first case and (512 - 36 - 64) / 2 = 206 for the second, where the parent's
  // limit is the tightest. In the last case 60 MiB is less than the 64 alone, and the result must
  // be 0 and not a wrapped difference.
  const process_case cases[] = {
      {"physical memory",
       {{"/proc/meminfo", "MemTotal: " + kib_of_mib(1024)}, {self_status, status}},
       (1024 - 36 - 64) / 2 * mebibyte},
      {"the cgroup's limit, tighter above the group",
       {{"/proc/meminfo", "MemTotal: " + kib_of_mib(4096)},
        {self_status, status},
        {"/proc/self/cgroup", v1_cgroup},
        {v1_dir + "memory.limit_in_bytes", mib(1024)},
        {v1_parent + "memory.limit_in_bytes", mib(512)}},
       (512 - 36 - 64) / 2 * mebibyte},
      {"version 2's \"max\", then a limit above",
       {{"/proc/meminfo", "MemTotal: " + kib_of_mib(4096)},
        {self_status, status},
        {"/proc/self/cgroup", "0::/jobs/server\n"},
        {v2_dir + "memory.max", "max"},
        {v2_parent + "memory.max", mib(300)}},
       (300 - 36 - 64) / 2 * mebibyte},
      {"less than its own needs", {{"/proc/meminfo", "MemTotal: " + kib_of_mib(60)}}, 0},
  };
  for (process_case const& c : cases) {
    SCOPED_TRACE(c.name);
    const fake_root root(c.files);
    // Compared in whole MiB, so a remainder below 1 MiB does not matter.
    EXPECT_EQ(memory_budget::for_this_process(root.path()) / mebibyte, c.expected / mebibyte);
  }
}

}  // namespace

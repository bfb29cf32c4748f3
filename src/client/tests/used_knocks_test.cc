// The record of spent knock values and the wait for a fresh one, on a fake
// clock and in temporary folders.

#include "client/used_knocks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/exit_status.h"
#include "client/knock_wait.h"
#include "support/test_support.h"

namespace brimvale::knock {
namespace {

using brimvale::testing::TempDir;

// lstat reports a symlink's own mode rather than its target's. The mask keeps the permission and
// special bits.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the whole file in binary mode, so any byte written shows up in the comparison.
std::string content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An absolute XDG_RUNTIME_DIR wins. An unset, empty or relative one falls back to HOME/.cache, and
// with no usable HOME either there is no folder at all.
TEST(KnockUsedKnocksDir, PrefersTheRuntimeFolderThenTheCache) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> dir;
  };
  const Case cases[] = {
      {"/run/user/1000", "/home/ann", "/run/user/1000/brimvale-knock"},
      {nullptr, "/home/ann", "/home/ann/.cache/brimvale-knock"},
      {"", "/home/ann", "/home/ann/.cache/brimvale-knock"},
      {"relative", "/home/ann", "/home/ann/.cache/brimvale-knock"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.xdg ? c.xdg : "(unset)", c.home ? c.home : "(unset)"));
    EXPECT_EQ(used_knocks_dir(c.xdg, c.home), c.dir);
  }
}

// The fresh home has no .cache, so record must create the folder itself with mode 0700 and the
// file with 0600.
TEST(KnockUsedKnockFile, CreatesAPrivateFolderAndFile) {
  TempDir home;
  // ~/.cache does not exist yet, as on a fresh account.
  auto dir = *used_knocks_dir(nullptr, home.path().c_str());
  UsedKnockFile file(dir);
  // The entry holds host, port, value and period end, and 905 is the current time. The line is
  // written as "end port value host", here "960 22 1234 myserver".
  auto recorded = file.record({"myserver", 22, 1234, 960}, 905);
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file.path()), 0600u);
  EXPECT_EQ(content_of(file.path()), "960 22 1234 myserver\n");
}

TEST(KnockUsedKnockFile, TightensLooseModesOfItsOwnFolderAndFile) {
  TempDir runtime;
  auto dir = runtime.path() / "brimvale-knock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // chmod after mkdir because mkdir's mode is masked by the umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  runtime.write("brimvale-knock/used", "");
  ASSERT_EQ(::chmod((dir / "used").c_str(), 0644), 0);
  // A folder at 0755 and a file at 0644 are tightened, not refused.
  UsedKnockFile file(dir);
  ASSERT_TRUE(file.record({"h", 22, 1, 960}, 905));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file.path()), 0600u);
}

TEST(KnockUsedKnockFile, RefusesAFileThatIsASymlink) {
  TempDir runtime;
  auto dir = runtime.path() / "brimvale-knock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto elsewhere = runtime.write("elsewhere", "960 22 1 h\n");
  std::filesystem::create_symlink(elsewhere, dir / "used");
  UsedKnockFile file(dir);
  // The target holds a matching entry ending at 960, yet was_used at 905 is false, so the link is
  // not followed for reading. The failed record leaves the target unchanged, so it is not written
  // through either.
  EXPECT_FALSE(file.was_used("h", 22, 1, 905));
  auto recorded = file.record({"h", 22, 2, 960}, 905);
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().display().starts_with(
      fmt::format("cannot remember the used knock in {}: ", file.path().string())))
      << recorded.error().display();
  EXPECT_EQ(content_of(elsewhere), "960 22 1 h\n");
}

// Entries matter until their period ends: the same value for the same host
// and port, and nothing else.
TEST(KnockUsedKnockFile, AnEntryCountsForItsHostPortAndValueUntilItsPeriodEnds) {
  TempDir runtime;
  UsedKnockFile file(runtime.path() / "brimvale-knock");
  ASSERT_TRUE(file.record({"myserver", 22, 1234, 960}, 905));
  struct Case {
    const char* host;
    std::uint16_t port;
    std::uint32_t value;
    std::uint64_t now;
    bool used;
  };
  // An entry counts while now is before its period end: 905 and 959 match, 960 does not. Host,
  // port and value must all be equal, and the host comparison is case-sensitive.
  const Case cases[] = {
      {"myserver", 22, 1234, 905, true},  {"myserver", 22, 1234, 959, true},
      {"myserver", 22, 1234, 960, false},  // the next period: the entry is over
      {"myserver", 22, 4321, 905, false},  // another PSK's value
      {"myserver", 2222, 1234, 905, false}, {"MyServer", 22, 1234, 905, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.host, c.port, c.value, c.now));
    EXPECT_EQ(file.was_used(c.host, c.port, c.value, c.now), c.used);
  }
}

TEST(KnockUsedKnockFile, DropsExpiredEntriesWhenItWrites) {
  TempDir runtime;
  UsedKnockFile file(runtime.path() / "brimvale-knock");
  ASSERT_TRUE(file.record({"a", 22, 1, 930}, 905));
  ASSERT_TRUE(file.record({"b", 22, 2, 990}, 905));
  // At 930, a's entry ends and is dropped, since its end is not after now.
  ASSERT_TRUE(file.record({"c", 22, 3, 990}, 930));  // a's period ended at 930
  EXPECT_EQ(content_of(file.path()), "990 22 2 b\n990 22 3 c\n");
  // Recording b again removes its old line and appends the new one, so b now follows c.
  ASSERT_TRUE(file.record({"b", 22, 2, 990}, 931));  // the same use again: one entry
  EXPECT_EQ(content_of(file.path()), "990 22 3 c\n990 22 2 b\n");
}

// A torn write, an old format or a stray edit must never stop a knock: lines
// that do not parse are skipped and dropped on the next write.
TEST(KnockUsedKnockFile, ToleratesACorruptFile) {
  TempDir runtime;
  auto dir = runtime.path() / "brimvale-knock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A kept line has four fields: a numeric end, a port up to 65535, a non-negative value and a
  // one-word host. Every other line here breaks one of these, and the last line has no LF, so only
  // "good" survives.
  runtime.write("brimvale-knock/used",
                "garbage\n"
                "990 22 1234 good\n"
                "990 99999 1 port-too-large\n"
                "990 22 -1 negative\n"
                "990 22 1 \n"
                "x 22 1 h\n"
                "990 22 1 two words\n"
                "\n"
                "990 22 77 torn-without-line-feed");
  ::chmod((dir / "used").c_str(), 0600);
  UsedKnockFile file(dir);
  EXPECT_TRUE(file.was_used("good", 22, 1234, 905));
  EXPECT_FALSE(file.was_used("torn-without-line-feed", 22, 77, 905));
  ASSERT_TRUE(file.record({"new", 22, 5, 990}, 905));
  EXPECT_EQ(content_of(file.path()), "990 22 1234 good\n990 22 5 new\n");

  // The file is read again on each call: after this overwrite, "new" no longer counts as used. The
  // next record keeps only its own line.
  runtime.write("brimvale-knock/used", std::string("\0\xff\n\x01 2 3 4\n", 11));
  EXPECT_FALSE(file.was_used("new", 22, 5, 905));
  ASSERT_TRUE(file.record({"new", 22, 5, 990}, 905));
  EXPECT_EQ(content_of(file.path()), "990 22 5 new\n");
}

// A clock that only moves when the code under test sleeps.
struct FakeClock {
  std::uint64_t now = 0;
  std::vector<std::uint64_t> sleeps;

  KnockClock clock() {
    return KnockClock{[this] { return now; },
                      [this](std::uint64_t secs) {
                        sleeps.push_back(secs);
                        now += secs;
                      }};
  }
};

// The value of period `counter` is counter + 1000, except where it is 0.
std::uint32_t test_value(std::uint64_t t, std::vector<std::uint64_t> zero_counters = {}) {
  std::uint64_t counter = t / 30;
  for (std::uint64_t zero : zero_counters) {
    if (zero == counter) return 0;
  }
  return static_cast<std::uint32_t>(counter + 1000);
}

TEST(KnockWaitForKnock, WaitsForTheNextPeriodWhenThisOnesValueIsSpent) {
  struct Case {
    std::uint64_t now;
    std::vector<std::uint64_t> used_counters;
    std::vector<std::uint64_t> zero_counters;
    std::uint32_t value;
    std::vector<std::uint64_t> sleeps;
    std::string notes;
    std::string described;  // what `connect -v` says about the knock
  };
  const std::string used_30 =
      "brimvale-knock: this period's knock for myserver port 22 is used; waiting 17 s for the "
      "next\n";
  const std::string current_30 =
      "brimvale-knock: sending knock value 1030 for period 30 (unix time 900 to 929, 30 s): the "
      "current period";
  // At 913, period 30 runs from 900 to 929, so waiting for 930 takes 17 s; at 900 the wait is 30
  // s. If periods 30 and 31 are both spent, the waits are 17 and 30 s, 47 s in all, for value
  // 1032. A zero value is skipped like a spent one but with its own note.
  const Case cases[] = {
      {913, {}, {}, 1030, {}, "", current_30},
      {913, {29}, {}, 1030, {}, "", current_30},  // spent in an earlier period: no matter
      {913, {30}, {}, 1031, {17}, used_30,
       "brimvale-knock: sending knock value 1031 for period 31 (unix time 930 to 959, 30 s): the "
       "next period, after waiting 17 s"},
      {900, {30}, {}, 1031, {30},
       "brimvale-knock: this period's knock for myserver port 22 is used; waiting 30 s for the "
       "next\n",
       "brimvale-knock: sending knock value 1031 for period 31 (unix time 930 to 959, 30 s): the "
       "next period, after waiting 30 s"},
      {913, {30, 31}, {}, 1032, {17, 30},
       used_30 +
           "brimvale-knock: this period's knock for myserver port 22 is used; waiting 30 s for "
           "the next\n",
       "brimvale-knock: sending knock value 1032 for period 32 (unix time 960 to 989, 30 s): 2 "
       "periods later, after waiting 47 s"},
      {913, {30}, {31}, 1032, {17, 30},
       used_30 +
           "brimvale-knock: the knock value of this period is 0, which a SYN cannot carry; "
           "waiting 30 s for the next period\n",
       "brimvale-knock: sending knock value 1032 for period 32 (unix time 960 to 989, 30 s): 2 "
       "periods later, after waiting 47 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    FakeClock fake{c.now, {}};
    std::ostringstream notes;
    // A value counts as spent only in a listed period, and only when it equals that period's
    // value.
    ValueUsed used = [&c](std::uint32_t value, std::uint64_t now) {
      for (std::uint64_t counter : c.used_counters) {
        if (counter == now / 30 && value == test_value(now, c.zero_counters)) return true;
      }
      return false;
    };
    auto planned = wait_for_knock([&c](std::uint64_t t) { return test_value(t, c.zero_counters); },
                                  30, "myserver", 22, used, false, fake.clock(), notes);
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(planned->value, c.value);
    // period_end is the end of the chosen period. For example, 913 plus a 17 s sleep is 930, in
    // counter 31, so the end is 960.
    EXPECT_EQ(planned->period_end, (fake.now / 30 + 1) * 30);
    EXPECT_EQ(fake.sleeps, c.sleeps);
    EXPECT_EQ(notes.str(), c.notes);
    EXPECT_EQ(describe_knock(*planned), c.described);
  }
}

// With no-wait set, a spent value fails with exit status 1 and gives the 17 s until 930. It
// neither sleeps nor writes a note.
TEST(KnockWaitForKnock, NoWaitFailsInsteadOfWaiting) {
  FakeClock fake{913, {}};
  std::ostringstream notes;
  auto planned = wait_for_knock([](std::uint64_t t) { return test_value(t); }, 30, "myserver",
                                22, [](std::uint32_t, std::uint64_t) { return true; }, true,
                                fake.clock(), notes);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().display(),
            "this period's knock for myserver port 22 is used; the next period begins in 17 s "
            "(--no-wait was given)");
  EXPECT_EQ(exit_status(planned.error()), 1);
  EXPECT_TRUE(fake.sleeps.empty());
  EXPECT_EQ(notes.str(), "");
}

// The record and the wait together, as `connect` uses them: after a knock in
// one period, the next knock for that host and port waits for the next one.
TEST(KnockWaitForKnock, ARecordedKnockMakesTheNextOneWait) {
  TempDir runtime;
  UsedKnockFile file(runtime.path() / "brimvale-knock");
  FakeClock fake{913, {}};
  ValueUsed used = [&file](std::uint32_t value, std::uint64_t now) {
    return file.was_used("myserver", 22, value, now);
  };
  auto value_at = [](std::uint64_t t) { return test_value(t); };
  std::ostringstream notes;

  auto first = wait_for_knock(value_at, 30, "myserver", 22, used, false, fake.clock(), notes);
  ASSERT_TRUE(first);
  // The first knock, 1030 at 913, is recorded with period end 930. was_used then holds for the
  // rest of period 30, so the second call sleeps 17 s and picks 1031.
  ASSERT_TRUE(file.record({"myserver", 22, first->value, first->period_end}, fake.now));
  auto second = wait_for_knock(value_at, 30, "myserver", 22, used, false, fake.clock(), notes);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->value, 1030u);
  EXPECT_EQ(second->value, 1031u);
  EXPECT_EQ(fake.sleeps, std::vector<std::uint64_t>{17});
  EXPECT_EQ(notes.str(),
            "brimvale-knock: this period's knock for myserver port 22 is used; waiting 17 s for "
            "the next\n");
}

}  // namespace
}  // namespace brimvale::knock

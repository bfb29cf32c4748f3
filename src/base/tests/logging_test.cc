/*
 * Checks the log line formatter and the sinks. It covers timestamps across zones and fraction
 * lengths, the line layout with and without a syslog priority prefix, and how JOURNAL_STREAM is
 * matched against stdout. It also covers the level threshold, the stdout writer's failure path and
 * the refusal of a second setup. TZ and JOURNAL_STREAM are process-wide, so fixtures save and
 * restore them. Tests that call setup_logging run in a child process, since setup takes hold once
 * per process.
 */
#include "base/logging.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include "support/child_process.h"
#include "support/fake_journal.h"
#include "support/test_support.h"

namespace brimvale::log {
namespace {

using brimvale::testing::FdCapture;
using brimvale::testing::LogCapture;
using brimvale::testing::RecordingJournal;

// 2024-03-05T13:07:09Z.
constexpr time_t kInstant = 1709644029;

// Sets TZ for the test and puts the previous value back afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saved TZ is a copy, because a later setenv may change what getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library's time conversions follow the restored TZ.
    tzset();
  }
  static void use_zone(const char* tz) {
    // Without tzset, the conversions could keep using the earlier zone.
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The fraction uses the fewest of 0, 3, 6 or 9 digits that keep every nonzero digit: 120'000'000
// gives .120, 123'456'000 gives .123456, and 100 gives .000000100. "<+01>-1" is a POSIX zone one
// hour east of UTC.
TEST_F(TimeZoneTest, FractionHasNoneThreeSixOrNineDigits) {
  use_zone("<+01>-1");
  struct Case {
    long nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, "2024-03-05T14:07:09+01:00"},
      {120'000'000, "2024-03-05T14:07:09.120+01:00"},
      {1'000'000, "2024-03-05T14:07:09.001+01:00"},
      {123'456'000, "2024-03-05T14:07:09.123456+01:00"},
      {1'000, "2024-03-05T14:07:09.000001+01:00"},
      {123'456'789, "2024-03-05T14:07:09.123456789+01:00"},
      {100, "2024-03-05T14:07:09.000000100+01:00"},
      {999'999'999, "2024-03-05T14:07:09.999999999+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(format_timestamp({kInstant, c.nanos}), c.expected);
  }
}

// The sign in a POSIX TZ runs opposite to the printed offset: "<+0530>-5:30" prints +05:30, and
// half-hour offsets keep their minutes.
TEST_F(TimeZoneTest, OffsetIsAlwaysSignedHoursAndMinutes) {
  struct Case {
    const char* tz;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"UTC0", "2024-03-05T13:07:09+00:00"},
      {"<-05>5", "2024-03-05T08:07:09-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-05T08:07:09-05:00"},
      {"<+0530>-5:30", "2024-03-05T18:37:09+05:30"},
      {"<-0330>3:30", "2024-03-05T09:37:09-03:30"},
  };
  // Named zones are added only where the zone database is installed.
  if (std::filesystem::exists("/usr/share/zoneinfo/America/New_York")) {
    cases.push_back({"America/New_York", "2024-03-05T08:07:09-05:00"});
    cases.push_back({"Etc/UTC", "2024-03-05T13:07:09+00:00"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    use_zone(c.tz);
    EXPECT_EQ(format_timestamp({kInstant, 0}), c.expected);
  }
}

TEST_F(TimeZoneTest, DaylightSavingTimeChangesTheOffset) {
  use_zone("EST5EDT,M3.2.0,M11.1.0");
  // 2024-07-01T12:00:00Z is summer time in that zone.
  EXPECT_EQ(format_timestamp({1719835200, 0}), "2024-07-01T08:00:00-04:00");
}

// No padding is used: the ERROR line is one byte longer than the INFO line because the level word
// is.
TEST_F(TimeZoneTest, LineIsTimestampLevelTargetHyphenMessage) {
  use_zone("<+01>-1");
  EXPECT_EQ(format_line({kInstant, 123'456'789}, Level::Info, kCoreTarget,
                        "Setup done, starting main loop"),
            "2024-03-05T14:07:09.123456789+01:00 INFO brimvale_nftables - Setup done, starting "
            "main loop\n");
  const std::string error_line = format_line({kInstant, 0}, Level::Error, kCoreTarget, "x");
  const std::string info_line = format_line({kInstant, 0}, Level::Info, kCoreTarget, "x");
  EXPECT_EQ(error_line.size(), info_line.size() + 1);
  EXPECT_EQ(format_line({kInstant, 0}, Level::Debug, kNftablesTarget, "Command gave no output"),
            "2024-03-05T14:07:09+01:00 DEBUG brimvale_nftables::nftables - Command gave no "
            "output\n");
  // A message is written as it is: a line feed in it continues on the next line.
  EXPECT_EQ(format_line({kInstant, 0}, Level::Warn, kCoreTarget, "two\nlines"),
            "2024-03-05T14:07:09+01:00 WARN brimvale_nftables - two\nlines\n");
}

// Trace shares priority 7 with Debug, and a call without a prefix argument gives the plain line.
TEST_F(TimeZoneTest, JournalLinesStartWithTheSyslogPriority) {
  use_zone("<+01>-1");
  struct Case {
    Level level;
    const char* journal;
    const char* plain;
  };
  const Case cases[] = {
      {Level::Error, "<3>2024-03-05T14:07:09+01:00 ERROR brimvale_nftables - m\n",
       "2024-03-05T14:07:09+01:00 ERROR brimvale_nftables - m\n"},
      {Level::Warn, "<4>2024-03-05T14:07:09+01:00 WARN brimvale_nftables - m\n",
       "2024-03-05T14:07:09+01:00 WARN brimvale_nftables - m\n"},
      {Level::Info, "<6>2024-03-05T14:07:09+01:00 INFO brimvale_nftables - m\n",
       "2024-03-05T14:07:09+01:00 INFO brimvale_nftables - m\n"},
      {Level::Debug, "<7>2024-03-05T14:07:09+01:00 DEBUG brimvale_nftables - m\n",
       "2024-03-05T14:07:09+01:00 DEBUG brimvale_nftables - m\n"},
      {Level::Trace, "<7>2024-03-05T14:07:09+01:00 TRACE brimvale_nftables - m\n",
       "2024-03-05T14:07:09+01:00 TRACE brimvale_nftables - m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_word(c.level));
    EXPECT_EQ(format_line({kInstant, 0}, c.level, kCoreTarget, "m", LinePrefix::JournalPriority),
              c.journal);
    EXPECT_EQ(format_line({kInstant, 0}, c.level, kCoreTarget, "m", LinePrefix::None), c.plain);
    EXPECT_EQ(format_line({kInstant, 0}, c.level, kCoreTarget, "m"), c.plain);
  }
}

// Sets JOURNAL_STREAM for one test and puts the previous value back.
class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("JOURNAL_STREAM")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  // An empty optional unsets the variable, so the "unset" case is tested apart from the empty
  // string.
  static void set_stream(const std::optional<std::string>& value) {
    if (value) {
      setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  // "{device}:{inode}" of what standard output is now.
  static std::string stdout_identity() {
    struct stat st {};
    // fstat of the current descriptor, so the identity follows any redirection of stdout.
    EXPECT_EQ(fstat(STDOUT_FILENO, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  std::optional<std::string> saved_;
};

// Only an exact "device:inode" of the current stdout selects the journal prefix. A shifted inode,
// a shifted device, trailing text, an extra field, a leading character or a missing device are
// each rejected.
TEST_F(JournalStreamTest, OnlyAStreamNamingStandardOutputCounts) {
  FdCapture out(STDOUT_FILENO);  // standard output is a file of its own now
  const std::string self = stdout_identity();
  struct stat st {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
  // Near misses built from the real identity: one number is off by one, the other is kept.
  const std::string other_inode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string other_device = std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> value;
    LinePrefix expected;
  };
  const Case cases[] = {
      {self, LinePrefix::JournalPriority},
      {std::nullopt, LinePrefix::None},
      {other_inode, LinePrefix::None},
      {other_device, LinePrefix::None},
      {"", LinePrefix::None},
      {":", LinePrefix::None},
      {self + " ", LinePrefix::None},
      {self + ":1", LinePrefix::None},
      {"x" + self, LinePrefix::None},
      {self.substr(self.find(':')), LinePrefix::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    set_stream(c.value);
    EXPECT_EQ(line_prefix_for_stdout(), c.expected);
  }
  (void)out.finish();
}

// setup_logging looks once; a later change of standard output is not seen.
TEST_F(JournalStreamTest, SetupDecidesOnceForTheWholeProcess) {
  // A fresh process: this one may have installed its logger already.
  const auto child = brimvale::testing::run_in_child([]() -> std::string {
    // The capture comes first, so the identity set next names the capture file.
    FdCapture out(STDOUT_FILENO);
    set_stream(stdout_identity());
    // A failed setup means a logger was already installed; the parent sees this text and skips.
    if (!setup_logging(false)) return "installed already";
    BV_WARN(kCoreTarget, "to the journal");
    // Unsetting the variable after setup leaves the prefix in place, as the second line shows.
    unsetenv("JOURNAL_STREAM");
    BV_INFO(kCoreTarget, "still with its priority");
    return out.finish();
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;
  if (child.output == "installed already") GTEST_SKIP() << "the logger was installed before";
  std::vector<std::string> lines = brimvale::testing::split_lines(child.output);
  ASSERT_EQ(lines.size(), 2u) << child.output;
  EXPECT_TRUE(lines[0].starts_with("<4>")) << lines[0];
  EXPECT_EQ(brimvale::testing::strip_timestamp(lines[0].substr(3)),
            "WARN brimvale_nftables - to the journal");
  EXPECT_TRUE(lines[1].starts_with("<6>")) << lines[1];
  EXPECT_EQ(brimvale::testing::strip_timestamp(lines[1].substr(3)),
            "INFO brimvale_nftables - still with its priority");
}

TEST_F(JournalStreamTest, WithoutTheJournalSetupKeepsThePlainLine) {
  const auto child = brimvale::testing::run_in_child([]() -> std::string {
    FdCapture out(STDOUT_FILENO);
    // A value that does not name the captured stdout, so setup picks the plain line.
    set_stream("1:1");
    if (!setup_logging(false)) return "installed already";
    BV_ERROR(kCoreTarget, "plain");
    return out.finish();
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;
  if (child.output == "installed already") GTEST_SKIP() << "the logger was installed before";
  EXPECT_EQ(brimvale::testing::strip_timestamp(child.output),
            "ERROR brimvale_nftables - plain\n");
}

// Under the journal a record with fields is one entry of the sink given to
// setup_logging, and the line is not written; elsewhere the sink is unused.
TEST_F(JournalStreamTest, SetupHandsRecordsWithFieldsToTheJournalOnlyUnderIt) {
  for (bool under_journal : {true, false}) {
    SCOPED_TRACE(under_journal);
    const auto child = brimvale::testing::run_in_child([under_journal]() -> std::string {
      FdCapture out(STDOUT_FILENO);
      set_stream(under_journal ? stdout_identity() : "1:1");
      // The journal is handed to setup_logging rather than installed on its own.
      auto owned = std::make_unique<RecordingJournal>(RecordingJournal::Install::ByTheCaller);
      // The raw pointer is kept before the move, and it is read only under the journal, where
      // setup keeps the sink.
      const RecordingJournal* journal = owned.get();
      if (!setup_logging(false, std::move(owned))) return "installed already";
      const std::vector<JournalField> fields = {{"BRIMVALE_EVENT", "limited"}};
      BV_LOG_FIELDS(Level::Info, kCoreTarget, fields, "with fields");
      BV_INFO(kCoreTarget, "without");
      const std::string text = out.finish();
      // A sink setup_logging did not take is gone already.
      std::string said = "entries " + (under_journal ? std::to_string(journal->entries().size())
                                                     : std::string("(not taken)")) + "\n";
      if (under_journal) {
        for (const auto& entry : journal->entries()) {
          said += brimvale::testing::fields_of(entry).at("BRIMVALE_EVENT") + "\n";
        }
      }
      for (const std::string& line : brimvale::testing::split_lines(text)) {
        // Only lines under the journal carry "<6>"; the three characters are removed before the
        // timestamp is stripped.
        const bool prefixed = line.starts_with("<6>");
        said += (prefixed ? "<6> " : "") +
                brimvale::testing::strip_timestamp(line.substr(prefixed ? 3 : 0))
                    .value_or("malformed: " + line) +
                "\n";
      }
      return said;
    });
    ASSERT_TRUE(child.exited_cleanly) << child.output;
    if (child.output == "installed already") GTEST_SKIP() << "the logger was installed before";
    if (under_journal) {
      EXPECT_EQ(child.output,
                "entries 1\nlimited\n<6> INFO brimvale_nftables - without\n");
    } else {
      EXPECT_EQ(child.output,
                "entries (not taken)\nINFO brimvale_nftables - with fields\n"
                "INFO brimvale_nftables - without\n");
    }
  }
}

TEST(LoggingTest, LevelWords) {
  EXPECT_EQ(level_word(Level::Error), "ERROR");
  EXPECT_EQ(level_word(Level::Warn), "WARN");
  EXPECT_EQ(level_word(Level::Info), "INFO");
  EXPECT_EQ(level_word(Level::Debug), "DEBUG");
  EXPECT_EQ(level_word(Level::Trace), "TRACE");
}

// Counts how many times a log argument is evaluated.
int g_formatted = 0;
int formatted_argument() { return ++g_formatted; }

// The threshold is Info without debug and Debug with it; Trace passes in neither case.
TEST(LoggingTest, ThresholdIsInfoWithoutDebugAndDebugWithIt) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    LogCapture capture(debug);
    g_formatted = 0;
    BV_ERROR(kCoreTarget, "e");
    BV_WARN(kCoreTarget, "w");
    BV_INFO(kCoreTarget, "i");
    BV_DEBUG(kCoreTarget, "d {}", formatted_argument());
    BV_LOG(Level::Trace, kCoreTarget, "t {}", formatted_argument());

    std::vector<std::string> expected = {"e", "w", "i"};
    if (debug) expected.push_back("d 1");
    EXPECT_EQ(capture.messages(Level::Trace), expected);
    // A record below the threshold is dropped before its message is built.
    EXPECT_EQ(g_formatted, debug ? 1 : 0);
  }
}

// The real writer: stdout, one flushed line per record.
class StdoutWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // An empty sink selects the real stdout writer at the Info threshold.
    set_sink_for_testing({}, /*debug=*/false);
  }
  void TearDown() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(StdoutWriterTest, WritesOneLinePerRecordToStdout) {
  FdCapture out(STDOUT_FILENO);
  BV_INFO(kCoreTarget, "brimvale for nftables starting");
  BV_ERROR(kCoreTarget, "Fatal error, exiting");
  BV_DEBUG(kCoreTarget, "not written");
  const std::string text = out.finish();

  std::vector<std::string> rest;
  for (const std::string& line : brimvale::testing::split_lines(text)) {
    rest.push_back(brimvale::testing::strip_timestamp(line).value_or("malformed: " + line));
  }
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "INFO brimvale_nftables - brimvale for nftables starting",
                      "ERROR brimvale_nftables - Fatal error, exiting",
                  }));
  EXPECT_TRUE(text.ends_with('\n'));
  // No escape character, so the lines carry no terminal colours.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(StdoutWriterTest, FailedWriteIsReportedOnStderrAndTheRecordIsLost) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);  // nobody reads: writing gives EPIPE

  FdCapture err(STDERR_FILENO);
  std::string later;
  {
    // Flushes pending stdio output so none of it lands in the pipe.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    // stdout now points at the pipe whose read end is closed.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    BV_INFO(kCoreTarget, "lost record");
    // Flushes the record's write while stdout still points at the closed pipe.
    std::fflush(stdout);
    // stdout is restored before the next record, so that record can be written.
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);

    // Writing works again: only the new record comes out.
    FdCapture out(STDOUT_FILENO);
    BV_INFO(kCoreTarget, "later record");
    later = out.finish();
  }
  const std::string err_text = err.finish();

  // The stderr report carries the OS error text for EPIPE.
  EXPECT_NE(err_text.find("Broken pipe (os error 32)"), std::string::npos) << err_text;
  EXPECT_NE(err_text.find("log"), std::string::npos) << err_text;
  // One line on stderr: the failure is reported once and the record is not written again.
  EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
  EXPECT_NE(later.find("INFO brimvale_nftables - later record\n"), std::string::npos) << later;
  EXPECT_EQ(later.find("lost record"), std::string::npos) << later;
}

TEST(LoggingTest, SecondSetupFailsWithInitLogging) {
  // Whatever the first call gives in this process, a second one is refused.
  (void)setup_logging(false);
  auto again = setup_logging(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::InitLogging);
  EXPECT_TRUE(again.error().display().starts_with("Unable to init logging: "));
  EXPECT_TRUE(again.error().debug().starts_with("InitLogging { source: "));
  // Restores the stdout writer at the Info threshold for the tests that run after this one in the
  // same process.
  set_sink_for_testing({}, false);
}

}  // namespace
}  // namespace brimvale::log

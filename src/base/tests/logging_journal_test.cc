// Records with fields: the journal entry they make, and that each reaches
// the journal or standard output once, never both.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "support/fake_journal.h"
#include "support/test_support.h"

namespace brimvale::log {
namespace {

using brimvale::testing::FdCapture;
using brimvale::testing::JournalEntry;
using brimvale::testing::LogCapture;
using brimvale::testing::RecordingJournal;
using Entry = std::vector<std::pair<std::string, std::string>>;

// journal_entry puts these two custom fields after its three standard ones, in this order.
const std::vector<JournalField> kFields = {{"BRIMVALE_EVENT", "banned"},
                                           {"BRIMVALE_SOURCE", "192.0.2.7"}};

TEST(JournalEntryTest, MessageIsTheLineThenPriorityIdentifierAndTheFields) {
  const struct timespec ts {.tv_sec = 1709644029, .tv_nsec = 120'000'000};
  struct Case {
    Level level;
    const char* priority;
  };
  // These are the syslog priority numbers: Error 3, Warn 4, Info 6, Debug 7.
  for (const Case c : {Case{Level::Error, "3"}, Case{Level::Warn, "4"}, Case{Level::Info, "6"},
                       Case{Level::Debug, "7"}}) {
    SCOPED_TRACE(level_word(c.level));
    std::string line = format_line(ts, c.level, kCoreTarget, "Source 192.0.2.7 banned");
    // format_line ends with a line feed; the MESSAGE field holds the same line without it.
    line.pop_back();
    const std::vector<JournalField> expected = {
        {"MESSAGE", line},
        {"PRIORITY", c.priority},
        {"SYSLOG_IDENTIFIER", program_invocation_short_name},
        kFields[0],
        kFields[1],
    };
    EXPECT_EQ(journal_entry(ts, c.level, kCoreTarget, "Source 192.0.2.7 banned", kFields),
              expected);
  }
}

// journal_priority is the bracketed form of syslog_priority; Info gives "<6>".
TEST(JournalEntryTest, PriorityPrefixAndFieldAgree) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(journal_priority(level), "<" + std::to_string(syslog_priority(level)) + ">");
  }
}

// With the recording journal installed, the record becomes one journal entry only: nothing reaches
// stdout and no plain record is captured.
TEST(RecordWithFieldsTest, UnderTheJournalOneEntryAndNoLine) {
  LogCapture log;
  RecordingJournal journal;
  FdCapture out(STDOUT_FILENO);
  BV_LOG_FIELDS(Level::Info, kCoreTarget, kFields, "Source {} banned", "192.0.2.7");
  EXPECT_EQ(out.finish(), "");
  EXPECT_TRUE(log.records().empty());
  ASSERT_EQ(journal.entries().size(), 1u);
  const JournalEntry& entry = journal.entries()[0];
  ASSERT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry[0].first, "MESSAGE");
  // MESSAGE holds the full formatted line, so the timestamp is stripped before comparing.
  EXPECT_EQ(brimvale::testing::strip_timestamp(entry[0].second),
            "INFO brimvale_nftables - Source 192.0.2.7 banned");
  EXPECT_EQ(Entry(entry.begin() + 1, entry.end()),
            (Entry{{"PRIORITY", "6"},
                   {"SYSLOG_IDENTIFIER", program_invocation_short_name},
                   {"BRIMVALE_EVENT", "banned"},
                   {"BRIMVALE_SOURCE", "192.0.2.7"}}));
}

// With no journal, the record is captured as a plain record of level, target and message, and the
// fields do not appear.
TEST(RecordWithFieldsTest, WithoutAJournalTheLineAlone) {
  LogCapture log;
  BV_LOG_FIELDS(Level::Warn, kCoreTarget, kFields, "Source {} banned", "192.0.2.7");
  EXPECT_EQ(log.records(), (std::vector<brimvale::testing::LogRecord>{
                               {Level::Warn, std::string(kCoreTarget), "Source 192.0.2.7 banned"}}));
}

// The stream still reaches the journal: the record goes that way, with the
// time the refused entry had.
TEST(RecordWithFieldsTest, WhatTheJournalRefusesGoesToStandardOutputOnce) {
  // Puts the real stdout writer back, so a refused entry has a place to fall back to.
  set_sink_for_testing({}, /*debug=*/false);
  // The journal records the entry but fails it with EAGAIN. The stdout text must therefore equal
  // that entry's MESSAGE exactly, timestamp included.
  RecordingJournal journal(RecordingJournal::Install::AsTheJournal, EAGAIN);
  FdCapture out(STDOUT_FILENO);
  BV_LOG_FIELDS(Level::Info, kCoreTarget, kFields, "Source {} banned", "192.0.2.7");
  const std::string text = out.finish();
  ASSERT_EQ(journal.entries().size(), 1u);
  const std::string message = brimvale::testing::fields_of(journal.entries()[0]).at("MESSAGE");
  EXPECT_EQ(text, message + "\n");
  EXPECT_EQ(brimvale::testing::strip_timestamp(text),
            "INFO brimvale_nftables - Source 192.0.2.7 banned\n");
}

// Counts how often the field list is built, to show whether BV_LOG_FIELDS evaluated its arguments.
int g_built = 0;
std::vector<JournalField> counted_fields() {
  ++g_built;
  return kFields;
}

// The level is checked first. At Debug with debug off, neither counted_fields() nor the message is
// evaluated; at Info, counted_fields() runs once.
TEST(RecordWithFieldsTest, BelowTheThresholdNeitherFieldsNorMessageAreBuilt) {
  LogCapture log(/*debug=*/false);
  RecordingJournal journal;
  g_built = 0;
  BV_LOG_FIELDS(Level::Debug, kCoreTarget, counted_fields(), "value {}", 7);
  EXPECT_EQ(g_built, 0);
  EXPECT_TRUE(journal.entries().empty());
  BV_LOG_FIELDS(Level::Info, kCoreTarget, counted_fields(), "value {}", 7);
  EXPECT_EQ(g_built, 1);
  EXPECT_EQ(journal.entries().size(), 1u);
}

}  // namespace
}  // namespace brimvale::log

// The knock and guess-limit records as the daemon reports them, driven by
// made-up records, a clock moved by hand and a fake firewall's counters.
#include "daemon/knock_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/apply.h"
#include "support/fake_firewall.h"
#include "support/fake_records.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::LogCapture;
using testing::packet_record;
using testing::QueuedRecords;
using testing::TempDir;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kStart = 1'700'000'000;

const char* const kConfig = R"(
ports:
  22:
    psk: "alpha secret of the test"
  443:
    psk: ["beta secret of the test", "gamma secret of the test"]
    period: 60
  2222:
    psk: "delta secret of the test"
    guess_ban: 120
)";

class KnockRecordsTest : public ::testing::Test {
 protected:
  KnockRecordsTest()
      : queue_(std::make_shared<QueuedRecords>()),
        records_(testing::fake_record_opener(queue_), [this] { return now_; }) {
    auto loaded = load_config(dir_.write("config.yaml", kConfig));
    EXPECT_TRUE(loaded) << loaded.error().display();
    state_.config = std::move(*loaded);
    state_.config.log_group = 99;
    EXPECT_TRUE(apply_config(firewall_, state_.keys, state_.published, state_.config, nullptr,
                             now_));
  }

  /// Hands the records to the daemon at the clock's time.
  void serve(std::vector<PacketRecord> records = {}) {
    queue_->batches.push_back(PacketRecords{.records = std::move(records), .overflowed = false});
    records_.serve(firewall_, state_);
  }

  std::uint32_t value_of(std::uint16_t port, std::size_t key) {
    auto value = state_.keys.at(port).at(key).value_at(now_);
    EXPECT_TRUE(value);
    return value.value_or(0);
  }

  TempDir dir_;
  FakeFirewall firewall_;
  DaemonState state_;
  std::uint64_t now_ = kStart;
  std::shared_ptr<QueuedRecords> queue_;
  KnockRecords records_;
};

TEST_F(KnockRecordsTest, AKnockNamesItsKeyAndKeepsItsValueUsed) {
  LogCapture log;
  const std::uint32_t value = value_of(443, 1);
  serve({packet_record("brimvale knock 443", "192.0.2.7", value),
         packet_record("brimvale knock 22", "2001:db8::7", 12345)});
  EXPECT_EQ(queue_->groups_opened, std::vector<std::uint16_t>{99});
  EXPECT_EQ(log.messages(), (Lines{"Knock accepted on port 443 from 192.0.2.7, key #2",
                                   "Knock accepted on port 22 from 2001:db8::7, key unknown"}));
  // The value itself only at Debug.
  EXPECT_EQ(log.messages_at(log::Level::Debug),
            (Lines{"Knock record on port 443 from 192.0.2.7: value " + std::to_string(value),
                   "Knock record on port 22 from 2001:db8::7: value 12345"}));
  const KnockSeen& seen = state_.last_knock.at(443);
  EXPECT_EQ(seen.epoch_secs, kStart);
  EXPECT_EQ(seen.source, "192.0.2.7");
  EXPECT_EQ(seen.key, "#2");
  // Held for the set's timeout (period 60 + 2 * tolerance 10).
  EXPECT_EQ(state_.used_copies.at(443).at(value), kStart + 80);
  EXPECT_EQ(state_.used_copies.at(22).at(12345), kStart + 50);

  // The value of the period before, within its tolerance, is still known.
  now_ += 65;
  serve({packet_record("brimvale knock 443", "192.0.2.8", value)});
  EXPECT_EQ(state_.last_knock.at(443).key, "#2");
  // Expired copies go (the second knock kept 443's value for longer).
  now_ = kStart + 65 + 81;
  serve();
  EXPECT_FALSE(state_.used_copies.contains(443));
  EXPECT_FALSE(state_.used_copies.contains(22));
}

TEST_F(KnockRecordsTest, ANamedKeyIsSaidByItsName) {
  LogCapture log;
  state_.config.ports.at(443).psk->names = {std::nullopt, std::string("alice")};
  serve({packet_record("brimvale knock 443", "192.0.2.7", value_of(443, 1)),
         packet_record("brimvale knock 443", "192.0.2.7", value_of(443, 0))});
  EXPECT_EQ(log.messages(), (Lines{"Knock accepted on port 443 from 192.0.2.7, key alice",
                                   "Knock accepted on port 443 from 192.0.2.7, key #1"}));
  EXPECT_EQ(state_.last_knock.at(443).key, "#1");
}

TEST_F(KnockRecordsTest, ASourceOverTheLimitIsSaidOnceAMinutePerPort) {
  LogCapture log;
  struct Step {
    std::uint64_t at;
    std::vector<PacketRecord> records;
    Lines lines;
  };
  const auto limited = [](std::uint16_t port, const std::string& source) {
    return packet_record("brimvale limited " + std::to_string(port), source, 1);
  };
  const auto banned = [](std::uint16_t port, const std::string& source) {
    return packet_record("brimvale banned " + std::to_string(port), source, 1);
  };
  const Step steps[] = {
      {0, {limited(22, "192.0.2.7"), limited(22, "192.0.2.7"), limited(443, "192.0.2.7")},
       {"Source 192.0.2.7 over the guess limit on port 22",
        "Source 192.0.2.7 over the guess limit on port 443"}},
      {30, {limited(22, "192.0.2.7"), limited(22, "192.0.2.9")},
       {"Source 192.0.2.9 over the guess limit on port 22"}},
      {59, {limited(22, "192.0.2.7")}, {}},
      {60, {limited(22, "192.0.2.7")}, {"Source 192.0.2.7 over the guess limit on port 22"}},
      // A ban is said once while it lasts (120 s).
      {100, {banned(2222, "2001:db8::1"), banned(2222, "2001:db8::1")},
       {"Source 2001:db8::1 banned on port 2222 for 120 s"}},
      {219, {banned(2222, "2001:db8::1")}, {}},
      {220, {banned(2222, "2001:db8::1")}, {"Source 2001:db8::1 banned on port 2222 for 120 s"}},
      // A port without a ban says the source is over the limit, whatever
      // the record; a port the configuration lacks, nothing.
      {300, {banned(22, "192.0.2.5"), limited(23, "192.0.2.5")},
       {"Source 192.0.2.5 over the guess limit on port 22"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    log.clear();
    now_ = kStart + step.at;
    serve(step.records);
    EXPECT_EQ(log.messages(), step.lines);
  }
}

TEST_F(KnockRecordsTest, RecordsTheKernelLeftOutAreCountedOnceAMinute) {
  LogCapture log;
  const auto many = [](const std::string& prefix, std::size_t n) {
    std::vector<PacketRecord> records;
    for (std::size_t i = 0; i < n; ++i) records.push_back(packet_record(prefix, "192.0.2.7", 1));
    return records;
  };
  serve();  // the counters' first reading
  firewall_.set_counts(22, 2, 0);
  firewall_.set_counts(2222, 0, 300);
  now_ += 30;
  std::vector<PacketRecord> records = many("brimvale banned 2222", 20);
  records.push_back(packet_record("brimvale knock 22", "192.0.2.7", 1));
  records.push_back(packet_record("brimvale knock 22", "192.0.2.7", 2));
  serve(records);
  now_ += 30;
  log.clear();
  firewall_.clear();
  serve();
  EXPECT_EQ(log.messages(), Lines{"Knock and guess-limit records left out in the last minute: 280"});
  EXPECT_EQ(firewall_.calls(), std::vector<FakeFirewall::Op>{FakeFirewall::Op::Counters});

  // A minute of fewer records than a burst reads nothing and says nothing:
  // the limit cannot have left any out.
  firewall_.clear();
  firewall_.set_counts(22, 3, 0);
  now_ += 60;
  serve({packet_record("brimvale knock 22", "192.0.2.7", 3)});
  log.clear();
  now_ += 60;
  serve();
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(firewall_.calls().empty());

  // Counters that start again (rules written anew) weigh nothing.
  firewall_.set_counts(2222, 0, 5);
  firewall_.set_counts(22, 3, 20);
  now_ += 60;
  serve(many("brimvale limited 22", 20));
  EXPECT_EQ(log.messages(), Lines{"Source 192.0.2.7 over the guess limit on port 22"});
}

TEST_F(KnockRecordsTest, AGroupThatCannotBeReadIsSaidOnceAndTriedAgainOnAnotherGroup) {
  LogCapture log;
  queue_->fail_open = true;
  serve();
  now_ += 1;
  serve();
  EXPECT_EQ(log.messages(log::Level::Warn),
            Lines{"Knock records of nflog group 99 unavailable: nftables error: group taken"});
  state_.config.log_group = 100;
  queue_->fail_open = false;
  serve();
  EXPECT_EQ(queue_->groups_opened, (std::vector<std::uint16_t>{99, 100}));
}

}  // namespace
}  // namespace brimvale

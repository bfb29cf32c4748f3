// The knock, guess-limit and refusal records as the daemon reports them,
// driven by made-up records, a clock moved by hand and a fake firewall's
// counters.
#include "daemon/knock_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/apply.h"
#include "support/config_builder.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/fake_journal.h"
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

const std::string kConfig =
    testing::YamlConfig()
        .port(22, testing::YamlPort().psk("alpha secret of the test"))
        .port(443, testing::YamlPort()
                       .psks({"beta secret of the test", "gamma secret of the test"})
                       .period(60))
        .port(2222, testing::YamlPort().psk("delta secret of the test").guess_ban(120))
        .text();

class KnockRecordsTest : public ::testing::Test {
 protected:
  KnockRecordsTest()
      : queue_(std::make_shared<QueuedRecords>()),
        records_(testing::fake_record_opener(queue_), [this] { return now_; },
                 [this] { return monotonic_ms_; }) {
    auto loaded = load_config(dir_.write("config.yaml", kConfig));
    EXPECT_TRUE(loaded) << loaded.error().display();
    loaded->log_group = 99;
    state_ = testing::state_of(*loaded);
    EXPECT_TRUE(apply_config(firewall_, state_, state_.resolved, now_));
  }

  /// Hands the records to the daemon at the clock's time.
  void serve(std::vector<PacketRecord> records = {}, bool overflowed = false) {
    queue_->batches.push_back(PacketRecords{.records = std::move(records), .overflowed = overflowed});
    records_.serve(firewall_, state_);
  }

  /// Records handed over at kStart + at, and the Info lines they give.
  struct Step {
    std::uint64_t at;
    std::vector<PacketRecord> records;
    Lines lines;
  };

  /// Serves each step at its time and expects its lines; every line of
  /// them.
  Lines expect_steps(const std::vector<Step>& steps) {
    Lines all;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.at);
      LogCapture log;
      now_ = kStart + step.at;
      serve(step.records);
      const Lines said = log.messages();
      EXPECT_EQ(said, step.lines);
      all.insert(all.end(), said.begin(), said.end());
    }
    return all;
  }

  /// The value of the port's key for time at (default: now).
  std::uint32_t value_of(std::uint16_t port, std::size_t key, std::optional<std::uint64_t> at = {}) {
    auto value = state_.ports.at(port).keys.at(key).value_at(at.value_or(now_));
    EXPECT_TRUE(value);
    return value.value_or(0);
  }

  TempDir dir_;
  FakeFirewall firewall_;
  DaemonState state_;
  std::uint64_t now_ = kStart;
  std::uint64_t monotonic_ms_ = 0;
  std::shared_ptr<QueuedRecords> queue_;
  KnockRecords records_;
};

TEST_F(KnockRecordsTest, AKnockNamesItsKeyAndKeepsItsValueUsed) {
  LogCapture log;
  const std::uint32_t value = value_of(443, 1);
  const std::uint32_t value22 = value_of(22, 0);
  serve({packet_record("brimvale knock 443", "192.0.2.7", value),
         packet_record("brimvale knock 22", "2001:db8::7", value22)});
  EXPECT_EQ(queue_->groups_opened, std::vector<std::uint16_t>{99});
  EXPECT_EQ(log.messages(), (Lines{"Knock accepted on port 443 from 192.0.2.7, key #2",
                                   "Knock accepted on port 22 from 2001:db8::7, key #1"}));
  // The value itself only at Debug.
  EXPECT_EQ(log.messages_at(log::Level::Debug),
            (Lines{"Knock record on port 443 from 192.0.2.7: value " + std::to_string(value),
                   "Knock record on port 22 from 2001:db8::7: value " + std::to_string(value22)}));
  const KnockSeen& seen = state_.ports.at(443).last_knock.value();
  EXPECT_EQ(seen.epoch_secs, kStart);
  EXPECT_EQ(seen.source, "192.0.2.7");
  EXPECT_EQ(seen.key, "#2");
  // Held for the set's timeout (period 60 + 2 * tolerance 10).
  EXPECT_EQ(state_.ports.at(443).used.at(value), kStart + 80);
  EXPECT_EQ(state_.ports.at(22).used.at(value22), kStart + 50);

  // The value of the period before, within its tolerance, is still known
  // (443's period of 60 s began 20 s before kStart).
  now_ += 42;
  serve({packet_record("brimvale knock 443", "192.0.2.8", value)});
  EXPECT_EQ(state_.ports.at(443).last_knock.value().source, "192.0.2.8");
  EXPECT_EQ(state_.ports.at(443).last_knock.value().key, "#2");
  // Expired copies go (the second knock kept 443's value for longer).
  now_ = kStart + 42 + 81;
  serve();
  EXPECT_TRUE(state_.ports.at(443).used.empty());
  EXPECT_TRUE(state_.ports.at(22).used.empty());
}

TEST_F(KnockRecordsTest, ANamedKeyIsSaidByItsName) {
  LogCapture log;
  // As a reload of the file with the name would.
  state_.config.ports.at(443).psk->names = {std::nullopt, std::string("alice")};
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(state_.config), now_));
  serve({packet_record("brimvale knock 443", "192.0.2.7", value_of(443, 1)),
         packet_record("brimvale knock 443", "192.0.2.7", value_of(443, 0))});
  EXPECT_EQ(log.messages(), (Lines{"Knock accepted on port 443 from 192.0.2.7, key alice",
                                   "Knock accepted on port 443 from 192.0.2.7, key #1"}));
  EXPECT_EQ(state_.ports.at(443).last_knock.value().key, "#1");
}

TEST_F(KnockRecordsTest, ASourceOverTheLimitIsSaidOnceAMinutePerPort) {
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
  expect_steps({std::begin(steps), std::end(steps)});
}

// The guess limit's chains serve every port of one profile: their records
// name no port, and the packet's destination port is the port. The lines
// are those of the records that name it.
TEST_F(KnockRecordsTest, ARecordOfTheSharedGuessChainsIsThePortThePacketWentTo) {
  const auto shared = [](const std::string& prefix, std::uint16_t port,
                         const std::string& source) {
    PacketRecord record = packet_record(prefix, source, 1);
    record.headers.destination_port = port;
    return record;
  };
  const Step steps[] = {
      {0,
       {shared("brimvale limited", 22, "192.0.2.7"), shared("brimvale limited", 22, "192.0.2.7"),
        shared("brimvale limited", 443, "192.0.2.7")},
       {"Source 192.0.2.7 over the guess limit on port 22",
        "Source 192.0.2.7 over the guess limit on port 443"}},
      // The port of the prefix, where it names one, is the port.
      {10, {shared("brimvale limited 443", 22, "192.0.2.9")},
       {"Source 192.0.2.9 over the guess limit on port 443"}},
      {100,
       {shared("brimvale banned", 2222, "2001:db8::1"),
        shared("brimvale banned", 2222, "2001:db8::1")},
       {"Source 2001:db8::1 banned on port 2222 for 120 s"}},
      // A port the configuration lacks says nothing; a refusal or a knock
      // always names its port.
      {200,
       {shared("brimvale limited", 23, "192.0.2.5"), shared("brimvale refused", 22, "192.0.2.5"),
        shared("brimvale knock", 22, "192.0.2.5")},
       {}},
  };
  expect_steps({std::begin(steps), std::end(steps)});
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
  records.push_back(packet_record("brimvale knock 22", "192.0.2.7", value_of(22, 0)));
  records.push_back(packet_record("brimvale knock 22", "192.0.2.7", value_of(22, 0)));
  serve(records);
  now_ += 30;
  log.clear();
  firewall_.clear();
  serve();
  EXPECT_EQ(log.messages(), Lines{"Knock and guess-limit records left out in the last minute: 280"});
  EXPECT_EQ(firewall_.calls(), std::vector<FakeFirewall::Op>{FakeFirewall::Op::Counters});

  // A minute of knocks, which have no limit, and of fewer guess-limit
  // records than a burst reads nothing and says nothing: the limit cannot
  // have left any out.
  firewall_.clear();
  firewall_.set_counts(22, 32, 0);
  now_ += 60;
  std::vector<PacketRecord> knocks;
  for (int i = 0; i < 30; ++i) knocks.push_back(packet_record("brimvale knock 22", "192.0.2.7", value_of(22, 0)));
  knocks.push_back(packet_record("brimvale limited 22", "192.0.2.7", 1));
  serve(knocks);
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

TEST(RefusalReasonTest, SaysWhyInPlainWords) {
  using Kind = RefusedValue::Kind;
  const std::pair<RefusedValue, std::string> cases[] = {
      {{Kind::Ahead, "alice", 120},
       "the value of key alice for a period 120 s ahead: the client's clock is about 120 s ahead "
       "(or its period setting differs)"},
      {{Kind::Behind, "#2", 90},
       "the value of key #2 from 90 s ago: the client's clock is about 90 s behind"},
      {{Kind::Ahead, "alice", 60, "4af325c819"},
       "the value of key alice (4af325c819) for a period 60 s ahead: the client's clock is about "
       "60 s ahead (or its period setting differs)"},
      {{Kind::Used, "", 0},
       "a value already used (a replay, or a second connection with one value)"},
      {{Kind::None, "", 300},
       "no key's value within 300 s of now: a wrong PSK, port or period"},
  };
  for (const auto& [refused, text] : cases) EXPECT_EQ(refusal_reason(refused), text);
}

// Port 443: period 60, keys #1 and #2; kStart is 20 s into a period.
TEST_F(KnockRecordsTest, ARefusedSourceIsSaidOnceAMinutePerPortWithWhy) {
  const auto refused = [](std::uint16_t port, const std::string& source, std::uint32_t value) {
    return packet_record("brimvale refused " + std::to_string(port), source, value);
  };
  const std::uint32_t ahead = value_of(443, 1, kStart + 120);
  const std::uint32_t behind = value_of(443, 0, kStart - 180);
  const auto fingerprint = [&](std::size_t key) {
    return state_.ports.at(443).config->fingerprints.at(key);
  };
  const std::string ahead_line = fmt::format(
      "Knock refused on port 443 from 192.0.2.7: the value of key #2 ({}) for a period 120 s "
      "ahead: the client's clock is about 120 s ahead (or its period setting differs)",
      fingerprint(1));
  const Step steps[] = {
      {0, {refused(443, "192.0.2.7", ahead), refused(443, "192.0.2.7", 12345)}, {ahead_line}},
      {1,
       {refused(443, "2001:db8::9", behind), refused(22, "192.0.2.7", 12345),
        refused(23, "192.0.2.7", 12345)},
       {fmt::format("Knock refused on port 443 from 2001:db8::9: the value of key #1 ({}) from "
                    "180 s ago: the client's clock is about 180 s behind",
                    fingerprint(0)),
        "Knock refused on port 22 from 192.0.2.7: no key's value within 300 s of now: a wrong "
        "PSK, port or period"}},
      // A flood from one source stays one line a minute, and the guess
      // limit's line is a line of its own.
      {30,
       {refused(443, "192.0.2.7", ahead), refused(443, "192.0.2.7", 54321),
        packet_record("brimvale limited 443", "192.0.2.7", 654321)},
       {"Source 192.0.2.7 over the guess limit on port 443"}},
      {59, {refused(443, "192.0.2.7", ahead)}, {}},
      {60, {refused(443, "192.0.2.7", 7777777)},
       {"Knock refused on port 443 from 192.0.2.7: no key's value within 600 s of now: a wrong "
        "PSK, port or period"}},
  };
  const Lines said = expect_steps({std::begin(steps), std::end(steps)});
  // The value itself only at Debug.
  for (const Step& step : steps) {
    for (const PacketRecord& record : step.records) {
      for (const std::string& line : said) {
        EXPECT_EQ(line.find(std::to_string(record.headers.sequence)), std::string::npos) << line;
      }
    }
  }
  LogCapture log;
  now_ += 60;
  serve({refused(443, "192.0.2.7", ahead)});
  EXPECT_EQ(log.messages_at(log::Level::Debug),
            Lines{"Refusal record on port 443 from 192.0.2.7: value " + std::to_string(ahead)});
}

TEST_F(KnockRecordsTest, RefusalRecordsTheKernelLeftOutAreCounted) {
  LogCapture log;
  serve();  // the counters' first reading
  firewall_.set_refused_count(443, 300);
  now_ += 30;
  std::vector<PacketRecord> records;
  for (std::uint32_t i = 0; i < 20; ++i) {
    records.push_back(packet_record("brimvale refused 443", "192.0.2.7", i));
  }
  serve(records);
  now_ += 30;
  log.clear();
  serve();
  EXPECT_EQ(log.messages(), Lines{"Knock and guess-limit records left out in the last minute: 280"});
}

// Port 22: period 30, tolerance 10. A record is taken as a knock only with
// a value the daemon published for that port, valid at most
// kRecordLatenessSecs before the record is read.
TEST_F(KnockRecordsTest, ARecordOfAValueNotPublishedIsIgnoredAndCountedOnceAMinute) {
  const std::uint64_t boundary = kStart - kStart % 30 + 30;
  struct Case {
    std::string name;
    std::uint64_t phase;       // of the record's arrival on port 22
    std::uint16_t key_port;    // whose key made the value
    std::int64_t period_back;  // of the value, in periods before the arrival's
    bool taken;
  };
  const Case cases[] = {
      {"the current period's", 3, 22, 0, true},
      {"the period before's, within the tolerance", 3, 22, 1, true},
      {"the period before's, late within the lateness", 14, 22, 1, true},
      {"the period before's, later", 15, 22, 1, false},
      {"two periods before's", 3, 22, 2, false},
      {"the next period's, never published", 3, 22, -1, false},
      {"another port's", 3, 443, 0, false},
  };
  std::uint64_t ignored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = boundary + c.phase;
    for (auto& [port, facts] : state_.ports) {
      facts.last_knock.reset();
      facts.used.clear();
    }
    const std::uint64_t at = now_ - static_cast<std::uint64_t>(c.period_back * 30);
    const std::uint32_t value = value_of(c.key_port, 0, c.key_port == 22 ? at : now_);
    LogCapture log;
    serve({packet_record("brimvale knock 22", "11.0.0.7", value)});
    EXPECT_EQ(log.messages(), c.taken ? Lines{"Knock accepted on port 22 from 11.0.0.7, key #1"}
                                      : Lines{});
    EXPECT_EQ(state_.ports.at(22).last_knock.has_value(), c.taken);
    EXPECT_EQ(!state_.ports.at(22).used.empty(), c.taken);
    if (!c.taken) ++ignored;
  }
  // Another program's rule that logs whatever it likes with the daemon's
  // prefix: one line a minute, with the count.
  now_ = boundary + 3;
  std::vector<PacketRecord> forged;
  for (std::uint32_t i = 0; i < 50; ++i) {
    forged.push_back(packet_record("brimvale knock 22", "11.0.0." + std::to_string(i), 1000 + i));
  }
  LogCapture log;
  serve(forged);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(state_.ports.at(22).used.empty());
  now_ += kReportSecs;
  serve();
  EXPECT_EQ(log.messages(log::Level::Warn),
            Lines{fmt::format("Knock records ignored in the last minute (not a value the daemon "
                              "published): {}",
                              ignored + 50)});
  log.clear();
  now_ += kReportSecs;
  serve();
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(KnockRecordsTest, LostRecordsAreMadeGoodFromTheUsedValuesTheKernelHolds) {
  serve();
  firewall_.set_held({{.port = 22, .value = 4242, .remaining = 30},
                      {.port = 443, .value = 4343, .remaining = 70}});
  struct Step {
    std::string name;
    std::uint64_t after;  // seconds
    std::vector<PacketRecord> records;
    bool overflowed;
    bool copied;
  };
  const auto numbered = [](std::uint32_t n) {
    PacketRecord record = packet_record("brimvale limited 22", "192.0.2.7", 1);
    record.group_sequence = n;
    return record;
  };
  const Step steps[] = {
      {"records in order", 0, {numbered(1), numbered(2)}, false, false},
      {"a gap in the group's count", 1, {numbered(4)}, false, true},
      {"a full socket, soon after", 1, {}, true, false},
      {"that loss, once the pause is over", kRecopySecs, {}, false, true},
      {"nothing lost since", kRecopySecs, {numbered(5)}, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now_ += step.after;
    for (auto& [port, facts] : state_.ports) facts.used.clear();
    firewall_.clear();
    serve(step.records, step.overflowed);
    const bool read = std::count(firewall_.calls().begin(), firewall_.calls().end(),
                                 FakeFirewall::Op::HeldValues) > 0;
    EXPECT_EQ(read, step.copied);
    if (!step.copied) continue;
    EXPECT_EQ(state_.ports.at(22).used.at(4242), now_ + 30);
    EXPECT_EQ(state_.ports.at(443).used.at(4343), now_ + 70);
  }
}

TEST_F(KnockRecordsTest, AGroupThatCannotBeOpenedIsTriedAgainWithABackOff) {
  LogCapture log;
  queue_->fail_open = true;
  // The loop serves at least once a second; the attempts come after 1, 2,
  // 4 ... seconds, then every 60.
  std::vector<std::uint64_t> attempts_at;
  for (monotonic_ms_ = 0; monotonic_ms_ <= 250'000; monotonic_ms_ += 250) {
    const std::size_t before = queue_->groups_opened.size();
    serve();
    if (queue_->groups_opened.size() > before) attempts_at.push_back(monotonic_ms_ / 1000);
  }
  EXPECT_EQ(attempts_at, (std::vector<std::uint64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183, 243}));
  EXPECT_EQ(log.messages(), Lines{"Knock records of nflog group 99 unavailable: nftables error: "
                                  "group taken; trying again"});
  EXPECT_EQ(state_.records_unavailable, "nflog group 99: nftables error: group taken");

  log.clear();
  queue_->fail_open = false;
  queue_->batches.clear();  // none was read while the group was unavailable
  monotonic_ms_ = 303'000;
  serve();
  EXPECT_EQ(log.messages(), Lines{"Knock records of nflog group 99 available after 11 attempts"});
  EXPECT_EQ(state_.records_unavailable, std::nullopt);
  serve({packet_record("brimvale knock 22", "192.0.2.7", value_of(22, 0))});
  EXPECT_TRUE(state_.ports.at(22).last_knock.has_value());

  // Another group is tried at once, and its failure said once more.
  log.clear();
  queue_->fail_open = true;
  state_.config.log_group = 100;
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(state_.config), now_));
  serve();
  EXPECT_EQ(queue_->groups_opened.back(), 100);
  EXPECT_EQ(log.messages(), Lines{"Knock records of nflog group 100 unavailable: nftables error: "
                                  "group taken; trying again"});
  EXPECT_EQ(state_.records_unavailable, "nflog group 100: nftables error: group taken");
}

// Under the journal each knock, refusal, limit and ban line is one entry:
// its text as MESSAGE and the facts as fields; the PSK and the value never.
TEST_F(KnockRecordsTest, EachKindOfLineCarriesItsFieldsToTheJournal) {
  using Fields = std::map<std::string, std::string>;
  const auto record = [](const std::string& kind, std::uint16_t port, std::uint32_t value,
                         const std::string& source) {
    return packet_record("brimvale " + kind + " " + std::to_string(port), source, value);
  };
  const std::uint32_t knock = value_of(443, 1);
  struct Case {
    const char* what;
    PacketRecord record;
    std::string line;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"a knock", record("knock", 443, knock, "192.0.2.7"),
       "Knock accepted on port 443 from 192.0.2.7, key #2",
       {{"BRIMVALE_EVENT", "knock_accepted"}, {"BRIMVALE_PORT", "443"},
        {"BRIMVALE_SOURCE", "192.0.2.7"}, {"BRIMVALE_KEY", "#2"}}},
      {"a value used already", record("refused", 443, knock, "192.0.2.8"),
       "Knock refused on port 443 from 192.0.2.8: a value already used (a replay, or a second "
       "connection with one value)",
       {{"BRIMVALE_EVENT", "knock_refused"}, {"BRIMVALE_PORT", "443"},
        {"BRIMVALE_SOURCE", "192.0.2.8"}, {"BRIMVALE_REASON", "replay"}}},
      {"a value of no key", record("refused", 22, 1234567890, "2001:db8::9"),
       "Knock refused on port 22 from 2001:db8::9: no key's value within 300 s of now: a wrong "
       "PSK, port or period",
       {{"BRIMVALE_EVENT", "knock_refused"}, {"BRIMVALE_PORT", "22"},
        {"BRIMVALE_SOURCE", "2001:db8::9"}, {"BRIMVALE_REASON", "no_key"}}},
      {"a value from a clock behind", record("refused", 443, value_of(443, 0, kStart - 180),
                                             "192.0.2.9"),
       fmt::format("Knock refused on port 443 from 192.0.2.9: the value of key #1 ({}) from 180 "
                   "s ago: the client's clock is about 180 s behind",
                   state_.ports.at(443).config->fingerprints.at(0)),
       {{"BRIMVALE_EVENT", "knock_refused"}, {"BRIMVALE_PORT", "443"},
        {"BRIMVALE_SOURCE", "192.0.2.9"}, {"BRIMVALE_KEY", "#1"},
        {"BRIMVALE_REASON", "clock_behind"}}},
      {"a value from a clock ahead", record("refused", 22, value_of(22, 0, kStart + 120),
                                            "192.0.2.10"),
       fmt::format("Knock refused on port 22 from 192.0.2.10: the value of key #1 ({}) for a "
                   "period 120 s ahead: the client's clock is about 120 s ahead (or its period "
                   "setting differs)",
                   state_.ports.at(22).config->fingerprints.at(0)),
       {{"BRIMVALE_EVENT", "knock_refused"}, {"BRIMVALE_PORT", "22"},
        {"BRIMVALE_SOURCE", "192.0.2.10"}, {"BRIMVALE_KEY", "#1"},
        {"BRIMVALE_REASON", "clock_ahead"}}},
      {"the guess limit", record("limited", 22, 87654321, "192.0.2.7"),
       "Source 192.0.2.7 over the guess limit on port 22",
       {{"BRIMVALE_EVENT", "limited"}, {"BRIMVALE_PORT", "22"}, {"BRIMVALE_SOURCE", "192.0.2.7"}}},
      {"a ban", record("banned", 2222, 87654321, "2001:db8::1"),
       "Source 2001:db8::1 banned on port 2222 for 120 s",
       {{"BRIMVALE_EVENT", "banned"}, {"BRIMVALE_PORT", "2222"},
        {"BRIMVALE_SOURCE", "2001:db8::1"}, {"BRIMVALE_BAN_SECS", "120"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    testing::RecordingJournal journal;
    serve({c.record});
    // The Debug line of the record, with its value, stays a plain line.
    EXPECT_EQ(log.messages(), Lines{});
    ASSERT_EQ(journal.entries().size(), 1u);
    const Fields all = testing::fields_of(journal.entries()[0]);
    EXPECT_EQ(testing::strip_timestamp(all.at("MESSAGE")), "INFO brimvale_nftables - " + c.line);
    EXPECT_EQ(all.at("PRIORITY"), "6");
    EXPECT_EQ(testing::brimvale_fields(journal.entries()[0]), c.fields);
    for (const auto& [name, value] : journal.entries()[0]) {
      EXPECT_EQ(value.find(std::to_string(c.record.headers.sequence)), std::string::npos) << name;
      EXPECT_EQ(value.find("secret of the test"), std::string::npos) << name;
    }
  }
}

TEST(ReopenBackoffTest, DoublesUpToAMinute) {
  const std::vector<std::uint64_t> want = {0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (unsigned n = 0; n < want.size(); ++n) EXPECT_EQ(reopen_backoff_secs(n), want[n]) << n;
  EXPECT_EQ(reopen_backoff_secs(1000), 60u);
}

}  // namespace
}  // namespace brimvale

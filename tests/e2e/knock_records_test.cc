// The kernel's knock and guess-limit records, end to end: the daemon's
// lines for a knock, a ban and a source over the guess limit, the count of
// the records a flood's limit left out, the used values the daemon puts
// back after a flush of their set or of the whole table, the records of
// another program's rule that it ignores, the group it waits for while
// another program holds it, and the state file it refuses.
//
//   private namespace, lo: 127.0.0.1
//
//   test ── knocks, refused attempts, a raw SYN flood ──> 127.0.0.1:2222
//                                                          │ table inet brimvale
//                                                          │ (records: nflog group 2701)
//   brimvale-nftables --debug ◀── records ─────────────────┤
//                                                          │ table inet forger
//   test ── SYNs ──> 127.0.0.1:9 ── "brimvale knock 2222" ─┘ (group 2701)

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fixture.h"
#include "support/sockets.h"
#include "sys/nflog_reader.h"

namespace brimvale::e2e {
namespace {
namespace knock_records_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 30;
const std::string kFirstPsk = "e2e-records-psk-of-the-first-key";
const std::string kSecondPsk = "e2e-records-psk-of-the-second-key";

std::string records_config(std::uint64_t ban) {
  return testing::YamlConfig()
      .port(kPort, testing::YamlPort()
                       .psks({kFirstPsk})
                       .named_key("alice", kSecondPsk)
                       .period(kPeriod)
                       .tolerance(10)
                       .guess_limit(10)
                       .guess_ban(ban))
      .text();
}

class KnockRecordsTest : public DaemonTest {
 protected:
  std::vector<std::string> elements(const std::string& set) {
    auto listing = nft(fmt::format("list set inet brimvale {}", set));
    EXPECT_TRUE(listing) << listing.error();
    return listing ? testing::set_elements(*listing) : std::vector<std::string>{};
  }
};

class KnockLineTest : public KnockRecordsTest,
                      public ::testing::WithParamInterface<std::string> {};

TEST_P(KnockLineTest, AKnockIsSaidOnceWithItsSourceAndKey) {
  const std::string& source = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  const std::uint32_t value = settled_knock_value(kSecondPsk, kPort, kPeriod);
  Attempt knock = try_connect_from(source, kPort, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;

  const std::string line = fmt::format("Knock accepted on port {} from {}, key alice", kPort, source);
  ASSERT_TRUE(daemon().wait_for_message("INFO", line));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(count_messages([&](const std::string& m) { return m == line; }), 1u);
  // The value itself only at Debug.
  for (const Record& r : daemon().records()) {
    if (r.level == "DEBUG") continue;
    EXPECT_EQ(r.message.find(std::to_string(value)), std::string::npos) << r.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, KnockLineTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.index == 0 ? "IPv4" : "IPv6"; });

struct LimitCase {
  std::string name;
  std::uint64_t ban;
  std::string line;
};

class GuessLimitRecordsTest : public KnockRecordsTest,
                              public ::testing::WithParamInterface<LimitCase> {};

// 200 refused attempts from one source: one line, whether the source is
// banned or only over the limit.
TEST_P(GuessLimitRecordsTest, ManyRefusedAttemptsGiveOneLine) {
  const LimitCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(c.ban)));
  auto sent = testing::send_random_syns("127.0.0.1", "127.0.0.1", kPort, 200);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(daemon().wait_for_message("INFO", c.line));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Source "); }), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuessLimitRecordsTest,
    ::testing::Values(
        LimitCase{"Banned", 60, fmt::format("Source 127.0.0.1 banned on port {} for 60 s", kPort)},
        LimitCase{"OverTheLimit", 0,
                  fmt::format("Source 127.0.0.1 over the guess limit on port {}", kPort)}),
    [](const auto& info) { return info.param.name; });

// A flood gives few lines, and the count of the records its limit left out
// once the minute is over.
TEST_F(KnockRecordsTest, AFloodGivesFewLinesAndTheCountLeftOut) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  constexpr std::size_t kSyns = 100'000;
  auto sent = testing::send_random_syns("127.0.0.1", "127.0.0.1", kPort, kSyns);
  ASSERT_TRUE(sent) << sent.error();
  constexpr std::string_view kLeftOut = "Knock and guess-limit records left out in the last minute: ";
  auto reported = wait_for_prefix("INFO", kLeftOut, 90s);
  ASSERT_TRUE(reported) << "no count of the records left out";
  const std::string& message = daemon().records()[*reported].message;
  const std::uint64_t left_out = std::stoull(message.substr(kLeftOut.size()));
  // Most attempts went over the limit; few of them were recorded.
  EXPECT_GT(left_out, kSyns / 2);
  EXPECT_LE(left_out, kSyns);
  EXPECT_LE(count_messages([](const std::string&) { return true; }) -
                nft_commands(0, daemon().records().size()).size(),
            400u);
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Source "); }), 1u);
}

// Someone flushes the set of used values: the repair puts the daemon's own
// copy back, and the knock cannot be replayed.
TEST_F(KnockRecordsTest, AUsedValueFlushedFromItsSetIsPutBack) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  const std::uint32_t value = settled_knock_value(kFirstPsk, kPort, kPeriod);
  Attempt knock = try_connect_from("127.0.0.1", kPort, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;
  ASSERT_TRUE(daemon().wait_for_message(
      "INFO", fmt::format("Knock accepted on port {} from 127.0.0.1, key #1", kPort)));

  auto flushed = nft("flush set inet brimvale invalidated_seq");
  ASSERT_TRUE(flushed) << flushed.error();
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
  EXPECT_EQ(testing::port_values("invalidated_seq", kPort),
            std::vector<std::string>{std::to_string(value)});
  Attempt replay = try_connect_from("127.0.0.1", kPort, value, kUnansweredAfter);
  EXPECT_EQ(outcome_name(replay.outcome), outcome_name(Outcome::kTimedOut)) << replay.detail;
}

// A burst of knocks, each with a value of its own, and the whole table
// deleted right after the last: the repair that follows at once puts every
// used value back from the daemon's copies, which the records made before
// the repair looked (a group that batched its records would still hold
// them for up to a second).
TEST_F(KnockRecordsTest, EveryKnockOfABurstIsCopiedBeforeTheNextRepair) {
  constexpr std::size_t kKnocks = 50;
  std::vector<std::string> psks;
  for (std::size_t i = 0; i < kKnocks; ++i) {
    psks.push_back(fmt::format("e2e-records-burst-psk-number-{:02}", i));
  }
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig()
          .port(kPort, testing::YamlPort().psks(psks).period(kPeriod).tolerance(10).guess_limit(0))
          .text()));
  std::vector<std::string> used;
  for (const std::string& psk : psks) {
    const std::uint32_t value = settled_knock_value(psk, kPort, kPeriod);
    Attempt knock = try_connect_from("127.0.0.1", kPort, value, kAnswerTimeout);
    ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;
    used.push_back(std::to_string(value));
  }
  auto deleted = nft("delete table inet brimvale");
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
  std::vector<std::string> held = testing::port_values("invalidated_seq", kPort);
  std::sort(held.begin(), held.end());
  std::sort(used.begin(), used.end());
  EXPECT_EQ(held, used);
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Knock accepted"); }),
            kKnocks);
  for (std::size_t i : {std::size_t{0}, kKnocks - 1}) {
    Attempt replay = try_connect_from("127.0.0.1", kPort, static_cast<std::uint32_t>(std::stoul(used[i])),
                                      kUnansweredAfter);
    EXPECT_EQ(outcome_name(replay.outcome), outcome_name(Outcome::kTimedOut)) << replay.detail;
  }
}

// Another program's rule logs to the daemon's group with the daemon's
// prefix: its records are no knocks, only counted once a minute.
TEST_F(KnockRecordsTest, ARecordOfAnotherProgramsRuleIsIgnoredAndCounted) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  auto forger = nft(fmt::format(
      "add table inet forger\n"
      "add chain inet forger out {{ type filter hook output priority 0; }}\n"
      "add rule inet forger out tcp dport 9 log prefix \"brimvale knock {}\" group 2701\n",
      kPort));
  ASSERT_TRUE(forger) << forger.error();
  constexpr std::size_t kForged = 30;
  auto sent = testing::send_random_syns("127.0.0.1", "127.0.0.1", 9, kForged);
  ASSERT_TRUE(sent) << sent.error();
  const std::string line = fmt::format(
      "Knock records ignored in the last minute (not a value the daemon published): {}", kForged);
  ASSERT_TRUE(daemon().wait_for_message("WARN", line, 90s));
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Knock accepted"); }),
            0u);
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Knock records ignored"); }),
            1u);
}

// Another program holds the group when the daemon starts: the daemon says
// so once, in status too, and takes the group once it is free.
TEST_F(KnockRecordsTest, AGroupHeldByAnotherProgramIsTakenOnceFree) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  auto opened = NflogReader::open(2701);
  ASSERT_TRUE(opened) << opened.error().display();
  std::optional<NflogReader> holder(std::move(*opened));
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  // Said before the first value was published.
  EXPECT_EQ(count_messages([](const std::string& m) {
              return m.starts_with("Knock records of nflog group 2701 unavailable: ");
            }),
            1u);
  const testing::ProgramResult text = status(false);
  EXPECT_NE(text.out.find("knock records: unavailable (nflog group 2701: "), std::string::npos)
      << text.out << text.err;
  EXPECT_NE(text.out.find("), retrying\n"), std::string::npos) << text.out;
  const testing::ProgramResult json = status(true);
  EXPECT_NE(json.out.find("\"knock_records_available\": false"), std::string::npos) << json.out;

  holder.reset();
  ASSERT_TRUE(wait_for_prefix("INFO", "Knock records of nflog group 2701 available after ", 90s));
  const std::uint32_t value = settled_knock_value(kFirstPsk, kPort, kPeriod);
  Attempt knock = try_connect_from("127.0.0.1", kPort, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;
  ASSERT_TRUE(daemon().wait_for_message(
      "INFO", fmt::format("Knock accepted on port {} from 127.0.0.1, key #1", kPort)));
  EXPECT_NE(status(true).out.find("\"knock_records_available\": true"), std::string::npos);
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Knock records of"); }),
            2u);
}

// A state file that others may write, or that is not root's, is refused
// with one line, and none of its values is held.
struct StateFileCase {
  std::string name;
  uid_t owner;
  std::string why;  // after "Refusing '{path}': "
};

class StateFileTest : public KnockRecordsTest,
                      public ::testing::WithParamInterface<StateFileCase> {};

TEST_P(StateFileTest, AStateFileOthersMayWriteIsRefused) {
  const StateFileCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  const std::string path = state_path().string();
  {
    std::ofstream out(path);
    out << fmt::format("brimvale-nftables used-values 1\n{} 4242 {}\n", kPort, now_secs() + 40);
  }
  ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_NO_FATAL_FAILURE(start_daemon(records_config(0)));
  const std::string refused =
      fmt::format("Used values not restored: Refusing '{}': {}", path, c.why);
  EXPECT_EQ(count_messages([&](const std::string& m) { return m == refused; }), 1u);
  EXPECT_EQ(count_messages([](const std::string& m) { return m.starts_with("Used values"); }), 1u);
  EXPECT_TRUE(testing::port_values("invalidated_seq", kPort).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Owners, StateFileTest,
    ::testing::Values(StateFileCase{"Nobody", 65534, "owned by uid 65534, not by root"},
                      StateFileCase{"Root", 0,
                                    "writable by its group or by others (mode 0666)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace knock_records_test
}  // namespace
}  // namespace brimvale::e2e

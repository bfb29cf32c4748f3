// The guess limit: every attempt from a source that is not part of a
// connection counts before the knock value is looked at; a source over the
// limit is refused while it stays over it, and, with a ban, for the ban's
// time. The sets are shared by every port, keyed "{port} . {source}" (an
// IPv6 source by its /64). All of it happens in the kernel alone.
//
//   private namespace, lo: 127.0.0.1, 127.0.0.2, 127.0.0.3, ::1, 2001:db8:b::2
//
//   attacker: raw socket --- SYNs forged in the victim's name ---> 127.0.0.1 / ::1 :2222
//   victim   (127.0.0.2 / 2001:db8:b::2) --- knock -------------->        "
//   other    (127.0.0.1 / ::1)           --- knock --------------> (never limited)

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "fixture.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/sockets.h"

namespace brimvale::e2e {
namespace {
namespace guess_limit_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 30;
constexpr std::uint64_t kTolerance = 10;
const std::string kVictimPsk = "e2e-guess-psk-for-the-victim";
const std::string kOtherPsk = "e2e-guess-psk-for-the-other-one";
constexpr std::string_view kVictimIPv6 = "2001:db8:b::2";

/// The daemon's configuration for kPort, with the victim's and the other's
/// PSKs and the guess limit's settings given.
std::string guess_config(std::uint64_t limit, std::uint64_t ban,
                         std::optional<std::string> exempt = std::nullopt) {
  testing::YamlPort port;
  port.psks({kVictimPsk, kOtherPsk})
      .period(kPeriod)
      .tolerance(kTolerance)
      .guess_limit(limit)
      .guess_ban(ban);
  if (exempt) port.guess_exempt({*exempt});
  return testing::YamlConfig().port(kPort, port).text();
}

class GuessLimitFixture : public DaemonTest {
 protected:
  /// The victim's IPv6 address on lo, an echo server on kPort and the
  /// daemon on yaml.
  void start(const std::string& yaml, Log log = Log::Debug) {
    auto added = testing::run_ip({"-6", "addr", "add", fmt::format("{}/128", kVictimIPv6), "dev",
                                  "lo", "nodad"});
    ASSERT_TRUE(added) << added.error();
    ASSERT_NO_FATAL_FAILURE(serve(kPort));
    ASSERT_NO_FATAL_FAILURE(start_daemon(yaml, log));
  }

  /// The elements of one of the table's sets, as listed.
  std::vector<std::string> elements(const std::string& set) {
    auto listing = nft(fmt::format("list set inet brimvale {}", set));
    EXPECT_TRUE(listing) << listing.error();
    return listing ? testing::set_elements(*listing) : std::vector<std::string>{};
  }

  bool holds(const std::string& set, const std::string& element) {
    const auto all = elements(set);
    return std::find(all.begin(), all.end(), element) != all.end();
  }

  /// Waits until the set holds the element (present) or does not.
  bool wait_for_element(const std::string& set, const std::string& element, bool present,
                        Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (holds(set, element) == present) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  /// A knock from source with psk's current value.
  Attempt knock_from(const std::string& source, const std::string& psk, Millis timeout) {
    return try_connect_from(source, kPort, settled_knock_value(psk, kPort, kPeriod), timeout);
  }

  /// Knocks from source, each attempt bounded as an unanswered one, until
  /// one connects or timeout passes; the last attempt.
  Attempt knock_until_connected(const std::string& source, const std::string& psk,
                                Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Attempt attempt = knock_from(source, psk, kUnansweredAfter);
      if (attempt.outcome != Outcome::kTimedOut || std::chrono::steady_clock::now() >= deadline) {
        return attempt;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// SYNs forged in a victim's name

enum class Expect {
  kServed,   // exempt: never limited, whatever comes in its name
  kLimited,  // refused while over the limit, served once the flood stops
  kBanned,   // banned over the limit, refused until the ban ends
};

struct ForgedCase {
  std::string name;
  std::string victim;       // the forged source, and the victim's own knocks
  std::string other;        // the address under attack, and another source
  std::string key;          // the victim's element in the guess sets
  Expect expect;
  std::size_t flood_rate;   // forged SYNs per second, 0: as fast as they go
};

constexpr std::uint64_t kLimit = 1;    // per second: a burst of 2
constexpr std::uint64_t kBanSeconds = 4;

std::string_view family_of(const ForgedCase& c) {
  return c.victim.find(':') == std::string::npos ? "4" : "6";
}

class ForgedSynsTest : public GuessLimitFixture, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedSynsTest, TheVictimKnocksAsTheLimitAllows) {
  const ForgedCase& c = GetParam();
  const std::string guess = fmt::format("guess{}", family_of(c));
  const std::string banned = fmt::format("banned{}", family_of(c));
  const bool exempt = c.expect == Expect::kServed;
  const std::uint64_t ban = c.expect == Expect::kBanned ? kBanSeconds : 0;
  ASSERT_NO_FATAL_FAILURE(start(
      guess_config(kLimit, ban, exempt ? std::optional<std::string>(c.victim) : std::nullopt)));

  auto flood = testing::SynFlood::start(c.victim, c.other, kPort, 0, c.flood_rate);
  ASSERT_TRUE(flood) << flood.error();
  // Well past the burst.
  ASSERT_TRUE((*flood)->wait_sent(c.flood_rate == 0 ? 2000 : 50, 30s)) << "the flood did not start";

  switch (c.expect) {
    case Expect::kServed: {
      // While the forged SYNs go on, the victim's knock opens.
      auto knocked = knock_from(c.victim, kVictimPsk, kAnswerTimeout);
      const std::size_t by_then = (*flood)->sent();
      EXPECT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
      EXPECT_TRUE((*flood)->wait_sent(by_then + 1000, 30s))
          << "the flood had ended before the knock";
      auto sent = (*flood)->stop();
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_FALSE(holds(guess, c.key)) << "an exempt source was counted";
      EXPECT_EQ(status_number("limited_attempts"), std::optional<std::uint64_t>(0));
      break;
    }
    case Expect::kLimited: {
      // Over the limit, the victim's knock is refused before its value is
      // looked at, so the value is not spent either; others pass.
      ASSERT_TRUE(wait_for_element(guess, c.key, true, 10s)) << "the victim is not counted";
      auto refused = knock_from(c.victim, kVictimPsk, kUnansweredAfter);
      EXPECT_EQ(outcome_name(refused.outcome), "timed out") << refused.detail;
      auto other = knock_from(c.other, kOtherPsk, kAnswerTimeout);
      EXPECT_EQ(outcome_name(other.outcome), "connected") << other.detail;
      auto sent = (*flood)->stop();
      ASSERT_TRUE(sent) << sent.error();
      EXPECT_GE(status_number("limited_attempts").value_or(0), 1u);
      EXPECT_TRUE(elements(banned).empty()) << "banned without a ban";
      // The source stays in the guess set for a minute, but the limit
      // refills at its rate: once the flood has stopped, a knock opens.
      auto after = knock_until_connected(c.victim, kVictimPsk, 20s);
      EXPECT_EQ(outcome_name(after.outcome), "connected") << after.detail;
      EXPECT_TRUE(holds(guess, c.key));
      break;
    }
    case Expect::kBanned: {
      ASSERT_TRUE(wait_for_element(banned, c.key, true, 10s)) << "the victim was not banned";
      auto sent = (*flood)->stop();
      ASSERT_TRUE(sent) << sent.error();
      // Banned: even the right value is refused, by the ban's own rule.
      const auto banned_before = status_number("banned_attempts");
      auto refused = knock_from(c.victim, kVictimPsk, kUnansweredAfter);
      EXPECT_EQ(outcome_name(refused.outcome), "timed out") << refused.detail;
      EXPECT_EQ(status_number("banned_attempts"), banned_before.value_or(0) + 1)
          << "the knock was not refused by the ban";
      auto other = knock_from(c.other, kOtherPsk, kAnswerTimeout);
      EXPECT_EQ(outcome_name(other.outcome), "connected") << other.detail;
      // After the ban, the victim's knock opens.
      ASSERT_TRUE(wait_for_element(banned, c.key, false, Millis(kBanSeconds * 1000) + 20s))
          << "the ban did not end";
      auto after = knock_from(c.victim, kVictimPsk, kAnswerTimeout);
      EXPECT_EQ(outcome_name(after.outcome), "connected") << after.detail;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Victims, ForgedSynsTest,
    ::testing::Values(
        ForgedCase{"ExemptIPv4", "127.0.0.2", "127.0.0.1", "2222 . 127.0.0.2", Expect::kServed, 0},
        ForgedCase{"ExemptIPv6", std::string(kVictimIPv6), "::1", "2222 . 2001:db8:b::",
                   Expect::kServed, 0},
        ForgedCase{"LimitedIPv4", "127.0.0.2", "127.0.0.1", "2222 . 127.0.0.2", Expect::kLimited,
                   500},
        ForgedCase{"LimitedIPv6", std::string(kVictimIPv6), "::1", "2222 . 2001:db8:b::",
                   Expect::kLimited, 500},
        ForgedCase{"BannedIPv4", "127.0.0.2", "127.0.0.1", "2222 . 127.0.0.2", Expect::kBanned,
                   500},
        ForgedCase{"BannedIPv6", std::string(kVictimIPv6), "::1", "2222 . 2001:db8:b::",
                   Expect::kBanned, 500}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A flood costs the daemon nothing

struct FamilyCase {
  std::string name;
  std::string guesser;
  std::string other;
  std::string banned_set;
  std::string banned_key;
};

class GuessLimitTest : public GuessLimitFixture, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(GuessLimitTest, AFloodOpensNothingAndCostsTheDaemonNothing) {
  const FamilyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(guess_config(10, 60)));

  const auto cpu_before = testing::process_cpu_ms(daemon().pid());
  const auto rss_before = testing::process_rss_kib(daemon().pid());
  auto sent = testing::send_random_syns(c.guesser, c.other, kPort, 100'000);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 100'000u);
  // Nothing got through: a SYN accepted by the rules leaves its value in
  // the used set.
  EXPECT_TRUE(testing::port_values("invalidated_seq", kPort).empty());
  EXPECT_TRUE(holds(c.banned_set, c.banned_key));
  const auto cpu_after = testing::process_cpu_ms(daemon().pid());
  const auto rss_after = testing::process_rss_kib(daemon().pid());
  RecordProperty("daemon_cpu_ms_during_flood", std::to_string(cpu_after - cpu_before));
  RecordProperty("daemon_rss_kib_before", std::to_string(rss_before));
  RecordProperty("daemon_rss_kib_after", std::to_string(rss_after));
  std::printf("flood of %zu SYNs: daemon CPU %ld ms, RSS %ld -> %ld KiB\n", *sent,
              cpu_after - cpu_before, rss_before, rss_after);
  // The daemon reads no packets: the flood is the kernel's alone.
  EXPECT_LT(cpu_after - cpu_before, 200);
  EXPECT_LE(rss_after, rss_before + 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Families, GuessLimitTest,
    ::testing::Values(FamilyCase{"IPv4", "127.0.0.2", "127.0.0.1", "banned4", "2222 . 127.0.0.2"},
                      FamilyCase{"IPv6", std::string(kVictimIPv6), "::1", "banned6",
                                 "2222 . 2001:db8:b::"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A full guess set

// AddressSanitizer maps shadow memory and keeps freed blocks in quarantine:
// a sanitizer build's daemon is large for reasons of its own (some 55 MB
// idle), and its resident set says nothing about the daemon's own needs.
#if defined(BRIMVALE_SANITIZED)
constexpr bool kDaemonMemoryMeasurable = false;
#else
constexpr bool kDaemonMemoryMeasurable = true;
#endif

using FullGuessSetTest = GuessLimitFixture;

TEST_F(FullGuessSetTest, AFreshSourceStillKnocksAndTheDaemonStaysSmall) {
  ASSERT_NO_FATAL_FAILURE(start(guess_config(10, 0), Log::Info));

  // 65536 sources in the guess set, as many as it holds. They are set
  // elements only: no packet goes to them.
  std::vector<std::string> sources;
  sources.reserve(65536);
  for (unsigned i = 0; i < 65536; ++i) {
    sources.push_back(fmt::format("{} . 10.0.{}.{} timeout 600s", kPort, i / 256, i % 256));
  }
  auto filled = testing::add_elements("guess4", sources, 4096);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_FALSE(nft(fmt::format("add element inet brimvale guess4 {{ {} . 10.1.0.0 }}", kPort)))
      << "the guess set took one more source than its size";

  // A source the set has no room for is not tracked, and its knock opens.
  auto knocked = knock_from("127.0.0.3", kVictimPsk, kAnswerTimeout);
  EXPECT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
  EXPECT_FALSE(holds("guess4", fmt::format("{} . 127.0.0.3", kPort)));

  // Its guesses, with those of every source the set cannot hold, share ten
  // times the port's limit of 10 a second, burst twenty times: what reaches
  // the value check is bounded by the time the burst took.
  const auto unknocked_before = status_number("unknocked_refused").value_or(0);
  const auto start = std::chrono::steady_clock::now();
  auto sent = testing::send_random_syns("127.0.0.3", "127.0.0.1", kPort, 3000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count() +
                       1;
  ASSERT_TRUE(sent) << sent.error();
  const auto reached = status_number("unknocked_refused").value_or(0) - unknocked_before;
  EXPECT_LE(reached, 200u + 100u * static_cast<std::uint64_t>(seconds));
  EXPECT_GT(status_number("limited_attempts").value_or(0), 0u);

  // The daemon reads the structure of its table, not the guess set's
  // elements: a repair goes on as ever, and its memory stays small.
  ASSERT_TRUE(nft("flush chain inet brimvale input"));
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port", 60s))
      << "the protection was not restored";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  // The peak, so that elements read and freed again would show as well.
  const long peak = testing::process_peak_rss_kib(daemon().pid());
  RecordProperty("daemon_peak_rss_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  if (kDaemonMemoryMeasurable) {
    EXPECT_LT(peak, 30 * 1024) << "the daemon's resident set grew with the guess set";
  }
}

// ---------------------------------------------------------------------------
// Lifting a ban through the running daemon

struct UnbanCase {
  std::string name;
  std::string source;     // the banned source's own address, which knocks
  std::string set;        // the ban set
  std::string element;    // its element there
  std::vector<std::string> args;  // unban's arguments
  std::string answer;     // what unban prints
  std::string logged;     // the start of the daemon's Info line
};

class UnbanTest : public GuessLimitFixture, public ::testing::WithParamInterface<UnbanCase> {};

TEST_P(UnbanTest, ABannedSourceKnocksAtOnceAfterUnban) {
  const UnbanCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(guess_config(10, 600)));
  // A ban as the kernel's own rule would add it, for ten minutes.
  ASSERT_TRUE(nft(fmt::format("add element inet brimvale {} {{ {} timeout 600s }}", c.set,
                              c.element)));
  auto refused = knock_from(c.source, kVictimPsk, kUnansweredAfter);
  EXPECT_EQ(outcome_name(refused.outcome), "timed out") << refused.detail;

  const auto listed = command({"status", "--banned"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::string source = c.element.substr(c.element.find(" . ") + 3);
  EXPECT_NE(listed.out.find(fmt::format("banned: port {}, {}, ", kPort, source)), std::string::npos)
      << listed.out;

  std::vector<std::string> args{"unban"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto unbanned = command(args);
  EXPECT_EQ(unbanned.status, 0) << unbanned.err;
  EXPECT_EQ(unbanned.out, c.answer);
  EXPECT_TRUE(wait_for_prefix("INFO", c.logged)) << "no log line naming who asked";
  EXPECT_FALSE(holds(c.set, c.element));

  auto knocked = knock_from(c.source, kVictimPsk, kAnswerTimeout);
  EXPECT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  // Nothing more to lift.
  const auto again = command(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(" is not banned on "), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnbanTest,
    ::testing::Values(
        UnbanCase{"IPv4OnOnePort", "127.0.0.2", "banned4", "2222 . 127.0.0.2",
                  {"127.0.0.2", "--port", "2222"},
                  "1 ban lifted for 127.0.0.2 on port 2222\n",
                  "Unban of 127.0.0.2 on port 2222 asked by uid 0, pid "},
        UnbanCase{"IPv6ByItsSlash64", std::string(kVictimIPv6), "banned6", "2222 . 2001:db8:b::",
                  {"2001:db8:b::77"},
                  "1 ban lifted for 2001:db8:b::/64 on every port\n",
                  "Unban of 2001:db8:b::/64 on every port asked by uid 0, pid "}),
    [](const ::testing::TestParamInfo<UnbanCase>& info) { return info.param.name; });

}  // namespace guess_limit_test
}  // namespace
}  // namespace brimvale::e2e

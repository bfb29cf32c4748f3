// The guess limit: a source that keeps sending wrong knocks is banned from
// the port for a while, in the kernel alone; others are not. The ban sets
// banned4 and banned6 are shared by every port.
//
//   private namespace, lo: 127.0.0.1, 127.0.0.2, ::1, fd00:b::2
//   guesser (127.0.0.2 / fd00:b::2) --- random SYNs ---> port 2222
//   other   (127.0.0.1 / ::1)       --- knock --------->  (not banned)

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "fixture.h"
#include "support/child_process.h"
#include "support/sockets.h"

namespace brimvale::e2e {
namespace {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 30;
constexpr std::uint64_t kTolerance = 10;
const std::string kGuesserPsk = "e2e-guess-psk-for-the-guesser";
const std::string kOtherPsk = "e2e-guess-psk-for-the-other-one";

struct FamilyCase {
  std::string name;
  std::string guesser;
  std::string other;
  std::string banned_set;
};

class GuessLimitTest : public DaemonTestWithParam<FamilyCase> {
 protected:
  void start(std::uint64_t ban_seconds) {
    auto added = testing::run_program(
        {"/usr/sbin/ip", "-6", "addr", "add", "fd00:b::2/128", "dev", "lo", "nodad"}, 5s);
    ASSERT_TRUE(added && added->status == 0) << "could not add an IPv6 address to lo";
    ASSERT_NO_FATAL_FAILURE(serve(kPort));
    ASSERT_NO_FATAL_FAILURE(start_daemon(fmt::format(R"(ports:
  {}:
    psk: ["{}", "{}"]
    period: {}
    tolerance: {}
    guess_limit: 10
    guess_ban: {}
)",
                                                     kPort, kGuesserPsk, kOtherPsk, kPeriod,
                                                     kTolerance, ban_seconds)));
  }

  /// The elements of one of the port's sets, as listed.
  std::vector<std::string> elements(const std::string& set) {
    auto listing = nft(fmt::format("list set inet brimvale {}", set));
    EXPECT_TRUE(listing) << listing.error();
    return listing ? testing::set_elements(*listing) : std::vector<std::string>{};
  }

  /// Waits until the set is empty (want_empty) or holds an element.
  bool wait_for_set(const std::string& set, bool want_empty, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (elements(set).empty() == want_empty) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  /// The current value of a PSK, as the daemon published it.
  std::uint32_t current(const std::string& psk) {
    return make_key(psk, kPort, kPeriod).value_at(now_secs());
  }
};

TEST_P(GuessLimitTest, AGuesserIsBannedForAWhileAndOthersAreNot) {
  const FamilyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(2));

  auto sent = testing::send_random_syns(c.guesser, c.other, kPort, 200);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_for_set(c.banned_set, false, 3s)) << "the guesser was not banned";

  // Banned: even the right value is refused before it is looked at, so it
  // is not spent either.
  auto refused = try_connect_from(c.guesser, kPort, current(kGuesserPsk), kUnansweredAfter);
  EXPECT_EQ(outcome_name(refused.outcome), "timed out") << refused.detail;
  // Another source at the same time is served as ever.
  auto other = try_connect_from(c.other, kPort, current(kOtherPsk), kAnswerTimeout);
  EXPECT_EQ(outcome_name(other.outcome), "connected") << other.detail;

  // After the ban, the guesser's knock opens.
  ASSERT_TRUE(wait_for_set(c.banned_set, true, 6s)) << "the ban did not end";
  auto after = try_connect_from(c.guesser, kPort, current(kGuesserPsk), kAnswerTimeout);
  EXPECT_EQ(outcome_name(after.outcome), "connected") << after.detail;
}

TEST_P(GuessLimitTest, AFloodOpensNothingAndCostsTheDaemonNothing) {
  const FamilyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(60));

  const auto cpu_before = testing::process_cpu_ms(daemon().pid());
  const auto rss_before = testing::process_rss_kib(daemon().pid());
  auto sent = testing::send_random_syns(c.guesser, c.other, kPort, 100'000);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 100'000u);
  // Nothing got through: a SYN accepted by the rules leaves its value in
  // the used set.
  EXPECT_TRUE(elements(fmt::format("invalidated_seq_{}", kPort)).empty());
  EXPECT_FALSE(elements(c.banned_set).empty());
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
    ::testing::Values(FamilyCase{"IPv4", "127.0.0.2", "127.0.0.1", "banned4"},
                      FamilyCase{"IPv6", "fd00:b::2", "::1", "banned6"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brimvale::e2e

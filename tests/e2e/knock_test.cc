// Knocking through the real daemon: which SYNs get through, once, and for
// how long.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace brimvale::e2e {
namespace {
namespace knock_test {

constexpr std::uint16_t kPort = 2222;

struct KnockCase {
  int family;
  bool reject;
};

std::string knock_case_name(const ::testing::TestParamInfo<KnockCase>& info) {
  return family_name(info.param.family) + (info.param.reject ? "Reject" : "Drop");
}

class KnockTest : public DaemonTestWithParam<KnockCase> {};

TEST_P(KnockTest, OneKnockOpensOneConnection) {
  const KnockCase& c = GetParam();
  const std::string psk = "e2e-knock-psk";
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  // A tolerance above the period keeps the value valid for several seconds,
  // so a slow machine does not turn the replay check into an expiry check.
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig()
          .port(kPort, testing::YamlPort().psk(psk).period(2).tolerance(4).reject(c.reject))
          .text()));
  Publication pub = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(period_of(make_key(psk, kPort, 2), pub.seq))
      << "published " << pub.seq << ", which the PSK does not give for this time";

  // The knock first, while its value is surely valid; the replay right after.
  auto knocked = try_connect(c.family, kPort, pub.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
  EXPECT_NO_FATAL_FAILURE(expect_attempt(c.family, kPort, pub.seq, refused_outcome(c.reject)))
      << "the same knock value opened a second connection";

  // The knocked connection carries data both ways, and keeps doing so.
  EXPECT_EQ(exchange(knocked.fd, "hello\n", kAnswerTimeout), "hello\n");
  EXPECT_EQ(exchange(knocked.fd, "still there\n", kAnswerTimeout), "still there\n");

  EXPECT_NO_FATAL_FAILURE(expect_attempt(c.family, kPort, std::nullopt, refused_outcome(c.reject)))
      << "an ordinary client got through";
  EXPECT_NO_FATAL_FAILURE(
      expect_attempt(c.family, kPort, other_seq({pub.seq}), refused_outcome(c.reject)))
      << "a wrong sequence number got through";
}

INSTANTIATE_TEST_SUITE_P(Families, KnockTest,
                         ::testing::Values(KnockCase{AF_INET, false}, KnockCase{AF_INET, true},
                                           KnockCase{AF_INET6, false}, KnockCase{AF_INET6, true}),
                         knock_case_name);

using KnockPskTest = DaemonTest;

TEST_F(KnockPskTest, EveryPskOfAPortOpensItOnce) {
  // Raw UTF-8 bytes, a trailing blank and digits that only quoting makes a
  // string: what the client hashes must be exactly what the file says.
  const std::vector<std::string> psks = {"first-e2e-psk", "zweiter Schl\xc3\xbcssel ", "12345"};
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(
      start_daemon(testing::YamlConfig()
                       .port(kPort, testing::YamlPort().psks(psks).period(2).tolerance(4))
                       .text()));

  // The first tick publishes one value per PSK, in the configured order.
  std::vector<std::uint32_t> values;
  std::optional<std::uint64_t> period;
  for (std::size_t i = 0; i < psks.size(); ++i) {
    SCOPED_TRACE("PSK #" + std::to_string(i));
    Publication pub = next_publication(kPort);
    ASSERT_FALSE(HasFailure());
    auto k = period_of(make_key(psks[i], kPort, 2), pub.seq);
    ASSERT_TRUE(k) << "value " << pub.seq << " is not this PSK's";
    if (period) {
      EXPECT_EQ(*k, *period) << "the values of one tick belong to different periods";
    }
    period = k;
    values.push_back(pub.seq);
  }

  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("PSK #" + std::to_string(i));
    int family = i % 2 == 0 ? AF_INET : AF_INET6;
    EXPECT_NO_FATAL_FAILURE(expect_attempt(family, kPort, values[i], Outcome::kConnected));
    EXPECT_NO_FATAL_FAILURE(expect_attempt(family, kPort, values[i], Outcome::kTimedOut));
  }
}

using KnockToleranceTest = DaemonTest;

TEST_F(KnockToleranceTest, PreviousPeriodValueOpensOnlyWithinTolerance) {
  constexpr std::uint64_t kPeriod = 3;
  constexpr std::uint64_t kTolerance = 2;
  const std::string psk_a = "e2e-tolerance-a";
  const std::string psk_b = "e2e-tolerance-b";
  const KnockKey key_a = make_key(psk_a, kPort, kPeriod);
  const KnockKey key_b = make_key(psk_b, kPort, kPeriod);
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig()
          .port(kPort,
                testing::YamlPort().psks({psk_a, psk_b}).period(kPeriod).tolerance(kTolerance))
          .text()));

  // Period k begins: its first tick publishes a_k and b_k. (Start-up
  // published the values valid then, which may lie in two periods.)
  Publication a_k = next_boundary_publication(kPort, kPeriod + kTolerance);
  Publication b_k = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  auto k = period_of(key_a, a_k.seq);
  ASSERT_TRUE(k);
  ASSERT_EQ(b_k.seq, key_b.value_at(*k * kPeriod));

  // Period k + 1 has begun: a_k is still honoured for kTolerance seconds.
  Publication a_next = next_publication(kPort);
  Publication b_next = next_publication(kPort, 2s);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a_next.seq, key_a.value_at((*k + 1) * kPeriod)) << "not the next period's value";
  ASSERT_EQ(b_next.seq, key_b.value_at((*k + 1) * kPeriod));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, a_k.seq, Outcome::kConnected))
      << "the previous period's value was refused within the tolerance";
  ASSERT_LT(now_secs(), (*k + 1) * kPeriod + kTolerance)
      << "the machine was too slow to check the tolerance window";

  // Period k + 2 begins after b_k expired (at (k + 1) * period + tolerance);
  // b_k was never used, so only its expiry can refuse it. a_{k+1} is in its
  // tolerance window again and still opens.
  Publication a_later = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a_later.seq, key_a.value_at((*k + 2) * kPeriod));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, b_k.seq, Outcome::kTimedOut))
      << "a value was honoured after its tolerance ended";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, a_next.seq, Outcome::kConnected));
}

}  // namespace knock_test
}  // namespace
}  // namespace brimvale::e2e

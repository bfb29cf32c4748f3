// The main loop's repair of the protection after another process changed
// the table, lost events or a failed publication: at once, with the used
// values put back, retried with back-off on the monotonic clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/environment.h"
#include "daemon/loop.h"
#include "daemon/used_values.h"
#include "support/test_support.h"
#include "support/loop_fixture.h"

namespace brimvale {
namespace {

using namespace testing;  // the loop's fixture and fakes
using Op = FakeFirewall::Op;

TEST_F(LoopTest, AChangeByAnotherProcessIsRepairedAtOnce) {
  DaemonState state = start();
  loop_.change_at_wait(1);
  loop_.exit_once_applied(firewall_);

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{"Ruleset changed by another process (nft, pid 4242), restoring protection",
                   "Protection restored for 2 ports", "Received exit signal",
                   kExitLine}));
  ASSERT_EQ(firewall_.applied().size(), 1u);
  EXPECT_EQ(firewall_.applied()[0].ports.size(), 2u);
  EXPECT_TRUE(firewall_.applied()[0].retired.empty());
  // The repair came within the same second, and the wait went on after it.
  EXPECT_EQ(loop_.main_events(),
            (Lines{"wait 750", "notify STATUS=Restoring protection",
                   "notify STATUS=Protecting 2 ports", "wait 750", "notify STOPPING=1"}));
}

TEST_F(LoopTest, AChangeThatLeftTheProtectionWholeIsSaidOnceAndNotLooped) {
  DaemonState state = start();
  firewall_.set_differs(false);
  loop_.change_at_wait(1);
  // Two more waits: a repair that looped would have come again.
  loop_.exit_at_wait(3);

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{"Ruleset changed by another process (nft, pid 4242), restoring protection",
                   "Received exit signal", kExitLine}));
  EXPECT_EQ(repairs(), 1);
  EXPECT_TRUE(firewall_.applied().empty());
}

TEST_F(LoopTest, UsedValuesAnotherProcessDeletedArePutBackWithTheTimeTheyHadLeft) {
  DaemonState state = start();
  RulesetNews news;
  news.changes.push_back({4242, "nft"});
  // Held to the whole second after the kernel's time: the safe side.
  news.deleted_used.push_back({.port = 22, .value = 4000000000u, .remaining_ms = 44'200});
  news.deleted_used.push_back({.port = 443, .value = 7, .remaining_ms = 10'000});
  // A port the daemon does not protect: not its business.
  news.deleted_used.push_back({.port = 8080, .value = 9, .remaining_ms = 10'000});
  loop_.news_at_wait(1, news);
  loop_.exit_once_applied(firewall_);

  EXPECT_EQ(run(state), 0);

  ASSERT_EQ(firewall_.applied().size(), 1u);
  const Lines used = used_values_of(firewall_.applied()[0]);
  // The loop's clock reads 149.25 s: 193.45 s rounds up to 194, and the
  // repair counts from second 149.
  EXPECT_EQ(used, (Lines{"22 4000000000 45", "443 7 11"}));
  // The copies stay for later repairs, with their absolute expiry.
  EXPECT_EQ(state.ports.at(22).used.at(4000000000u), 194u);
}

TEST_F(LoopTest, AfterLostEventsTheRepairPutsBackEveryUsedValueTheDaemonKnows) {
  DaemonState state = start();
  // Copies from the knock records, and from an earlier deletion event.
  remember_used(state, 22, 1234, loop_.now() + 30);
  remember_used(state, 443, 5678, loop_.now() + 50);
  loop_.lost_events_at_wait(1);
  loop_.exit_once_applied(firewall_);
  EXPECT_EQ(run(state), 0);
  ASSERT_EQ(firewall_.applied().size(), 1u);
  const Lines used = used_values_of(firewall_.applied()[0]);
  EXPECT_EQ(used, (Lines{"22 1234 30", "443 5678 50"}));
}

TEST(DeletedUsesTest, OnlyTheInvalidatedSetsValuesWithTimeLeftCount) {
  RulesetTransaction t;
  const auto left = [](std::uint32_t value, std::optional<std::uint64_t> ms) {
    return SequenceElement{.value = value, .port = std::nullopt, .expires_ms = ms};
  };
  const auto keyed = [](std::uint32_t value, std::uint16_t port, std::optional<std::uint64_t> ms) {
    return SequenceElement{.value = value, .port = port, .expires_ms = ms};
  };
  // The shared used set keys each value with its port; the per-port sets
  // of the earlier layout are named after theirs.
  t.deleted = {
      {"invalidated_seq",
       {keyed(11, 22, 4000), keyed(12, 443, 0), keyed(13, 0, 4000), left(14, 4000)}},
      {"valid_seq", {keyed(15, 22, 5000)}},
      {"invalidated_seq_22", {left(1, 5000), left(2, 0), left(3, std::nullopt)}},
      {"invalidated_seq_65535", {left(4, 1)}},
      {"valid_seq_22", {left(5, 5000)}},
      {"invalidated_seq_022", {left(6, 5000)}},
      {"invalidated_seq_0", {left(7, 5000)}},
      {"invalidated_seq_65536", {left(8, 5000)}},
      {"invalidated_seq_22x", {left(9, 5000)}},
  };
  EXPECT_EQ(deleted_uses(t),
            (std::vector<DeletedUse>{{22, 11, 4000}, {22, 1, 5000}, {65535, 4, 1}}));
}

TEST_F(LoopTest, LostEventsAreRepairedLikeAChange) {
  DaemonState state = start();
  loop_.lost_events_at_wait(1);
  loop_.exit_once_applied(firewall_);
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(), (Lines{"Ruleset events lost, restoring protection",
                                    "Protection restored for 2 ports", "Received exit signal",
                                    kExitLine}));
}

TEST_F(LoopTest, AFailingRepairIsRetriedWithBackOffAndSaidOnce) {
  DaemonState state = start();
  firewall_.fail(Op::Repair, Error::nftables("Error: Operation not permitted"), 3);
  loop_.change_at_wait(1, {7, "iptables-nft"});
  loop_.max_waits = 30;
  // Stop once the repair went through.
  loop_.exit_once_applied(firewall_);
  const unsigned __int128 started = loop_.environment(flags_).epoch_millis();

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(repairs(), 4);  // three failures, then success
  EXPECT_EQ(log_.messages(log::Level::Error),
            Lines{"Failed to restore protection: nftables error: Error: Operation not permitted"});
  const Lines all = log_.messages();
  EXPECT_NE(std::find(all.begin(), all.end(), "Protection restored for 2 ports"), all.end());
  // Tries at once, then after 1, 2 and 4 seconds.
  const auto took =
      static_cast<std::uint64_t>(loop_.environment(flags_).epoch_millis() - started);
  EXPECT_GE(took, 7000u);
  EXPECT_LT(took, 9000u);
}

TEST_F(LoopTest, AStepOfTheRealTimeClockDoesNotPostponeARepair) {
  DaemonState state = start();
  firewall_.fail(Op::Repair, Error::nftables("Error: Operation not permitted"), 1);
  loop_.max_waits = 30;
  loop_.change_at_wait(1, {7, "iptables-nft"});
  // Right after the failed try the clock is set back an hour; the retry is
  // due a second later all the same.
  loop_.at_wait(2, [&] { loop_.step_wall_clock(-3'600'000); });
  loop_.exit_once_applied(firewall_);
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(repairs(), 2);
  EXPECT_LT(loop_.main_events().size(), 12u) << fmt::format("{}", fmt::join(loop_.events, " | "));
}

TEST_F(LoopTest, AFailedPublicationStartsARepair) {
  DaemonState state = start();
  firewall_.fail(Op::Publish, Error::nftables("Error: No such file or directory"), 2);
  loop_.exit_once_applied(firewall_);
  testing::FdCapture err(2);
  EXPECT_EQ(run(state), 0);
  (void)err.finish();
  EXPECT_EQ(log_.messages(), (Lines{"Protection restored for 2 ports", "Received exit signal",
                                    kExitLine}));
}

}  // namespace
}  // namespace brimvale

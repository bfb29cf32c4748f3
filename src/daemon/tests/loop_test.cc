// The main loop on made-up time and a fake firewall: the tick of every
// second, the exit and its clean-up, a failing wait, and the side channels'
// place among the work that keeps the protection.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/loop.h"
#include "support/loop_fixture.h"

namespace brimvale {
namespace {

using namespace testing;  // the loop's fixture and fakes
using Op = FakeFirewall::Op;

TEST_F(LoopTest, TicksEverySecondAndExitCleansUpWithStatusZero) {
  DaemonState state = start();
  loop_.exit_at_wait(2);

  EXPECT_EQ(run(state), 0);

  // Start-up published at 149; 150 begins a period of 22 (30 s) but not of
  // 443 (60 s, its window did not change).
  EXPECT_EQ(published(), Lines{"22 40"});
  EXPECT_EQ(loop_.main_events(), (Lines{"wait 750", "wait 1000", "notify STOPPING=1"}));
  EXPECT_EQ(firewall_.tables_deleted(), 1);
  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal", kExitLine}));
}

TEST_F(LoopTest, ASignalEndsTheWaitAtOnce) {
  DaemonState state = start();
  loop_.exit_at_wait(1, Wake::Early);
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(loop_.main_events(), (Lines{"wait 750", "notify STOPPING=1"}));
  EXPECT_EQ(loop_.now(), 149u);
}

TEST_F(LoopTest, FailedCleanupOnExitEndsWithStatusOne) {
  DaemonState state = start();
  firewall_.fail(Op::DeleteTable, Error::nftables("boom"));
  flags_.exit_requested = true;

  EXPECT_EQ(run(state), 1);

  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal",
                                    R"(Unable to clean up nftables: Nftables { msg: "boom" })"}));
}

TEST_F(LoopTest, ExitWinsOverReloadRequestedInTheSameWait) {
  DaemonState state = start();
  flags_.exit_requested = true;
  flags_.reload_requested = true;

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal", kExitLine}));
  EXPECT_TRUE(flags_.reload_requested);
}

TEST_F(LoopTest, AFailingWaitEndsTheLoopThroughTheCleanUp) {
  DaemonState state = start();
  loop_.fail_wait_at = 2;
  EXPECT_EQ(run(state), 1);
  EXPECT_EQ(firewall_.tables_deleted(), 1);
  EXPECT_EQ(log_.messages(), Lines{"Fatal error, cleaning up and exiting"});
  EXPECT_EQ(loop_.main_events().back(), "notify STOPPING=1");
}

TEST_F(LoopTest, AnExitARepairAndTheTickGoBeforeASideChannelThatAlwaysHasWork) {
  DaemonState state = start();
  // A flood of requests, each serve taking 400 ms of the loop's time.
  struct Flooded final : SideChannel {
    explicit Flooded(testing::FakeLoop& loop) : loop_(loop) {}
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override {
      loop_.events.push_back(fmt::format("serve {}", loop_.now()));
      loop_.advance_ms(400);
    }
    bool has_work() const override { return true; }
    testing::FakeLoop& loop_;
  } channel(loop_);
  // Well into the flood: a change by another process, later an exit.
  loop_.change_at_wait(4);
  loop_.exit_at_wait(12);
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines& events = loop_.events;
  const std::string all = fmt::format("{}", fmt::join(events, " | "));
  // The channel never waits for the wait's full time.
  for (const std::string& e : events) {
    if (e.starts_with("wait ")) {
      EXPECT_EQ(e, "wait 0") << all;
    }
  }
  // The tick of each second runs before any serve in that second.
  std::set<std::string> ticked;
  for (const std::string& e : events) {
    if (e.starts_with("tick ")) ticked.insert(e.substr(5));
    if (e.starts_with("serve ")) {
      EXPECT_TRUE(ticked.contains(e.substr(6))) << e << ": " << all;
    }
  }
  // The wait that brought the change is followed by the repair, and the
  // one that let the exit in by the exit, with no serve between.
  const Lines main = loop_.main_events();
  std::vector<std::size_t> waits;
  for (std::size_t i = 0; i < main.size(); ++i) {
    if (main[i].starts_with("wait ")) waits.push_back(i);
  }
  ASSERT_GE(waits.size(), 12u) << all;
  EXPECT_EQ(main[waits[3] + 1], "notify STATUS=Restoring protection") << all;
  EXPECT_EQ(main[waits[11] + 1], "notify STOPPING=1") << all;
  EXPECT_EQ(repairs(), 1);
}

// The kernel's records of used values are read after every wait, before a
// repair looks at the daemon's copies, even when the change came first.
TEST_F(LoopTest, ARecordsChannelIsServedBetweenTheWaitAndTheRepairItBrought) {
  DaemonState state = start();
  struct Records final : SideChannel {
    explicit Records(testing::FakeLoop& loop) : loop_(loop) {}
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override { loop_.events.push_back("records"); }
    bool feeds_protection() const override { return true; }
    testing::FakeLoop& loop_;
  } channel(loop_);
  loop_.change_at_wait(1);
  loop_.exit_once_applied(firewall_);
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines& events = loop_.events;
  const std::string all = fmt::format("{}", fmt::join(events, " | "));
  const auto wait = std::find(events.begin(), events.end(), "wait 750");
  const auto repair = std::find(events.begin(), events.end(), "notify STATUS=Restoring protection");
  const auto records = std::find(events.begin(), events.end(), "records");
  ASSERT_NE(repair, events.end()) << all;
  EXPECT_TRUE(wait < records && records < repair) << all;
  // Served after each wait, the one that let the exit in too.
  EXPECT_EQ(std::count(events.begin(), events.end(), "records"), 2) << all;
}

}  // namespace
}  // namespace brimvale

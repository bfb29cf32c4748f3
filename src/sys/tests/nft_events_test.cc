// The nftables event stream against the real kernel. Each test runs in a
// forked child inside a network namespace of its own, where it changes the
// ruleset through libnftables and reads back what the stream reports:
//
//   child (private netns) ── nft commands ──▶ kernel ── events ──▶ NftEventStream
#include "sys/nft_events.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "firewall/nft_context.h"
#include "sys/netlink_sockets.h"
#include "support/netns.h"
#include "support/nft.h"

namespace brimvale {
namespace {

using testing::run_in_private_netns;

class NftEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
  }
};

// Waits at most limit for count transactions; fewer means the test fails.
std::expected<RulesetEvents, std::string> wait_for(
    NftEventStream& stream, std::size_t count,
    std::chrono::milliseconds limit = std::chrono::seconds(1)) {
  RulesetEvents all;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (all.transactions.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stream.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0) return std::unexpected("poll failed");
    auto events = stream.read_pending();
    if (!events) return std::unexpected(events.error().display());
    all.overflowed = all.overflowed || events->overflowed;
    for (auto& t : events->transactions) all.transactions.push_back(std::move(t));
  }
  return all;
}

std::string own_comm() {
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  return comm;
}

TEST_F(NftEventsTest, EachTransactionIsReportedWithItsProcessAndWhetherItTouchedTheTable) {
  struct Case {
    const char* command;
    bool touches_table;
  };
  // In order: each builds on the ruleset the ones before it left.
  const Case cases[] = {
      {"add table inet brimvale", true},
      {"add table inet other", false},
      {"add table ip brimvale", false},  // same name, another family
      {"add chain inet brimvale input { type filter hook input priority 0; }", true},
      {"add set inet brimvale valid_seq_22 { typeof tcp sequence; timeout 10s; }", true},
      {"add element inet brimvale valid_seq_22 { 1234 }", true},
      {"add set inet other s { typeof tcp sequence; }", false},
      {"add element inet other s { 5 }", false},
      {"add table inet other\nadd rule inet brimvale input tcp dport 22 drop", true},
      {"delete table ip brimvale", false},
      {"flush ruleset", true},
      {"add table inet other", false},
      {"flush ruleset", false},  // our table is gone already
  };
  const std::string outcome = run_in_private_netns([&]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    if (!stream) return "open: " + stream.error().display();
    const std::string comm = own_comm();
    std::string report;
    std::uint32_t last_generation = 0;
    for (const Case& c : cases) {
      if (std::string err = testing::nft_step(c.command); !err.empty()) return err;
      auto events = wait_for(*stream, 1);
      if (!events) return events.error();
      if (events->transactions.size() != 1 || events->overflowed) {
        report += std::string(c.command) + ": " + std::to_string(events->transactions.size()) +
                  " transactions\n";
        continue;
      }
      const RulesetTransaction& t = events->transactions.front();
      if (t.touches_table != c.touches_table) {
        report += std::string(c.command) + ": touches_table " + (t.touches_table ? "true" : "false") + "\n";
      }
      if (t.pid != static_cast<std::uint32_t>(getpid()) || t.process_name != comm) {
        report += std::string(c.command) + ": by " + t.process_name + " pid " +
                  std::to_string(t.pid) + "\n";
      }
      if (t.generation <= last_generation) report += std::string(c.command) + ": generation\n";
      last_generation = t.generation;
    }
    return report.empty() ? "ok" : report;
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(NftEventsTest, EachTransactionNamesTheNetlinkPortOfItsCommitter) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    if (!stream) return "open: " + stream.error().display();
    auto context = nft::NftContext::create();
    if (!context) return context.error().display();
    if (!(*context)->run_command("add table inet brimvale")) return "add table failed";
    const std::vector<std::uint32_t> ours = own_netlink_port_ids(NETLINK_NETFILTER);
    auto mine = wait_for(*stream, 1);
    if (!mine || mine->transactions.size() != 1) return "no event of our own commit";
    const std::uint32_t port = mine->transactions.front().port_id;
    if (std::find(ours.begin(), ours.end(), port) == ours.end()) {
      return "our commit came with port " + std::to_string(port) + ", not one of ours";
    }
    // Another process, even under our name and pid namespace, has a port
    // of its own.
    const pid_t child = fork();
    if (child == 0) _exit(testing::nft_step("add table inet brimvale\nadd chain inet brimvale c").empty() ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return "child failed";
    auto theirs = wait_for(*stream, 1);
    if (!theirs || theirs->transactions.size() != 1) return "no event of the child's commit";
    const std::uint32_t other = theirs->transactions.front().port_id;
    if (other == 0 || std::find(ours.begin(), ours.end(), other) != ours.end()) {
      return "the child's commit came with port " + std::to_string(other);
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

// The daemon's commits come from one socket for its whole life: renewing
// the context lets go of the listings' socket only, whose id another process
// may take (it never commits).
TEST_F(NftEventsTest, CommandsKeepTheirPortWhenTheContextIsRenewed) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    if (!stream) return "open: " + stream.error().display();
    auto context = nft::NftContext::create();
    if (!context) return context.error().display();
    std::vector<std::uint32_t> ports;
    for (const char* command : {"add table inet brimvale", "add chain inet brimvale a",
                                "add chain inet brimvale b"}) {
      if (!(*context)->run_json_listing("list ruleset")) return "listing failed";
      if (!(*context)->run_command(command)) return std::string(command) + " failed";
      auto events = wait_for(*stream, 1);
      if (!events || events->transactions.size() != 1) return "no event of our commit";
      ports.push_back(events->transactions.front().port_id);
      (*context)->renew();
    }
    if (ports[0] == 0 || ports[1] != ports[0] || ports[2] != ports[0]) {
      return fmt::format("commits came from ports {}", fmt::join(ports, ", "));
    }
    const std::vector<std::uint32_t> open = own_netlink_port_ids(NETLINK_NETFILTER);
    if (std::find(open.begin(), open.end(), ports[0]) == open.end()) {
      return "the commands' socket was closed";
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST(NetlinkPortIdsTest, ReadsTheRowsOfOurSocketsOfOneProtocol) {
  const std::string table =
      "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n"
      "0000000008a0f995 0   0          00000000 0        0        0     2        0        4\n"
      "0000000019e48701 12  3512       00000000 0        0        0     2        0        158\n"
      "00000000aa48701 12  4000       00000000 0        0        0     2        0        159\n"
      "00000000bb48701 12  4294967295 00000000 0        0        0     2        0        160\n"
      "garbage\n";
  EXPECT_EQ(netlink_port_ids(table, 12, {158, 160, 4}),
            (std::vector<std::uint32_t>{3512, 4294967295u}));
  EXPECT_TRUE(netlink_port_ids(table, 12, {}).empty());
  EXPECT_EQ(netlink_port_ids(table, 0, {4}), std::vector<std::uint32_t>{0});
}

TEST_F(NftEventsTest, NothingPendingGivesAnEmptyResultAtOnce) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    if (!stream) return "open: " + stream.error().display();
    // A change the stream cannot have seen: it happened before the
    // subscription of a second stream.
    if (std::string err = testing::nft_step("add table inet brimvale"); !err.empty()) return err;
    auto second = NftEventStream::open("brimvale");
    if (!second) return "open: " + second.error().display();
    const auto start = std::chrono::steady_clock::now();
    auto events = second->read_pending();
    auto again = second->read_pending();
    const auto took = std::chrono::steady_clock::now() - start;
    if (!events || !again) return "read failed";
    if (!events->transactions.empty() || events->overflowed || !again->transactions.empty()) {
      return "something was reported";
    }
    // A read that waited for an event would have waited for ever; anything
    // shorter is the machine being busy.
    if (took > std::chrono::seconds(10)) return "read_pending blocked";
    // The first stream still has its one transaction, and only that.
    auto first = stream->read_pending();
    if (!first || first->transactions.size() != 1) return "the first stream lost its event";
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(NftEventsTest, LostEventsAreFlaggedAndTheStreamKeepsWorking) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    if (!stream) return "open: " + stream.error().display();
    // The smallest queue the kernel allows fills after a few messages.
    const int tiny = 0;
    if (setsockopt(stream->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &tiny, sizeof tiny) != 0) {
      return "shrinking the queue failed";
    }
    for (int i = 0; i < 50; ++i) {
      if (std::string err = testing::nft_step("add table inet t" + std::to_string(i)); !err.empty()) {
        return err;
      }
    }
    auto lost = stream->read_pending();
    if (!lost) return "read: " + lost.error().display();
    if (!lost->overflowed) return "no overflow reported";
    if (lost->transactions.size() >= 50) return "nothing was lost";

    if (std::string err = testing::nft_step("add table inet brimvale"); !err.empty()) return err;
    auto events = wait_for(*stream, 1);
    if (!events) return events.error();
    if (events->overflowed || events->transactions.size() != 1 ||
        !events->transactions.front().touches_table) {
      return "the stream did not recover";
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

// A start-up or a repair of the daemon's at thousands of ports sends far
// more than any queue it could keep: left out in the kernel, its commits
// leave no overflow behind, and a change by someone else right after one is
// seen whole.
TEST_F(NftEventsTest, CommitsLeftOutTakeNoRoomAndOthersAreStillSeen) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto stream = NftEventStream::open("brimvale");
    auto unfiltered = NftEventStream::open("brimvale");
    if (!stream || !unfiltered) return "open failed";
    auto context = nft::NftContext::create();
    if (!context) return context.error().display();
    if (!(*context)->run_command("add table inet brimvale")) return "add table failed";
    auto first = wait_for(*stream, 1, std::chrono::seconds(30));
    if (!first || first->transactions.size() != 1) return "no event of our first commit";
    const std::uint32_t ours = first->transactions.front().port_id;
    if (auto left_out = stream->leave_out_commits_of(ours); !left_out) {
      return left_out.error().display();
    }
    if (!unfiltered->read_pending()) return "read failed";
    // Both queues far smaller than the commit below (the kernel doubles it).
    const int small = 128 * 1024;
    for (const NftEventStream* s : {&*stream, &*unfiltered}) {
      if (setsockopt(s->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small) != 0) {
        return "shrinking the queue failed";
      }
    }
    std::string large;
    for (int port = 1; port <= 3000; ++port) {
      large += fmt::format(
          "add chain inet brimvale port_{0}\nadd rule inet brimvale port_{0} tcp dport {0} accept\n",
          port);
    }
    if (!(*context)->run_command(large)) return "the large commit failed";
    // The kernel has sent (or dropped) every notification of a commit by
    // the time the commit returns.
    auto unfiltered_read = unfiltered->read_pending();
    if (!unfiltered_read) return "read: " + unfiltered_read.error().display();
    if (!unfiltered_read->overflowed) return "the large commit fitted the queue: it tests nothing";

    if (std::string err = testing::nft_step("add chain inet brimvale foreign"); !err.empty()) {
      return err;
    }
    auto events = wait_for(*stream, 1, std::chrono::seconds(30));
    if (!events) return events.error();
    if (events->overflowed) return "events were lost";
    if (events->transactions.size() != 1) {
      return fmt::format("{} transactions reported", events->transactions.size());
    }
    const RulesetTransaction& theirs = events->transactions.front();
    if (theirs.port_id == ours || !theirs.touches_table) return "not the other's change";
    return "ok";
  }, 120);
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace brimvale

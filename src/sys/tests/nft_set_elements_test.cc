// The elements of the sets of sequence numbers against the real kernel: as
// the event stream reports their deletion, and as a dump reads them. Each
// test runs in a forked child inside a network namespace of its own.
#include "sys/nft_set_elements.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "firewall/nft_context.h"
#include "support/netns.h"
#include "support/nft.h"
#include "sys/nft_events.h"

namespace brimvale {
namespace {

using testing::run_in_private_netns;

// Every test below is skipped, not failed, when not run as root; SetUp runs before each test body.
class NftSetElementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
  }
};

// The one transaction that command commits, as the stream reports it.
std::expected<RulesetTransaction, std::string> commit(NftEventStream& stream,
                                                      std::string_view command) {
  // The command runs first and the stream is read after it, so only that command's commit is
  // awaited; nft_step returns an empty string on success and the error text otherwise.
  if (std::string err = testing::nft_step(command); !err.empty()) return std::unexpected(err);
  // Twenty seconds bounds the wait, so a commit the stream never reports ends in an error and does
  // not hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stream.fd(), POLLIN, 0};
    // The poll result is ignored: after a 100 ms timeout read_pending still runs, and an empty
    // batch just loops again.
    poll(&p, 1, 100);
    auto events = stream.read_pending();
    if (!events) return std::unexpected(events.error().display());
    // An overflow means messages were lost, so no transaction read from this batch can be trusted
    // to be whole.
    if (events->overflowed) return std::unexpected("events lost");
    // Each caller expects exactly one commit per command; a second transaction in the same batch
    // is reported as a failure and not merged.
    if (events->transactions.size() > 1) return std::unexpected("more than one transaction");
    if (events->transactions.size() == 1) return events->transactions.front();
  }
  return std::unexpected(fmt::format("{}: no transaction reported", command));
}

// Flattens the deletions into "set value state;" entries in the order they were reported: "never"
// when no expiry is given, "expired" at 0 ms, "left" otherwise. For example, element 1 of
// invalidated_seq_22 with 58,000 ms to go gives "invalidated_seq_22 1 left;". Callers compare it
// only where at most one element is expected, so the kernel's order does not matter.
std::string describe(const std::vector<DeletedElements>& deleted) {
  std::string out;
  for (const DeletedElements& d : deleted) {
    for (const SequenceElement& e : d.elements) {
      out += fmt::format("{} {} {};", d.set, e.value,
                         !e.expires_ms ? "never" : *e.expires_ms == 0 ? "expired" : "left");
    }
  }
  return out;
}

// Two tables: brimvale has a watched set and an unwatched valid_seq_22, and "other" has a set of
// the same name, which shows whether events are filtered by table. The one-hour gc-interval keeps
// an expired element in the set long enough for a flush to report it.
constexpr const char* kSets =
    "add table inet brimvale\n"
    "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 60s; "
    "gc-interval 1h; }\n"
    "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 60s; }\n"
    "add table inet other\n"
    "add set inet other invalidated_seq_22 { typeof tcp sequence; timeout 60s; }";

TEST_F(NftSetElementsTest, TheDeletedElementsOfTheWatchedSetsComeWithTheirTimeLeft) {
  // The child returns "ok" on success; otherwise it returns the collected report or the first
  // error that stops it.
  const std::string outcome = run_in_private_netns([]() -> std::string {
    if (std::string err = testing::nft_step(kSets); !err.empty()) return err;
    // 4000000000 has its top bit set: a key read in the wrong byte order
    // shows it at once.
    if (std::string err = testing::nft_step(
            "add element inet brimvale invalidated_seq_22 { 1, 4000000000, 7 timeout 1s }\n"
            "add element inet brimvale valid_seq_22 { 5 }\n"
            "add element inet other invalidated_seq_22 { 9 }");
        !err.empty()) {
      return err;
    }
    // The stream is opened after the elements are added, so those additions are not among the
    // events read later; the second argument selects the watched sets by prefix.
    auto stream = NftEventStream::open("brimvale", "invalidated_seq_");
    if (!stream) return "open: " + stream.error().display();
    std::string report;
    // Failures are appended to the report rather than returned, so every later step still runs.
    // Every command passed here must still mark the table as touched, even when no element is
    // expected.
    const auto expect = [&](std::string_view command, std::string_view wanted) {
      auto t = commit(*stream, command);
      if (!t) {
        report += t.error() + "\n";
        return;
      }
      if (!t->touches_table) report += fmt::format("{}: the table not touched\n", command);
      if (describe(t->deleted) != wanted) {
        report += fmt::format("{}: {} instead of {}\n", command, describe(t->deleted), wanted);
      }
    };
    // Element 1 takes the set's 60 s timeout, so it has time left when deleted.
    expect("delete element inet brimvale invalidated_seq_22 { 1 }",
           "invalidated_seq_22 1 left;");
    // 7's second is over: the kernel still holds it, and says its time is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    {
      // The flush deletes 4000000000, which has about 58.7 s left after the 1.3 s sleep and falls
      // in the (50,000, 60,000] ms window for "left". It also deletes 7, which is past its 1 s
      // timeout. Any other value is printed in milliseconds so a wrong reading shows.
      auto t = commit(*stream, "flush set inet brimvale invalidated_seq_22");
      if (!t) return t.error();
      std::vector<std::string> got;
      for (const DeletedElements& d : t->deleted) {
        for (const SequenceElement& e : d.elements) {
          got.push_back(fmt::format("{} {}", e.value,
                                    !e.expires_ms ? "never"
                                    : *e.expires_ms == 0 ? "expired"
                                    : *e.expires_ms > 50'000 && *e.expires_ms <= 60'000
                                        ? "left"
                                        : fmt::format("{} ms", *e.expires_ms)));
        }
      }
      // The kernel's order is not fixed, so the list is sorted as strings; "4000000000 left" comes
      // before "7 expired" because '4' sorts before '7'.
      std::sort(got.begin(), got.end());
      if (got != std::vector<std::string>{"4000000000 left", "7 expired"}) {
        report += "flush: " + fmt::format("{}", fmt::join(got, ", ")) + "\n";
      }
    }
    // Sets not watched, another table's, and a set deleted whole: nothing.
    expect("flush set inet brimvale valid_seq_22", "");
    // Adding an element is no deletion, so nothing is named even though the set is watched.
    expect("add element inet brimvale invalidated_seq_22 { 3 }", "");
    // Another table's commit must neither name elements nor count as touching brimvale's table.
    if (auto t = commit(*stream, "flush set inet other invalidated_seq_22"); !t) {
      report += t.error() + "\n";
    } else if (!t->deleted.empty() || t->touches_table) {
      report += "another table's set was reported\n";
    }
    // Deleting the whole set reports no element deletions, though expect still requires the table
    // to be touched.
    expect("delete set inet brimvale invalidated_seq_22", "");
    // The set is recreated under the watched name and given an element; additions are never
    // reported as deletions.
    expect(
        "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; timeout 60s; }\n"
        "add element inet brimvale invalidated_seq_22 { 11 }",
        "");
    // A deleted table names no elements either.
    expect("flush ruleset", "");
    return report.empty() ? "ok" : report;
  });
  EXPECT_EQ(outcome, "ok");
}

// The sets every port shares key each value with its port: the value in
// the first four bytes, the port in the first two of the next four, both in
// network order. 4000000000 and 65535 have their top bits set: a field read
// in the wrong byte order, or from the wrong place, shows at once.
TEST_F(NftSetElementsTest, AKeyOfValueAndPortGivesBoth) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    if (std::string err = testing::nft_step(
            "add table inet brimvale\n"
            "add set inet brimvale invalidated_seq { typeof tcp sequence . tcp dport; size 8; "
            "flags dynamic,timeout; }\n"
            "add element inet brimvale invalidated_seq { 4000000000 . 22 timeout 30s, "
            "7 . 65535 timeout 30s }");
        !err.empty()) {
      return err;
    }
    const auto text = [](const std::vector<SequenceElement>& elements) {
      std::vector<std::string> got;
      for (const SequenceElement& e : elements) {
        got.push_back(fmt::format("{} . {}{}", e.value, e.port ? std::to_string(*e.port) : "none",
                                  e.expires_ms && *e.expires_ms > 0 ? " left" : ""));
      }
      std::sort(got.begin(), got.end());
      return fmt::format("{}", fmt::join(got, ", "));
    };
    const std::string both = "4000000000 . 22 left, 7 . 65535 left";
    // read_sequence_sets answers with one entry per requested name, in the order given; an empty
    // entry means the set was not found.
    auto read = read_sequence_sets("brimvale", std::vector<std::string>{"invalidated_seq"});
    if (!read || read->size() != 1 || !(*read)[0]) return "the set was not read";
    if (text(*(*read)[0]) != both) return "read " + text(*(*read)[0]);
    // The stream is opened only after the dump, so the flush below is the only commit it sees.
    auto stream = NftEventStream::open("brimvale", "invalidated_seq");
    if (!stream) return "open: " + stream.error().display();
    auto t = commit(*stream, "flush set inet brimvale invalidated_seq");
    if (!t) return t.error();
    // The kernel may send a message per element.
    std::vector<SequenceElement> deleted;
    // Elements from all messages are gathered into one list; a deletion reported for any other set
    // fails the test.
    for (const DeletedElements& d : t->deleted) {
      if (d.set != "invalidated_seq") return "a deletion from " + d.set;
      deleted.insert(deleted.end(), d.elements.begin(), d.elements.end());
    }
    if (text(deleted) != both) return "deleted " + text(deleted);
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(NftSetElementsTest, AnElementThatTimesOutIsNoDeletion) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    if (std::string err = testing::nft_step(
            "add table inet brimvale\n"
            "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; timeout 1s; "
            "gc-interval 1s; }\n"
            "add element inet brimvale invalidated_seq_22 { 1, 2 }");
        !err.empty()) {
      return err;
    }
    // The stream is opened while both elements are still live, so their expiry happens while it is
    // watching.
    auto stream = NftEventStream::open("brimvale", "invalidated_seq_");
    if (!stream) return "open: " + stream.error().display();
    // Expired, and collected by the kernel: no message at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    auto events = stream->read_pending();
    if (!events) return "read: " + events.error().display();
    if (!events->transactions.empty() || events->overflowed) return "something was reported";
    auto read = read_sequence_sets("brimvale", std::vector<std::string>{"invalidated_seq_22"});
    // The set must still be found yet hold nothing, so the silence above is not explained by a
    // missing set.
    if (!read || read->size() != 1 || !(*read)[0] || !(*read)[0]->empty()) {
      return "the elements did not expire";
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(NftSetElementsTest, ADumpReadsEachSetWithItsTimeLeft) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    const std::vector<std::string> names = {"invalidated_seq_22", "valid_seq_22", "missing"};
    // No table at all: no set.
    auto none = read_sequence_sets("brimvale", names);
    if (!none) return "read without a table: " + none.error().display();
    if (none->size() != 3 || (*none)[0] || (*none)[1] || (*none)[2]) {
      return "sets read from no table";
    }
    if (std::string err = testing::nft_step(kSets); !err.empty()) return err;
    // Element 1 takes the set's 60 s timeout, and 4000000000 takes its own 30 s.
    if (std::string err = testing::nft_step(
            "add element inet brimvale invalidated_seq_22 { 1, 4000000000 timeout 30s }");
        !err.empty()) {
      return err;
    }
    auto read = read_sequence_sets("brimvale", names);
    if (!read) return "read: " + read.error().display();
    if (read->size() != 3) return "not one answer per set";
    if (!(*read)[0] || !(*read)[1] || (*read)[2]) return "a set missing, or one too many";
    std::vector<std::string> got;
    for (const SequenceElement& e : *(*read)[0]) {
      // 60 s and 30 s, less the moment since: within five seconds of each.
      const std::uint64_t ms = e.expires_ms.value_or(0);
      const std::uint64_t full = e.value == 1 ? 60'000 : 30'000;
      got.push_back(fmt::format("{} {}", e.value,
                                ms <= full && ms + 5000 > full ? "left" : std::to_string(ms)));
    }
    std::sort(got.begin(), got.end());
    if (got != std::vector<std::string>{"1 left", "4000000000 left"}) {
      return fmt::format("read {}", fmt::join(got, ", "));
    }
    // An existing set with no elements reads as an empty list, unlike "missing", which has no
    // entry at all.
    if (!(*read)[1]->empty()) return "the empty set holds something";
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

TEST_F(NftSetElementsTest, TwoThousandSetsAreReadEachWithItsOwnElements) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    // 2000 ports give 4000 sets, but only the valid ones are asked for. Each valid set holds its
    // own port number, so an element credited to the wrong set shows.
    constexpr int kPorts = 2000;
    std::string text = "add table inet brimvale\n";
    std::vector<std::string> names;
    for (int port = 1; port <= kPorts; ++port) {
      text += fmt::format(
          "add set inet brimvale valid_seq_{0} {{ typeof tcp sequence; timeout 60s; }}\n"
          "add set inet brimvale invalidated_seq_{0} {{ typeof tcp sequence; timeout 60s; }}\n"
          "add element inet brimvale valid_seq_{0} {{ {0} }}\n",
          port);
      names.push_back(fmt::format("valid_seq_{}", port));
    }
    // The whole ruleset goes in as one nft_step.
    if (std::string err = testing::nft_step(text); !err.empty()) return err;
    auto read = read_sequence_sets("brimvale", names);
    if (!read) return "read: " + read.error().display();
    for (int port = 1; port <= kPorts; ++port) {
      // Index port − 1 lines up with names, which were pushed in port order from 1.
      const SequenceSet& set = (*read)[static_cast<std::size_t>(port - 1)];
      if (!set || set->size() != 1 || set->front().value != static_cast<std::uint32_t>(port)) {
        return fmt::format("valid_seq_{} read wrong", port);
      }
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace brimvale

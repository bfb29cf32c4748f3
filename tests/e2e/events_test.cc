// What other processes do to the daemon's sets, and who the daemon takes
// for itself:
// - a used value deleted from its set (a flush one second after the knock)
//   comes back from the kernel's own deletion events, knock records or not;
// - a valid set holds exactly the values the daemon published: another
//   process's value goes, a flushed set is refilled at once;
// - a process that commits from a netlink port id the daemon once held is
//   another process, and its change is repaired.
//
//   private namespace, lo: 127.0.0.1
//
//   test ── knocks, nft (flush, add element, insert rule) ──> table inet brimvale
//     │                                                           ▲
//     └── its own event stream, /proc: the daemon's port ids      │ repairs
//                                     brimvale-nftables --debug ──┘

#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "sys/nflog_reader.h"
#include "sys/nft_events.h"

namespace brimvale::e2e {
namespace {
namespace events_test {

constexpr std::uint16_t kPort = 2222;
const std::string kPsk = "e2e-events-psk-of-sixteen-bytes";

std::string config(std::uint64_t period, std::uint64_t tolerance,
                   std::initializer_list<std::uint16_t> more_ports = {}) {
  testing::YamlConfig config;
  config.port(kPort, testing::YamlPort().psk(kPsk).period(period).tolerance(tolerance));
  for (std::uint16_t port : more_ports) config.port(port, testing::YamlPort().psk(kPsk));
  return config.text();
}

std::string own_command_name() {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

std::vector<std::string> elements(const std::string& set) {
  auto listing = nft(fmt::format("list set inet brimvale {}", set));
  EXPECT_TRUE(listing) << listing.error();
  auto values = listing ? testing::set_elements(*listing) : std::vector<std::string>{};
  std::sort(values.begin(), values.end());
  return values;
}

/// Values 1 to count of the port, each held for a day: "1 . {port} timeout
/// 1d, ...".
std::string day_long_values(std::uint32_t count) {
  std::string out;
  for (std::uint32_t v = 1; v <= count; ++v) {
    out += fmt::format("{}{} . {} timeout 1d", out.empty() ? "" : ", ", v, kPort);
  }
  return out;
}

bool holds(const std::vector<std::string>& values, std::uint32_t value) {
  return std::find(values.begin(), values.end(), std::to_string(value)) != values.end();
}

// ---------------------------------------------------------------------------
// Used values deleted by another process

// With the knock records, and without them: another program holds the
// records' nflog group, so that the daemon never hears of the knock.
class DeletedUsedValueTest : public DaemonTestWithParam<bool> {};

TEST_P(DeletedUsedValueTest, AReplayIsRefusedAfterTheSetOfUsedValuesIsFlushed) {
  const bool records = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  std::optional<NflogReader> holder;
  if (!records) {
    auto held = NflogReader::open(2701);
    ASSERT_TRUE(held) << held.error().display();
    holder = std::move(*held);
  }
  ASSERT_NO_FATAL_FAILURE(start_daemon(config(30, 10)));

  const std::uint32_t value = settled_knock_value(kPsk, kPort, 30);
  Attempt knock = try_connect(AF_INET, kPort, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;
  ASSERT_TRUE(holds(testing::port_values("invalidated_seq", kPort), value));

  // One second after the knock, someone empties the set of used values.
  std::this_thread::sleep_for(1s);
  auto flushed = nft("flush set inet brimvale invalidated_seq");
  ASSERT_TRUE(flushed) << flushed.error();
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
  EXPECT_TRUE(holds(testing::port_values("invalidated_seq", kPort), value))
      << "the used value did not come back";

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, value, Outcome::kTimedOut))
      << "the knock was replayed";
  if (!records) {
    for (const Record& r : daemon().records()) {
      EXPECT_FALSE(r.message.starts_with("Knock accepted")) << "the records were not held off";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, DeletedUsedValueTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Heard" : "Unheard"; });

// ---------------------------------------------------------------------------
// The valid sets

struct ForeignValuesCase {
  std::string name;
  std::string elements;  // what another process adds to the valid set
  std::uint32_t tried;   // a value among them, tried after the repair
};

class ForeignValidValuesTest : public DaemonTestWithParam<ForeignValuesCase> {};

TEST_P(ForeignValidValuesTest, AreRemovedAtOnceAndPublishingGoesOn) {
  const ForeignValuesCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  // A short period, so that a publication follows soon.
  ASSERT_NO_FATAL_FAILURE(start_daemon(config(5, 2)));

  auto added = nft(fmt::format("add element inet brimvale valid_seq {{ {} }}", c.elements));
  ASSERT_TRUE(added) << added.error();
  auto warned = daemon().wait_for_message(
      "WARN", fmt::format("Ruleset changed by another process ({}, pid {}), restoring protection",
                          own_command_name(), getpid()));
  ASSERT_TRUE(warned) << "no warning about the change";
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
  const std::vector<std::string> valid = testing::port_values("valid_seq", kPort);
  EXPECT_FALSE(holds(valid, c.tried)) << fmt::format("{}", fmt::join(valid, ", "));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, c.tried, Outcome::kTimedOut));

  // The next boundary's value is published, and opens.
  Publication next = next_boundary_publication(kPort, 7, 15s);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, next.seq, Outcome::kConnected));
  for (const std::string& line : daemon().stderr_lines()) ADD_FAILURE() << "stderr: " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ForeignValidValuesTest,
    ::testing::Values(ForeignValuesCase{"ADayLongValue",
                                        fmt::format("777777 . {} timeout 1d", kPort), 777777},
                      // Up to the set's size (65536, two of them the
                      // daemon's): the next publication would find no room.
                      ForeignValuesCase{"TheSetFilled", day_long_values(65536 - 2), 4}),
    [](const auto& info) { return info.param.name; });

using FlushedValidSetTest = DaemonTest;

TEST_F(FlushedValidSetTest, IsRefilledWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  // A period of ten minutes: no boundary refills the set meanwhile.
  ASSERT_NO_FATAL_FAILURE(start_daemon(config(600, 10)));
  const std::string set = "valid_seq";
  const std::vector<std::string> published = elements(set);
  ASSERT_FALSE(published.empty());

  const auto flushed_at = std::chrono::steady_clock::now();
  auto flushed = nft(fmt::format("flush set inet brimvale {}", set));
  ASSERT_TRUE(flushed) << flushed.error();
  // Generous for a loaded machine; it takes a few milliseconds (a figure
  // for the benchmarks, not for this test).
  std::vector<std::string> back;
  while (std::chrono::steady_clock::now() - flushed_at < 30s) {
    back = elements(set);
    if (!back.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(back, published) << "the valid set was not refilled";
  EXPECT_NO_FATAL_FAILURE(
      expect_attempt(AF_INET, kPort, settled_knock_value(kPsk, kPort, 600), Outcome::kConnected));
}

// ---------------------------------------------------------------------------
// A former port id of the daemon's

using FormerPortTest = DaemonTest;

// With 90 ports the daemon lets go of libnftables' copy of the ruleset
// after each change, and with it of a netlink socket. Another process binds
// a socket to a port id the daemon held (one it committed from, or any it
// was seen to hold) and inserts an accept rule: the daemon warns and
// repairs, and the rule goes.
TEST_F(FormerPortTest, AProcessOnAFormerPortIdIsNotTakenForTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  auto stream = NftEventStream::open("brimvale");
  ASSERT_TRUE(stream) << stream.error().display();
  std::initializer_list<std::uint16_t> more = {
      3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009, 3010, 3011, 3012, 3013, 3014, 3015,
      3016, 3017, 3018, 3019, 3020, 3021, 3022, 3023, 3024, 3025, 3026, 3027, 3028, 3029, 3030,
      3031, 3032, 3033, 3034, 3035, 3036, 3037, 3038, 3039, 3040, 3041, 3042, 3043, 3044, 3045,
      3046, 3047, 3048, 3049, 3050, 3051, 3052, 3053, 3054, 3055, 3056, 3057, 3058, 3059, 3060,
      3061, 3062, 3063, 3064, 3065, 3066, 3067, 3068, 3069, 3070, 3071, 3072, 3073, 3074, 3075,
      3076, 3077, 3078, 3079, 3080, 3081, 3082, 3083, 3084, 3085, 3086, 3087, 3088, 3089};
  ASSERT_NO_FATAL_FAILURE(start_daemon(config(30, 10, more)));
  const pid_t daemon_pid = daemon().pid();

  // Every port id the daemon is seen to hold while it repairs a few
  // changes, looked at as often as /proc allows.
  std::set<std::uint32_t> seen;
  std::mutex seen_lock;
  std::atomic<bool> watching = true;
  std::thread watcher([&] {
    while (watching) {
      const std::vector<std::uint32_t> now = testing::netfilter_port_ids(daemon_pid);
      std::lock_guard lock(seen_lock);
      seen.insert(now.begin(), now.end());
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto done = nft(fmt::format("delete element inet brimvale ports {{ {} }}", 3001 + i));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 90 ports"));
  }
  watching = false;
  watcher.join();

  // The port ids of the daemon's own commits, from the kernel's events.
  std::set<std::uint32_t> committed;
  for (;;) {
    auto events = stream->read_pending();
    ASSERT_TRUE(events) << events.error().display();
    ASSERT_FALSE(events->overflowed);
    if (events->transactions.empty()) break;
    for (const RulesetTransaction& t : events->transactions) {
      if (t.pid == static_cast<std::uint32_t>(daemon_pid)) committed.insert(t.port_id);
    }
  }
  ASSERT_FALSE(committed.empty()) << "no commit of the daemon's was seen";

  // The daemon commits from one socket, which it keeps: no one can take
  // its id.
  const std::vector<std::uint32_t> held = testing::netfilter_port_ids(daemon_pid);
  for (std::uint32_t port : committed) {
    EXPECT_NE(std::find(held.begin(), held.end(), port), held.end())
        << "the daemon committed from port id " << port << ", which it no longer holds";
  }
  EXPECT_EQ(committed.size(), 1u) << fmt::format("{}", fmt::join(committed, ", "));

  // The ids it held and let go of, whoever may take them now.
  std::vector<std::uint32_t> former;
  for (std::uint32_t port : seen) {
    if (port != 0 && std::find(held.begin(), held.end(), port) == held.end()) {
      former.push_back(port);
    }
  }
  for (std::uint32_t port : committed) {
    if (std::find(held.begin(), held.end(), port) == held.end()) former.push_back(port);
  }
  ASSERT_FALSE(former.empty()) << "the daemon was not seen to let go of any port id";

  // Another process takes the first that is free and opens the port to all.
  std::optional<std::uint32_t> taken;
  for (std::uint32_t port : former) {
    auto inserted =
        testing::nft_from_port(port, fmt::format("insert rule inet brimvale input tcp dport {} accept", kPort));
    if (inserted) {
      taken = port;
      break;
    }
  }
  ASSERT_TRUE(taken) << "no former port id of the daemon could be bound: "
                     << fmt::format("{}", fmt::join(former, ", "));
  // The kernel names the transaction by that id.
  bool named = false;
  for (int i = 0; i < 100 && !named; ++i) {
    auto events = stream->read_pending();
    ASSERT_TRUE(events) << events.error().display();
    for (const RulesetTransaction& t : events->transactions) {
      named = named || (t.pid == static_cast<std::uint32_t>(getpid()) && t.port_id == *taken);
    }
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named) << "the change did not come from port id " << *taken;

  ASSERT_TRUE(daemon().wait_for_message(
      "WARN", fmt::format("Ruleset changed by another process ({}, pid {}), restoring protection",
                          own_command_name(), getpid())))
      << "a change from port id " << *taken << " was taken for the daemon's own";
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 90 ports"));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

}  // namespace events_test
}  // namespace
}  // namespace brimvale::e2e

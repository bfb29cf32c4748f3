// Publishing the values of a tick in one nft command, and the fall-back to
// one command per value when that command fails: first against a recording
// fake, then against the real kernel.
//
// The kernel test moves the test process into a network namespace of its own
// (unshare(CLONE_NEWNET)), checks that it is fresh and empty, and goes back
// afterwards, which destroys the private namespace with its ruleset:
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +-------------------------------------+
//   | test binary | --------> | table inet brimvale: ports 22, 80,  |
//   +-------------+  <------  | 443; valid_seq filled by hand but    |
//                    setns    | for two values                       |
//                             +-------------------------------------+
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"
#include "support/test_support.h"
#include "firewall/nft_context.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/netns_test.h"
#include "support/nft.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using Op = FakeFirewall::Op;
using testing::bytes;
using testing::FdCapture;
using testing::LogCapture;
using testing::split_lines;

// Three ports with period 30 and tolerance 10; port 80 has two PSKs. At 125
// (phase 5) every value gets the timeout 35.
constexpr std::uint64_t kNow = 125;
constexpr std::uint64_t kTimeout = 35;
constexpr std::uint64_t kWindow = 125 - 5 - 10;

Config three_ports() {
  Config config;
  config.ports[22].psk = PskPortConfig{std::string("alpha")};
  config.ports[80].psk = PskPortConfig{std::vector<std::string>{"beta", "gamma"}};
  config.ports[443].psk = PskPortConfig{std::string("delta")};
  return config;
}

/// The ports of config with a key per PSK, not published yet.
std::map<std::uint16_t, PortState> ports_of(const Config& config) {
  std::map<std::uint16_t, PortState> ports;
  for (const auto& resolved : resolve(config).ports) {
    PortState& state = ports[resolved->settings.port];
    state.config = resolved;
    for (const Secret& psk : resolved->psks) {
      state.keys.push_back(
          KnockKey::create(psk.bytes(), resolved->settings.port, resolved->settings.period).value());
    }
  }
  return ports;
}

struct Published {
  std::uint16_t port;
  std::uint32_t seq;
};

/// The values the tick at kNow publishes, in key-table order.
std::vector<Published> expected_values(const std::map<std::uint16_t, PortState>& ports) {
  std::vector<Published> out;
  for (const auto& [port, state] : ports) {
    for (const KnockKey& key : state.keys) out.push_back({port, key.value_at(kNow).value()});
  }
  return out;
}

const Error kNoSet = Error::nftables("no valid_seq set");

class BatchPublishTest : public ::testing::Test {
 protected:
  /// Runs the tick at kNow and returns what it wrote on standard error.
  std::string tick() {
    FdCapture err(STDERR_FILENO);
    run_tick(firewall_, ports_, kNow);
    return err.finish();
  }

  /// The values of the tick at kNow, as the firewall takes them.
  std::vector<nft::Allowance> allowances() const {
    std::vector<nft::Allowance> out;
    for (const Published& p : expected_values(ports_)) {
      out.push_back({.seq = p.seq, .port = p.port, .timeout = kTimeout});
    }
    return out;
  }

  FakeFirewall firewall_;
  LogCapture log_;
  std::map<std::uint16_t, PortState> ports_ = ports_of(three_ports());
};

TEST_F(BatchPublishTest, SeveralPortsGoInOnePublication) {
  EXPECT_EQ(tick(), "");

  EXPECT_EQ(firewall_.published(), std::vector<std::vector<nft::Allowance>>{allowances()});
  // Every value is logged once, in port order and each port's key order.
  std::vector<std::string> logged;
  for (const Published& p : expected_values(ports_)) {
    logged.push_back(fmt::format("Allowing sequence {} for port {}", p.seq, p.port));
  }
  EXPECT_EQ(log_.messages(log::Level::Debug), logged);
  EXPECT_EQ(testing::windows_of(ports_), (std::map<std::uint16_t, std::uint64_t>{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
}

TEST_F(BatchPublishTest, OnlyThePortsThatEnterANewPeriodAreInTheCommand) {
  ports_.at(22).published = kWindow;
  ports_.at(443).published = kWindow;
  EXPECT_EQ(tick(), "");
  const std::vector<nft::Allowance> all = allowances();
  const std::vector<std::vector<nft::Allowance>> expected = {{all[1], all[2]}};
  EXPECT_EQ(firewall_.published(), expected);
}

struct FallbackCase {
  const char* name;
  int failures;                        // publications that fail, from the first
  std::vector<std::size_t> failing;    // values (by index) whose own publication fails
};

class FallbackTest : public BatchPublishTest,
                     public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, PublishesEveryValueItCanAndReportsEachFailedOneOnStderr) {
  const FallbackCase& c = GetParam();
  firewall_.fail(Op::Publish, kNoSet, c.failures);

  const std::string err = tick();

  // The batch first, then each value on its own, in the same order.
  EXPECT_EQ(firewall_.calls(), std::vector<Op>(1 + allowances().size(), Op::Publish));
  std::vector<std::vector<nft::Allowance>> expected_published;
  std::vector<std::string> expected_err;
  for (std::size_t i = 0; i < allowances().size(); ++i) {
    if (i + 1 < static_cast<std::size_t>(c.failures)) {
      expected_err.push_back("nftables error: no valid_seq set");
    } else {
      expected_published.push_back({allowances()[i]});
    }
  }
  EXPECT_EQ(firewall_.published(), expected_published);
  EXPECT_EQ(split_lines(err), expected_err);
  // Each value is logged once, not again on the way through the fall-back;
  // the one other Debug record says that the fall-back ran.
  EXPECT_EQ(log_.messages(log::Level::Debug).size(), expected_values(ports_).size() + 1);
  EXPECT_TRUE(log_.messages(log::Level::Info).empty());
  // Windows are recorded for every port, failed or not: the next attempt is
  // the next period's value.
  EXPECT_EQ(testing::windows_of(ports_), (std::map<std::uint16_t, std::uint64_t>{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
  firewall_.clear();
  EXPECT_EQ(tick(), "");
  EXPECT_TRUE(firewall_.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    ::testing::Values(
        // The batch failed for a passing reason: every value gets in alone
        // and nothing is reported.
        FallbackCase{"transient_batch_failure", 1, {}},
        // The first two values (port 22, first key of 80) fail alone too.
        FallbackCase{"first_values_broken", 3, {0, 1}},
        FallbackCase{"everything_broken", 5, {0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// ------------------------------------------------------------- real kernel

std::expected<std::string, std::string> nft_run(std::string_view cmd) {
  return testing::nft(cmd);
}

/// The valid set's elements, "{value} . {port}", in listing order.
std::vector<std::string> valid_elements() {
  auto listing = nft_run("list set inet brimvale valid_seq");
  EXPECT_TRUE(listing) << listing.error();
  return listing ? testing::set_elements(*listing) : std::vector<std::string>{};
}

/// The valid set's size as declared.
std::uint64_t valid_set_size() {
  auto listing = nft_run("list set inet brimvale valid_seq");
  EXPECT_TRUE(listing) << listing.error();
  const std::string text = listing.value_or("");
  const std::size_t at = text.find("size ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 5));
}

class KernelFallbackTest : public testing::PrivateNetnsTest {};

TEST_F(KernelFallbackTest, AFullValidSetKeepsOutOnlyTheValuesItHasNoRoomFor) {
  auto context = nft::NftContext::create();
  ASSERT_TRUE(context);
  nft::NftFirewall firewall(**context);
  const Config config = three_ports();
  DaemonState state = testing::state_of(config);
  // Applied a period earlier, so that the tick at kNow publishes afresh.
  ASSERT_TRUE(apply_config(firewall, state, state.resolved, kNow - 30));
  // By hand, as another process might: day-long values of a port not
  // protected fill the set but for two values. The set is emptied first:
  // values of the start-up that expire while the set is filled (a slow
  // machine takes seconds) would leave more room than counted.
  ASSERT_TRUE(nft_run("flush set inet brimvale valid_seq"));
  const std::uint64_t room = valid_set_size() - 2;
  std::string fill;
  for (std::uint64_t first = 0; first < room; first += 4096) {
    std::string items;
    for (std::uint64_t v = first; v < std::min(room, first + 4096); ++v) {
      items += fmt::format("{}{} . 9 timeout 1d", items.empty() ? "" : ", ", v);
    }
    fill += fmt::format("add element inet brimvale valid_seq {{ {} }}\n", items);
  }
  auto filled = nft_run(fill);
  ASSERT_TRUE(filled) << filled.error().substr(0, 300);

  // As a tick that never published: every port's values go out, in the
  // order of the ports and their keys (22, 80's two, 443).
  for (auto& [port, facts] : state.ports) facts.published = 0;
  FdCapture err(STDERR_FILENO);
  run_tick(firewall, state.ports, kNow);
  const std::string err_text = err.finish();

  const std::vector<std::string> held = valid_elements();
  const auto holds = [&](std::uint16_t port, std::size_t key) {
    const std::string element =
        fmt::format("{} . {}", state.ports.at(port).keys[key].value_at(kNow).value(), port);
    return std::find(held.begin(), held.end(), element) != held.end();
  };
  EXPECT_TRUE(holds(22, 0));
  EXPECT_TRUE(holds(80, 0));
  EXPECT_FALSE(holds(80, 1));
  EXPECT_FALSE(holds(443, 0));
  // One report per value that found no room, each the error's display text.
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = err_text.find("nftables error: ", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << err_text;
  // The library quotes the refused command in its message, but not the
  // knock values in it: those are valid now.
  EXPECT_NE(err_text.find("add element inet brimvale valid_seq { ... }"), std::string::npos)
      << err_text;
  for (std::uint16_t port : {22, 80, 443}) {
    for (const KnockKey& key : state.ports.at(port).keys) {
      EXPECT_EQ(err_text.find(std::to_string(key.value_at(kNow).value())), std::string::npos)
          << err_text;
    }
  }
  EXPECT_EQ(testing::windows_of(state.ports), (std::map<std::uint16_t, std::uint64_t>{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
}

}  // namespace
}  // namespace brimvale

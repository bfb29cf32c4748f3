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
//   +-------------+  <------  | 443; valid_seq_80 deleted by hand    |
//                    setns    +-------------------------------------+
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
#include "support/netns_test.h"
#include "support/nft.h"
#include "support/recording_runner.h"

namespace brimvale {
namespace {

using nft::testing::RecordingFactory;
using testing::bytes;
using testing::FdCapture;
using testing::LogCapture;
using testing::split_lines;

std::string add_element(std::uint16_t port, std::uint32_t seq, std::uint64_t timeout) {
  return fmt::format("add element inet brimvale valid_seq_{} {{ {} timeout {}s }}", port, seq,
                     timeout);
}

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

KeyTable keys_of(const Config& config) {
  KeyTable keys;
  for (std::uint16_t port : config.port_numbers()) {
    const std::vector<std::string> psks = config.port_psks(port).value_or(std::vector<std::string>{});
    for (const std::string& psk : psks) {
      keys[port].push_back(KnockKey::create(bytes(psk), port, config.port_period(port)));
    }
  }
  return keys;
}

struct Published {
  std::uint16_t port;
  std::uint32_t seq;
};

/// The values the tick at kNow publishes, in key-table order.
std::vector<Published> expected_values(const KeyTable& keys) {
  std::vector<Published> out;
  for (const auto& [port, port_keys] : keys) {
    for (const KnockKey& key : port_keys) out.push_back({port, key.value_at(kNow)});
  }
  return out;
}

class BatchPublishTest : public ::testing::Test {
 protected:
  /// Runs the tick at kNow and returns what it wrote on standard error.
  std::string tick() {
    FdCapture err(STDERR_FILENO);
    run_tick(firewall_, config_, keys_, published_, kNow);
    return err.finish();
  }

  std::vector<std::string> single_commands() const {
    std::vector<std::string> out;
    for (const Published& p : expected_values(keys_)) {
      out.push_back(add_element(p.port, p.seq, kTimeout));
    }
    return out;
  }

  std::string batch_command() const {
    std::string text;
    for (const std::string& line : single_commands()) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return text;
  }

  RecordingFactory nft_;
  nft::Firewall firewall_{nft_};
  LogCapture log_;
  Config config_ = three_ports();
  KeyTable keys_ = keys_of(config_);
  PublicationTable published_;
};

TEST_F(BatchPublishTest, SeveralPortsGoInOneCommandOnOneRunner) {
  EXPECT_EQ(tick(), "");

  EXPECT_EQ(nft_.runners_created(), 1u);
  EXPECT_EQ(nft_.commands(), std::vector<std::string>{batch_command()});
  // Every value is logged once, in the order of the key table and its keys.
  std::vector<std::string> logged;
  for (const Published& p : expected_values(keys_)) {
    logged.push_back(fmt::format("Allowing sequence {} for port {}", p.seq, p.port));
  }
  EXPECT_EQ(log_.messages(log::Level::Debug), logged);
  EXPECT_EQ(published_, (PublicationTable{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
}

TEST_F(BatchPublishTest, OnlyThePortsThatEnterANewPeriodAreInTheCommand) {
  published_[22] = kWindow;
  published_[443] = kWindow;
  EXPECT_EQ(tick(), "");
  const std::vector<std::string> singles = single_commands();
  EXPECT_EQ(nft_.commands(), std::vector<std::string>{singles[1] + "\n" + singles[2]});
}

struct FallbackCase {
  const char* name;
  std::function<void(RecordingFactory&)> break_it;
  std::vector<std::uint16_t> failing;  // ports whose values cannot be added
};

class FallbackTest : public BatchPublishTest,
                     public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, AddsEveryValueItCanAndReportsEachFailedOneOnStderr) {
  const FallbackCase& c = GetParam();
  c.break_it(nft_);

  const std::string err = tick();

  // The batch first, then each value on its own, in the same order.
  std::vector<std::string> expected_commands{batch_command()};
  std::vector<std::string> expected_err;
  for (const Published& p : expected_values(keys_)) {
    expected_commands.push_back(add_element(p.port, p.seq, kTimeout));
    if (std::ranges::count(c.failing, p.port) > 0) {
      expected_err.push_back("nftables error: no valid_seq set");
    }
  }
  EXPECT_EQ(nft_.commands(), expected_commands);
  EXPECT_EQ(split_lines(err), expected_err);
  // Each value is logged once, not again on the way through the fall-back;
  // the one other Debug record says that the fall-back ran.
  EXPECT_EQ(log_.messages(log::Level::Debug).size(), expected_values(keys_).size() + 1);
  EXPECT_TRUE(log_.messages(log::Level::Info).empty());
  // Windows are recorded for every port, failed or not: the next attempt is
  // the next period's value.
  EXPECT_EQ(published_, (PublicationTable{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
  nft_.clear_recording();
  EXPECT_EQ(tick(), "");
  EXPECT_TRUE(nft_.commands().empty());
}

const Error kNoSet = Error::nftables("no valid_seq set");

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    ::testing::Values(
        // One port's set is gone: nft refuses the whole text, the other
        // ports' values still get in one by one.
        FallbackCase{"one_port_broken",
                     [](RecordingFactory& nft) {
                       nft.fail_command(0, kNoSet);
                       nft.script("add element inet brimvale valid_seq_80 ", kNoSet);
                     },
                     {80}},
        // The batch failed for a passing reason: every value gets in alone
        // and nothing is reported.
        FallbackCase{"transient_batch_failure",
                     [](RecordingFactory& nft) { nft.fail_command(0, kNoSet); }, {}},
        FallbackCase{"every_port_broken",
                     [](RecordingFactory& nft) { nft.script("add element", kNoSet); },
                     {22, 80, 443}}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST_F(BatchPublishTest, NoRunnerAtAllReportsEveryValue) {
  nft_.fail_creation(Error::nftables("no context"));
  const std::string err = tick();
  EXPECT_TRUE(nft_.commands().empty());
  EXPECT_EQ(split_lines(err), std::vector<std::string>(4, "nftables error: no context"));
}

// ------------------------------------------------------------- real kernel

std::expected<std::string, std::string> nft_run(std::string_view cmd) {
  return testing::nft(cmd, {.numeric_time = true});
}

/// The element values of a port's valid set, in listing order.
std::vector<std::uint32_t> set_elements(std::uint16_t port) {
  auto listing = nft_run(fmt::format("list set inet brimvale valid_seq_{}", port));
  EXPECT_TRUE(listing) << listing.error();
  std::vector<std::uint32_t> values;
  if (!listing) return values;
  for (const std::string& value : testing::set_elements(*listing)) {
    values.push_back(static_cast<std::uint32_t>(std::stoul(value)));
  }
  return values;
}

class KernelFallbackTest : public testing::PrivateNetnsTest {};

TEST_F(KernelFallbackTest, ABrokenPortDoesNotKeepTheOthersFromTheirValues) {
  nft::Firewall firewall(nft::libnftables_factory());
  const Config config = three_ports();
  KeyTable keys;
  ASSERT_TRUE(apply_config(firewall, keys, config, nullptr));
  // By hand, as an operator might: the chain must let go of the set first.
  auto broken = nft_run(
      "flush chain inet brimvale port_80\n"
      "delete set inet brimvale valid_seq_80");
  ASSERT_TRUE(broken) << broken.error();

  PublicationTable published;
  FdCapture err(STDERR_FILENO);
  run_tick(firewall, config, keys, published, kNow);
  const std::string err_text = err.finish();

  EXPECT_EQ(set_elements(22), std::vector<std::uint32_t>{keys.at(22)[0].value_at(kNow)});
  EXPECT_EQ(set_elements(443), std::vector<std::uint32_t>{keys.at(443)[0].value_at(kNow)});
  // One report per value of the broken port, each the error's display text.
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = err_text.find("nftables error: ", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u) << err_text;
  // The library quotes the refused command in its message.
  for (const KnockKey& key : keys.at(80)) {
    EXPECT_NE(err_text.find(add_element(80, key.value_at(kNow), kTimeout)), std::string::npos)
        << err_text;
  }
  EXPECT_EQ(err_text.find("add element inet brimvale valid_seq_22 "), std::string::npos);
  EXPECT_EQ(err_text.find("add element inet brimvale valid_seq_443 "), std::string::npos);
  EXPECT_EQ(published, (PublicationTable{{22, kWindow}, {80, kWindow}, {443, kWindow}}));
}

}  // namespace
}  // namespace brimvale

// A knock key that cannot be made (OpenSSL or an allocation failing) while a
// configuration is applied: the change is refused whole, and a reload goes
// on with the old configuration, keys and ruleset. The key derivation fails
// through the test seam of apply_config.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/loop.h"
#include "support/config_builder.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/fake_loop.h"
#include "support/loop_fixture.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::FakeLoop;
using testing::LogCapture;
using testing::TempDir;
using Op = FakeFirewall::Op;
using Lines = std::vector<std::string>;

testing::YamlConfig base_config() {
  return testing::YamlConfig()
      .port(22, testing::YamlPort().psk("alpha secret of the test"))
      .port(443, testing::YamlPort()
                     .psks({"beta secret of the test", "gamma secret of the test"})
                     .period(60));
}

const std::string kConfig = base_config().text();

// The same ports and one more: the reload adds port 80 and drops none.
const std::string kConfigWithPort80 =
    base_config().port(80, testing::YamlPort().psk("a new secret of the test")).text();

/// While it lives, every key apply_config makes for one port fails with
/// error, as KnockKey::create does when OpenSSL cannot set up its states;
/// the other ports' keys are made as usual.
class FailingKeys {
 public:
  FailingKeys(std::uint16_t port, Error error) {
    set_key_factory_for_testing(
        [this, port, error](std::span<const std::uint8_t> psk, std::uint16_t key_port,
                            std::uint64_t period) -> std::expected<KnockKey, Error> {
          ++asked_[key_port];
          if (key_port == port && failing_) return std::unexpected(error);
          return KnockKey::create(psk, key_port, period);
        });
  }
  ~FailingKeys() { set_key_factory_for_testing({}); }
  FailingKeys(const FailingKeys&) = delete;
  FailingKeys& operator=(const FailingKeys&) = delete;

  /// Whether the port's keys fail from now on.
  void fail(bool failing) { failing_ = failing; }
  /// How often a key of port was asked for.
  int asked(std::uint16_t port) const {
    auto it = asked_.find(port);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  bool failing_ = false;
  std::map<std::uint16_t, int> asked_;
};

const Error kKeyFailure = Error::crypto("EVP_MD_CTX_new failed");

/// Every key's value at t, port by port in key order.
std::vector<std::uint32_t> values_at(const DaemonState& state, std::uint64_t t) {
  std::vector<std::uint32_t> out;
  for (const auto& [port, facts] : state.ports) {
    for (const std::uint32_t value : testing::values_of(state, port, t)) out.push_back(value);
  }
  return out;
}

// The loop's fixture, on a configuration of two ports whose reload adds a
// third.
class KeyFailureTest : public testing::LoopTest {
 protected:
  KeyFailureTest() { path_ = dir_.write("config.yaml", kConfig); }
};

TEST_F(KeyFailureTest, AReloadWhoseKeysCannotBeMadeKeepsTheOldConfigurationKeysAndRuleset) {
  FailingKeys keys(80, kKeyFailure);
  DaemonState state = start();
  const Config running = state.config;
  const std::vector<std::uint32_t> old_values = values_at(state, 1'000'000);
  loop_.at_wait(1, [&] { keys.fail(true); });
  loop_.reload_at_first_wait(kConfigWithPort80);
  // The first wait after the reload gave up (a tick ran in between).
  loop_.exit_once([&] {
    const Lines said = log_.messages();
    return std::find(said.begin(), said.end(), "Continuing with old config.") != said.end();
  });

  EXPECT_EQ(run(state), 0);

  // The reload asked for the new port's key, and nothing else ended it.
  EXPECT_EQ(keys.asked(80), 1);
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal",
                                    "Failed to apply config: OpenSSL error: EVP_MD_CTX_new failed",
                                    "Continuing with old config.", "Received exit signal",
                                    "Cleanup done, exiting: rules removed, 2 ports no longer "
                                    "hidden"}));
  // The old configuration and its keys run on.
  EXPECT_EQ(state.config, running);
  ASSERT_EQ(state.ports.size(), 2u);
  EXPECT_EQ(state.ports.at(443).keys.size(), 2u);
  EXPECT_EQ(values_at(state, 1'000'000), old_values);
  // The ruleset was never touched by the reload: no transaction, and the
  // ticks went on publishing the old ports' values (22's period began at
  // 150) until the exit deleted the table.
  EXPECT_TRUE(firewall_.applied().empty());
  EXPECT_EQ(firewall_.calls(), (std::vector<Op>{Op::Publish, Op::DeleteTable}));
  EXPECT_EQ(published(), Lines{"22 40"});
  EXPECT_FALSE(state.ports.contains(80));
  EXPECT_EQ(testing::windows_of(state.ports).size(), 2u);
}

TEST_F(KeyFailureTest, AFailedKeyLeavesTheTablesAsTheyWereAndSendsNothing) {
  FailingKeys keys(80, kKeyFailure);
  DaemonState state = start();
  const std::vector<std::uint32_t> old_values = values_at(state, 1'000'000);
  const std::map<std::uint16_t, std::uint64_t> old_windows = testing::windows_of(state.ports);
  auto next = parse_config(kConfigWithPort80, path_);
  ASSERT_TRUE(next) << next.error().display();
  keys.fail(true);

  for (const Commit commit : {Commit::Always, Commit::IfDifferent}) {
    SCOPED_TRACE(commit == Commit::Always ? "always" : "if different");
    auto applied = apply_config(firewall_, state, resolve(*next), loop_.now() + 60, commit);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), Error::Kind::Runtime);
    EXPECT_EQ(applied.error().display(), "OpenSSL error: EVP_MD_CTX_new failed");
    EXPECT_EQ(values_at(state, 1'000'000), old_values);
    EXPECT_EQ(testing::windows_of(state.ports), old_windows);
    EXPECT_TRUE(firewall_.calls().empty());
  }

  // Once keys can be made again, the same change goes through.
  keys.fail(false);
  auto applied = apply_config(firewall_, state, resolve(*next), loop_.now() + 60);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(state.ports.size(), 3u);
  EXPECT_EQ(firewall_.calls(), std::vector<Op>{Op::Apply});
}

}  // namespace
}  // namespace brimvale

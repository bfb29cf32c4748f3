#include "netns_harness.h"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "protocol/clock.h"
#include "protocol/knock_key.h"
#include "support/config_builder.h"
#include "support/nft.h"
#include "support/test_support.h"
#include "sys/control_socket.h"

namespace brimvale::knock::testing {

namespace {

// brimvale-knock remembers, per user, the knock values it has spent. These
// tests knock the same port with the same PSKs in one long period, test after
// test and run after run; a record of each test process's own keeps one
// test's knocks from making another test's client wait for the next period.
struct PrivateKnockRecord {
  brimvale::testing::TempDir dir;
  PrivateKnockRecord() { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
};
const PrivateKnockRecord private_knock_record;

}  // namespace

bool eventually(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void stay_inside_one_period(std::uint64_t period, std::uint64_t margin) {
  std::uint64_t left = period - read_epoch_secs().value() % period;
  if (left < margin) std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t) {
  return KnockKey::create(brimvale::testing::bytes(psk), port, period).value().value_at(t).value();
}

std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const std::vector<std::string>& psks,
    std::uint64_t period) {
  return start_daemon(dir, port, brimvale::testing::YamlPort().period(period).psks(psks),
                      psks.size());
}

std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const brimvale::testing::YamlPort& settings,
    std::size_t values) {
  // The daemon changes the ruleset of the namespace it starts in: never the
  // one the test process started in.
  if (auto ok = brimvale::testing::require_private_netns(); !ok) {
    return std::unexpected(ok.error());
  }
  auto path = brimvale::testing::YamlConfig().port(port, settings).write(dir);
  // Its control socket in the test's directory, not in /run.
  setenv(kRuntimeDirVariable, dir.path().c_str(), 1);
  auto daemon = Child::spawn({BRIMVALE_DAEMON_PATH, "--debug", "-c", path.string(),
                              "--state-file", (dir.path() / "used-values").string()});
  if (!daemon) return std::unexpected(daemon.error());

  // One "Allowing sequence {seq} for port {port}" line per PSK, and then the
  // values are in the kernel's set.
  std::string needle = fmt::format(" for port {}\n", port);
  auto published = [&needle, values](const Child& child) {
    std::size_t count = 0;
    for (std::size_t at = child.out().find(needle); at != std::string::npos;
         at = child.out().find(needle, at + 1)) {
      ++count;
    }
    return count >= values && child.out().find("Setup done") != std::string::npos;
  };
  if (!(*daemon)->wait_until(published, 10s)) {
    return std::unexpected("the daemon did not publish its knock values in time:\n" +
                           (*daemon)->transcript());
  }
  // The add element command follows the debug line; wait for its outcome.
  auto set_filled = [values, port] {
    return brimvale::testing::port_values("valid_seq", port).size() >= values;
  };
  if (!eventually(set_filled, 5s)) {
    return std::unexpected("the daemon's values did not reach the kernel set:\n" +
                           (*daemon)->transcript());
  }
  return daemon;
}

void ClientE2eTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto entered = enter_fresh_netns();
  ASSERT_TRUE(entered) << entered.error();
  stay_inside_one_period(period_, 60);
}

void ClientE2eTest::TearDown() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(10s), 0) << daemon_->transcript();
}

std::string capability_lines(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::string result;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:") || line.starts_with("CapPrm:") ||
        line.starts_with("CapInh:") || line.starts_with("CapAmb:")) {
      result += line + "\n";
    }
  }
  return result;
}

}  // namespace brimvale::knock::testing

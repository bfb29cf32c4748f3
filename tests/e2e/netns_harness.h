// Harness for the client's end-to-end tests.
//
//   test process (root), main thread unshared into a fresh network namespace
//   ├── TestServer thread: listens on 127.0.0.1 or ::1 at the protected port
//   ├── brimvale-nftables --debug -c {tmp}/config.yaml       (Child)
//   ├── brimvale-knock connect ... / ssh / sshd              (Child)
//   └── all traffic on lo inside the namespace
//
// A Child is forked from the namespaced thread, so it lives in the namespace
// too, dies with the test process (PR_SET_PDEATHSIG) and is killed and reaped
// by its destructor.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/config_builder.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace brimvale::knock::testing {

using namespace std::chrono_literals;
using brimvale::testing::Millis;

// The namespace guard, the temporary directory, child processes and the
// test server come from the test support.
using brimvale::testing::Child;
using brimvale::testing::ChildIo;
using brimvale::testing::enter_fresh_netns;
using brimvale::testing::TempDir;
using brimvale::testing::TestServer;

/// Polls pred every 10 ms until it holds or timeout passes.
bool eventually(const std::function<bool()>& pred, Millis timeout);

/// Sleeps past the next period boundary when fewer than margin seconds are
/// left in the current period, so a test's knocks all fall in one period.
void stay_inside_one_period(std::uint64_t period, std::uint64_t margin);

/// The knock value of psk for port at time t.
std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t);

/// The daemon, started with --debug on a config that protects `port` with
/// psks, waited for until it has published one value per PSK.
[[nodiscard]] std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const std::vector<std::string>& psks,
    std::uint64_t period);

/// The same with the port's settings given whole (named keys, say), waited
/// for until it has published `values` values.
[[nodiscard]] std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const brimvale::testing::YamlPort& settings,
    std::size_t values);

/// A client test's frame: skipped without root, run in a fresh network
/// namespace entered where the period leaves a minute for the test's knocks,
/// and the daemon, when the test started one, stopped cleanly at its end.
class ClientE2eTest : public ::testing::Test {
 protected:
  explicit ClientE2eTest(std::uint64_t period) : period_(period) {}
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Child> daemon_;

 private:
  std::uint64_t period_;
};

/// The CapEff, CapPrm and CapInh lines of /proc/{pid}/status.
std::string capability_lines(pid_t pid);

}  // namespace brimvale::knock::testing

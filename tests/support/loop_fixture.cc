/*
 * Builds the fixture for the main loop's tests. The constructor writes kLoopConfig into the
 * temporary directory and points the FakeLoop at that file. start loads and applies it as start-up
 * would. run drives the loop, and run_daemon_with drives the whole daemon start-up, both against
 * the fakes. published and repairs then read back what the FakeFirewall was asked to do.
 */
#include "support/loop_fixture.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/environment.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "support/daemon_state.h"

namespace brimvale::testing {

const char* const kLoopConfig = R"(
ports:
  22:
    psk: "alpha secret of the test"
  443:
    psk: ["beta secret of the test", "gamma secret of the test"]
    period: 60
    reject: true
)";

Lines used_values_of(const nft::Protection& protection) {
  Lines used;
  for (const nft::PortProtection& port : protection.ports) {
    for (const nft::TimedValue& v : port.used) {
      // Gives one line per used value, with the port first: ports in the protection's order, and
      // values in each port's order.
      used.push_back(fmt::format("{} {} {}", port.settings.port, v.value, v.timeout));
    }
  }
  return used;
}

LoopTest::LoopTest() {
  path_ = dir_.write("config.yaml", kLoopConfig);
  loop_.config_path = path_;
}

DaemonState LoopTest::start() {
  auto loaded = load_config(path_);
  EXPECT_TRUE(loaded) << loaded.error().display();
  DaemonState state = testing::state_of(*loaded, path_);
  EXPECT_TRUE(apply_config(firewall_, state, state.resolved, loop_.now()));
  // Drops the calls made by the start-up apply, so published and repairs see only what the loop
  // does after it.
  firewall_.clear();
  return state;
}

int LoopTest::run(DaemonState& state) {
  return run_loop(firewall_, state, flags_, loop_.environment(flags_));
}

int LoopTest::run_daemon_with(const std::string& path, FakeFirewall& firewall,
                              const std::string& state_file) {
  const LoopEnvironment env = loop_.environment(flags_);
  // Reset so a test can tell whether run_daemon asked for a connection at all; only the lambda
  // sets it back to true.
  connected_ = false;
  return run_daemon(
      path, flags_,
      [&]() -> std::optional<Connection> {
        connected_ = true;
        return Connection{firewall, env};
      },
      state_file);
}

Lines LoopTest::published() const {
  Lines out;
  for (const auto& batch : firewall_.published()) {
    for (const nft::Allowance& a : batch) out.push_back(fmt::format("{} {}", a.port, a.timeout));
  }
  return out;
}

long LoopTest::repairs() const {
  return std::count(firewall_.calls().begin(), firewall_.calls().end(), FakeFirewall::Op::Repair);
}

}  // namespace brimvale::testing

// The fixture of the main loop's tests: a configuration of two ports on a
// real file, applied as start-up would at the made-up time of a FakeLoop,
// and a FakeFirewall that records what the loop asks of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/signals.h"
#include "daemon/state.h"
#include "firewall/firewall.h"
#include "support/fake_firewall.h"
#include "support/fake_loop.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

using Lines = std::vector<std::string>;

/// Port 22 with one PSK and the default period, 443 with two PSKs, a period
/// of 60 s and reject.
extern const char* const kLoopConfig;

/// The last line of an exit from kLoopConfig (without leave_policy).
inline constexpr const char* kExitLine =
    "Cleanup done, exiting: rules removed, 2 ports no longer hidden";

/// "port value timeout" for each used value a protection hands the firewall.
Lines used_values_of(const nft::Protection& protection);

class LoopTest : public ::testing::Test {
 protected:
  LoopTest();

  /// Loads the file and applies it as start-up would, at the loop's time.
  DaemonState start();
  /// Runs the loop on the fakes until it ends.
  int run(DaemonState& state);
  /// Start-up as run_daemon does it, on the fakes.
  int run_daemon_with(const std::string& path, FakeFirewall& firewall,
                      const std::string& state_file = {});
  /// Published values as "port timeout", in order.
  Lines published() const;
  /// How often the firewall was asked to repair the table.
  long repairs() const;

  bool connected_ = false;
  TempDir dir_;
  std::string path_;
  FakeFirewall firewall_;
  SignalFlags flags_;
  FakeLoop loop_{149'250};
  LogCapture log_{/*debug=*/false};
};

}  // namespace brimvale::testing

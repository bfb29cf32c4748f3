// The fixture of the control answer's tests: a daemon state loaded from a
// configuration of two ports (one with a ban) and applied to a recording
// firewall, and the answer to a request as the loop gives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "daemon/control.h"
#include "daemon/state.h"
#include "support/config_builder.h"
#include "support/fake_firewall.h"
#include "support/temp_dir.h"

namespace brimvale::testing {

inline constexpr std::string_view kPsk = "control-test-psk-of-sixteen-bytes";
inline constexpr std::string_view kPskOne = "control-test-psk-one-sixteen-bytes";
/// The clock of every answer, 15 s after the configuration was loaded.
inline constexpr std::uint64_t kNow = 1765800015;

/// Port 22 with kPsk; port 2222 with kPskOne and a second PSK, and a ban.
YamlConfig control_config();

class ControlAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  ControlReply ask(const ControlRequest& request, const PeerCredentials& peer);

  TempDir dir_;
  FakeFirewall firewall_;
  DaemonState state_;
  std::uint64_t now_ = kNow;
  ListedBans bans_;
  ReloadCheck reload_;
};

}  // namespace brimvale::testing

// A reload as a state of the main loop: from the request, through the
// waits for the file to settle, to the change applied or refused. The loop
// waits for its next step as it waits for a tick, in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "config/load.h"
#include "daemon/loop_environment.h"
#include "daemon/signals.h"
#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

class Reload {
 public:
  /// Says the request was received and clears its flag (so that a SIGHUP
  /// during the reload causes another one). The first step is due at once.
  Reload(SignalFlags& flags, const LoopEnvironment& env);

  /// When the next step is due, on the monotonic clock.
  std::uint64_t due_ms() const { return due_ms_; }

  /// Takes the steps that are due: reads of the file until it settles,
  /// then the change applied, or the running configuration kept. True once
  /// the reload is over; false: wait until due_ms().
  bool step(nft::Firewall& firewall, DaemonState& state, const LoopEnvironment& env);

  /// The ruleset's news that arrive while the reload is under way: kept,
  /// and taken by the loop once it is over, after the reload's own lines.
  void hold(const RulesetNews& news);
  const RulesetNews& held() const { return held_; }

 private:
  void wait_ms(const LoopEnvironment& env, std::uint64_t millis);
  /// Whether the file as loaded must wait for being left alone longer.
  bool wait_until_still(const DaemonState& state, const LoopEnvironment& env);
  void finish(nft::Firewall& firewall, DaemonState& state, const LoopEnvironment& env);

  std::optional<SettlingLoad> load_;
  std::optional<std::expected<Config, Error>> loaded_;
  /// What to do about the file, when its last read refused it: the line
  /// --check prints.
  std::string hint_;
  /// The identity of the bytes loaded_ was parsed from.
  std::optional<FileIdentity> read_identity_;
  int still_rounds_ = 0;
  std::uint64_t due_ms_ = 0;
  RulesetNews held_;
};

}  // namespace brimvale

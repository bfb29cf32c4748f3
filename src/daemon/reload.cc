#include "daemon/reload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "daemon/used_values.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

bool same_psk(const PskPortConfig* a, const PskPortConfig* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// "Ports added: 2223; removed: 443; changed: 22, 80", naming the ports
// whose effective settings (PSKs included) differ; "none" where a list is
// empty.
std::string describe_port_changes(const Config& before, const Config& after) {
  std::vector<std::uint16_t> added, removed, changed;
  for (std::uint16_t port : after.port_numbers()) {
    if (!before.ports.contains(port)) {
      added.push_back(port);
      continue;
    }
    const bool same = before.port_settings(port) == after.port_settings(port) &&
                      same_psk(before.port_psk(port), after.port_psk(port));
    if (!same) changed.push_back(port);
  }
  for (std::uint16_t port : before.port_numbers()) {
    if (!after.ports.contains(port)) removed.push_back(port);
  }
  const auto list = [](const std::vector<std::uint16_t>& ports) {
    return ports.empty() ? std::string("none") : fmt::format("{}", fmt::join(ports, ", "));
  };
  return fmt::format("Ports added: {}; removed: {}; changed: {}", list(added), list(removed),
                     list(changed));
}

bool removes_ports(const Config& before, const Config& after) {
  for (std::uint16_t port : before.port_numbers()) {
    if (!after.ports.contains(port)) return true;
  }
  return false;
}

/// How long a file that drops ports must have been left alone before it is
/// applied, and how often the daemon waits for that.
constexpr std::uint64_t kStillMillis = 1000;
constexpr int kStillRounds = 10;

}  // namespace

Reload::Reload(SignalFlags& flags, const LoopEnvironment& env) : due_ms_(env.monotonic_millis()) {
  BV_INFO(kCoreTarget, "Received reload signal");
  flags.reload_requested.store(false);
}

void Reload::hold(const RulesetNews& news) {
  held_.changes.insert(held_.changes.end(), news.changes.begin(), news.changes.end());
  held_.deleted_used.insert(held_.deleted_used.end(), news.deleted_used.begin(),
                            news.deleted_used.end());
  held_.lost = held_.lost || news.lost;
  held_.unverified = held_.unverified || news.unverified;
}

void Reload::wait_ms(const LoopEnvironment& env, std::uint64_t millis) {
  due_ms_ = env.monotonic_millis() + millis;
}

bool Reload::step(nft::Firewall& firewall, DaemonState& state, const LoopEnvironment& env) {
  while (env.monotonic_millis() >= due_ms_) {
    if (!loaded_) {
      // A file caught half-written (an editor saving in place, say) must
      // never be applied: it could drop a port or cut a PSK short. It is
      // read again, a pause apart, until two reads agree.
      if (!load_) load_.emplace(state.config_path);
      std::vector<ConfigWarning> warnings;
      hint_.clear();
      loaded_ = load_->read(&warnings, &hint_);
      if (!loaded_) {
        wait_ms(env, static_cast<std::uint64_t>(load_->pause().count()));
        return false;
      }
      read_identity_ = load_->identity();
      load_.reset();
      if (*loaded_) {
        for (const ConfigWarning& warning : warnings) BV_WARN(kCoreTarget, "{}", warning.text);
      }
    }
    if (!wait_until_still(state, env)) {
      finish(firewall, state, env);
      return true;
    }
    loaded_.reset();  // once that wait is over, the file is loaded anew
  }
  return false;
}

bool Reload::wait_until_still(const DaemonState& state, const LoopEnvironment& env) {
  std::expected<Config, Error>& loaded = *loaded_;
  // A writer that pauses longer than the settle check looks can leave a
  // whole-looking prefix of the file: one that drops ports is applied only
  // once the file has been left alone for a second.
  if (!loaded || !removes_ports(state.config, *loaded)) return false;
  const std::optional<std::uint64_t> age = env.file_age_ms(state.config_path);
  if (!age || *age >= kStillMillis) return false;
  if (still_rounds_ == kStillRounds) {
    loaded = std::unexpected(Error::config_parse(
        state.config_path,
        Error::text(SourceText{
            fmt::format("the file, which removes ports, changed again within a second {} "
                        "times in a row: not applied",
                        kStillRounds),
            "Unsettled { removes_ports: true }"})));
    return false;
  }
  ++still_rounds_;
  wait_ms(env, kStillMillis - *age);
  return true;
}

// The running configuration goes on unless a changed file was applied
// whole.
void Reload::finish(nft::Firewall& firewall, DaemonState& state, const LoopEnvironment& env) {
  std::expected<Config, Error>& loaded = *loaded_;
  // The file as read, when it loaded: what a status compares the file with.
  const std::optional<FileIdentity> read = loaded ? read_identity_ : std::nullopt;
  if (!loaded) {
    BV_ERROR(kCoreTarget, "Failed to reload config: {}", loaded.error().display());
    if (!hint_.empty()) BV_ERROR(kCoreTarget, "{}", hint_);
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    // Equal to the running configuration, so the comparison below ends it.
    loaded = state.config;
  }
  Config& candidate = *loaded;
  if (candidate == state.config) {
    if (read) state.loaded_file = read;
    BV_INFO(kCoreTarget, "No changes, not reapplying config");
    return;
  }

  const std::uint64_t now = env.epoch_secs();
  const ResolvedConfig before = state.resolved;
  if (auto applied = apply_config(firewall, state, resolve(candidate), now);
      !applied) {
    // The change was one transaction that did not commit: the ruleset, the
    // ports' keys and the running configuration are all still the old ones.
    BV_ERROR(kCoreTarget, "Failed to apply config: {}", applied.error().display());
    BV_ERROR(kCoreTarget, "Continuing with old config.");
    return;
  }
  std::swap(state.config, candidate);
  state.loaded_file = read;
  state.loaded_at = env.epoch_secs();
  note_counters_restart(state, &before, state.loaded_at);
  BV_INFO(kCoreTarget, "Reloaded configuration");
  BV_INFO(kCoreTarget, "{}", describe_port_changes(candidate, state.config));
}

}  // namespace brimvale

#include "daemon/tick.h"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "protocol/schedule.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

void write_stderr_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Adds the values of one tick. libnftables dumps the whole ruleset into its
// cache before every command, so a command per value costs O(ports) each and
// O(ports^2) per shared period boundary; one command text for all of them
// pays that once.
bool publish(nft::Firewall& firewall, std::span<const nft::Allowance> batch) {
  if (batch.empty()) return true;
  if (firewall.publish(batch)) return true;
  // The kernel refuses the whole command when one value cannot go in (a
  // valid set filled by another process, say), so the values go one by
  // one: as many get in as there is room for, and each failure is reported
  // on its own, as a single add would.
  BV_DEBUG(kCoreTarget, "Adding {} values in one command failed, adding them one by one",
           batch.size());
  for (const nft::Allowance& a : batch) {
    if (auto allowed = firewall.publish(std::span(&a, 1)); !allowed) {
      // Not retried: the next period brings the next value.
      write_stderr_line(allowed.error().display());
    }
  }
  return false;
}

}  // namespace

bool run_tick(nft::Firewall& firewall, std::map<std::uint16_t, PortState>& ports,
              std::uint64_t now) {
  // Kept across ticks: a quiet tick allocates nothing, and a busy one reuses
  // the capacity of the last. The daemon has one thread; thread_local only
  // keeps tests that run ticks on several threads apart.
  static thread_local std::vector<nft::Allowance> batch;
  batch.clear();

  for (auto& [port, state] : ports) {
    const Schedule schedule = state.config->schedule();
    const std::uint64_t window = schedule.publication_window(now);
    const std::uint64_t timeout = schedule.current_remaining(now);

    std::uint64_t& recorded = state.published;
    if (recorded == window) continue;
    const std::size_t port_start = batch.size();
    bool computed = true;
    for (const KnockKey& key : state.keys) {
      const auto seq = key.value_at(now);
      if (!seq) {
        BV_ERROR(kCoreTarget, "Unable to compute the knock values of port {}: {}", port,
                 seq.error().display());
        computed = false;
        break;
      }
      BV_DEBUG(kCoreTarget, "Allowing sequence {} for port {}", *seq, port);
      batch.push_back(nft::Allowance{.seq = *seq, .port = port, .timeout = timeout});
    }
    if (!computed) {
      // None of the port's values go out, and the window stays unrecorded:
      // the next tick tries again.
      batch.resize(port_start);
      continue;
    }
    // Recorded even when the addition fails below: the next attempt is the
    // next period's value, not a retry.
    recorded = window;
  }

  return publish(firewall, batch);
}

}  // namespace brimvale

/*
 * Two throttles for the control socket. RefusalLog lets the first refusal of a uid be logged at
 * once, then counts later ones until due() reports them once per window. admit_connection caps how
 * many connections each non-root uid and all uids together may keep waiting; root may displace
 * other users' connections.
 */
#include "daemon/control_limits.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/count.h"

namespace brimvale {

std::optional<std::string> RefusalLog::refused(uid_t uid, pid_t pid, std::string_view what,
                                               std::uint64_t now_ms) {
  // try_emplace inserts only when the uid has no window open, so only the first refusal of a
  // window yields a line.
  const auto [minute, first] = minutes_.try_emplace(uid, Minute{.started_ms = now_ms, .counted = 0});
  if (!first) {
    ++minute->second.counted;
    return std::nullopt;
  }
  return fmt::format("Refused {} of uid {}, pid {}", what, uid, pid);
}

std::vector<std::string> RefusalLog::due(std::uint64_t now_ms) {
  std::vector<std::string> lines;
  for (auto it = minutes_.begin(); it != minutes_.end();) {
    Minute& minute = it->second;
    if (now_ms - minute.started_ms < kRefusalReportMs) {
      ++it;
      continue;
    }
    // A quiet window is erased, so the uid's next refusal is logged at once again.
    if (minute.counted == 0) {
      it = minutes_.erase(it);
      continue;
    }
    lines.push_back(fmt::format("Refused {} from uid {} in the last minute",
                                count_of(minute.counted, "request", "requests"), it->first));
    minute = Minute{.started_ms = now_ms, .counted = 0};
    ++it;
  }
  return lines;
}

Admission admit_connection(const std::vector<uid_t>& waiting, uid_t uid,
                           const ConnectionLimits& limits) {
  if (uid != 0) {
    const auto own = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), uid));
    if (own >= limits.max_per_uid) return Admission{.admit = false, .drop = std::nullopt};
  }
  if (waiting.size() < limits.max_waiting) return Admission{};
  // When the queue is full, the first non-root waiter gives way, whoever arrives. For example,
  // with max_waiting 4, waiting {0,1000,1001,0} and uid 1001 arriving under its own cap, index 1
  // is dropped.
  const auto other = std::find_if(waiting.begin(), waiting.end(), [](uid_t u) { return u != 0; });
  if (other != waiting.end()) {
    return Admission{.admit = true,
                     .drop = static_cast<std::size_t>(other - waiting.begin())};
  }
  // Every place is root's.
  if (uid != 0) return Admission{.admit = false, .drop = std::nullopt};
  // Every place is root's and root arrives: the first waiter, index 0, gives way.
  return Admission{.admit = true, .drop = 0};
}

}  // namespace brimvale

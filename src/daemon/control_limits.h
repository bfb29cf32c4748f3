// What keeps the control socket answering under abuse: refusals said at
// most once a minute per user, and a share of the waiting connections per
// user, root's always kept. Pure bookkeeping on the caller's clock, so that
// tables of cases can drive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

/// How long the refusals of one uid are counted before they are said again.
inline constexpr std::uint64_t kRefusalReportMs = 60'000;

/// The refused requests of each uid: the first is said at once, those that
/// follow within the minute are counted and said in one line when it ends.
class RefusalLog {
 public:
  /// A refusal of uid at now_ms. Returns the line to log now (what, as "a
  /// status request", with the peer), or nullopt when it is counted for the
  /// minute's line.
  std::optional<std::string> refused(uid_t uid, pid_t pid, std::string_view what,
                                     std::uint64_t now_ms);

  /// The lines of the uids whose minute has ended with refusals counted
  /// ("Refused 12 requests from uid 65534 in the last minute"); each starts
  /// another minute. A uid whose minute ended quietly is forgotten: its
  /// next refusal is said at once.
  std::vector<std::string> due(std::uint64_t now_ms);

 private:
  struct Minute {
    std::uint64_t started_ms = 0;
    std::uint64_t counted = 0;
  };
  std::map<uid_t, Minute> minutes_;
};

/// The limits on connections whose request has not been answered yet.
struct ConnectionLimits {
  /// In all; past it a connection of a user other than root goes.
  std::size_t max_waiting = 16;
  /// Of one uid other than root's; a connection past it is refused at once.
  std::size_t max_per_uid = 4;
};

/// What to do with a new connection of uid, given the uids of those that
/// wait (oldest first).
struct Admission {
  /// False: refuse the new connection at once.
  bool admit = true;
  /// The index of a waiting connection to drop to make room.
  std::optional<std::size_t> drop{};
  friend bool operator==(const Admission&, const Admission&) = default;
};

/// Root is always admitted: when all places are taken, the oldest
/// connection of another user goes (only root's own when no other waits).
/// Another user is refused past its own share; when all places are taken
/// the oldest connection of a user other than root goes, and when all of
/// them are root's the new one is refused.
Admission admit_connection(const std::vector<uid_t>& waiting, uid_t uid,
                           const ConnectionLimits& limits);

}  // namespace brimvale

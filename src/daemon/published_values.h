// Which knock values the daemon published on a port, as a knock record
// read at a given moment may carry them: the one test that tells the
// daemon's own records from those of any other rule logging to its group
// with its prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/state.h"

namespace brimvale {

/// How long after its value stopped being valid a knock's record may still
/// be read: the group sends it at once, but the loop may be busy for a
/// moment, and the kernel lets a value go up to a second after the time
/// the daemon reckons with.
inline constexpr std::uint64_t kRecordLatenessSecs = 5;

/// The key (its name or "#2") whose value `value` the daemon published on
/// port and could have been knocked with shortly before now: a value of one
/// of the port's keys for a period p (its start s = p * period), which the
/// kernel held from s to s + period + tolerance, a span that reaches into
/// the last kRecordLatenessSecs before now. nullopt for any other value.
/// Computes every value of the window: PublishedValues answers the same
/// from what it kept.
std::optional<std::string> key_of(const DaemonState& state, std::uint16_t port,
                                  std::uint32_t value, std::uint64_t now);

/// Where a value the port refused stands among its keys' values.
struct RefusedValue {
  enum class Kind {
    Ahead,   ///< a key's value for a later period
    Behind,  ///< a key's value for an earlier period, no longer valid
    Used,    ///< a value used already, or one valid now all the same
    None,    ///< no key's value within the periods looked at
  };
  Kind kind = Kind::None;
  /// Ahead and Behind: the key's name (or "#2").
  std::string key;
  /// Ahead and Behind: how far the value's period is from the current one;
  /// None: how far each way the values were looked at.
  std::uint64_t seconds = 0;
  /// Ahead and Behind: the key's fingerprint, where known.
  std::string fingerprint{};
  friend bool operator==(const RefusedValue&, const RefusedValue&) = default;
};

/// key_of with the values of each port's window kept between calls and
/// moved along with the periods: a record costs a lookup, not an HMAC per
/// key and period (a port may have thousands of keys, and a burst of knocks
/// or a foreign rule thousands of records). The window reaches
/// Schedule::explained_periods ahead and behind too, for explain.
class PublishedValues {
 public:
  std::optional<std::string> key_of(const DaemonState& state, std::uint16_t port,
                                     std::uint32_t value, std::uint64_t now);

  /// Why the port refused a packet with this value at now: the daemon's
  /// copy of the port's used values, then its keys' values of the
  /// explained periods around now. The nearest period wins.
  RefusedValue explain(const DaemonState& state, std::uint16_t port, std::uint32_t value,
                       std::uint64_t now);

 private:
  struct Where {
    std::uint64_t period_number = 0;
    std::size_t key = 0;
  };
  struct Window {
    /// What the values were made from: the configuration's load time, the
    /// keys and the port's timing. Any change starts the window anew.
    std::uint64_t loaded_at = 0;
    const void* keys = nullptr;
    std::size_t key_count = 0;
    std::uint64_t period = 0;
    std::uint64_t tolerance = 0;
    /// The period number of values.front(); values[i] holds the keys'
    /// values of period first + i, in key order.
    std::uint64_t first = 0;
    std::deque<std::vector<std::uint32_t>> values;
    /// Each value to every period and key that made it.
    std::unordered_multimap<std::uint32_t, Where> where;
  };

  /// Brings the port's window to the periods first..last.
  static void move_to(Window& window, const std::vector<KnockKey>& keys, std::uint64_t first,
                      std::uint64_t last);
  /// The port's window brought to now; null for a port not protected.
  Window* window_at(const DaemonState& state, std::uint16_t port, std::uint64_t now);

  std::map<std::uint16_t, Window> windows_;
};

}  // namespace brimvale

// One element of a set keyed by TCP sequence numbers (the daemon's valid
// and invalidated sets, keyed by value and port; a port's own of the
// earlier layout, by value alone), as the kernel reports it: in a listing
// of the set, or in the event of its deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brimvale {

struct SequenceElement {
  std::uint32_t value = 0;
  /// The port the key holds; none for a key of the value alone.
  std::optional<std::uint16_t> port;
  /// Milliseconds until the kernel drops it: none for an element without a
  /// timeout, 0 for one whose time is up but that the kernel has not
  /// collected yet.
  std::optional<std::uint64_t> expires_ms;
  friend bool operator==(const SequenceElement&, const SequenceElement&) = default;
};

/// The elements of one set, or none when the table holds no such set.
using SequenceSet = std::optional<std::vector<SequenceElement>>;

}  // namespace brimvale

// What the lines about knocks, refusals, the guess limit and bans carry
// beside their text under the journal, so that fail2ban or a log shipper
// finds the source without reading the prose. The names and words are
// fixed; a new kind of line is a new word, never a changed one:
//
//   BRIMVALE_EVENT      knock_accepted, knock_refused, limited, banned,
//                       unbanned, unban_failed
//   BRIMVALE_PORT       the port; an unban on every port has none
//   BRIMVALE_SOURCE     the source address (an unban: the address or
//                       prefix asked for)
//   BRIMVALE_KEY        the key's name (knock_accepted, and knock_refused
//                       when a key's value for another period came);
//                       never its PSK, never the value
//   BRIMVALE_REASON     knock_refused: no_key, clock_ahead, clock_behind,
//                       replay
//   BRIMVALE_BAN_SECS   banned: how long the ban lasts
//   BRIMVALE_LIFTED     unbanned: how many bans were lifted
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "daemon/published_values.h"

namespace brimvale {

enum class KnockEvent { KnockAccepted, KnockRefused, Limited, Banned, Unbanned, UnbanFailed };

/// BRIMVALE_EVENT of an event.
std::string_view event_word(KnockEvent event);

/// BRIMVALE_REASON of a refusal.
std::string_view refusal_word(RefusedValue::Kind kind);

/// One line's facts; what is not given is not sent.
struct EventFacts {
  KnockEvent event;
  std::optional<std::uint16_t> port;
  std::string source;
  std::optional<std::string> key{};
  std::optional<RefusedValue::Kind> refusal{};
  std::optional<std::uint64_t> ban_secs{};
  std::optional<std::uint64_t> lifted{};
};

/// The fields, BRIMVALE_EVENT first, then in the order of the table above.
std::vector<log::JournalField> event_fields(const EventFacts& facts);

}  // namespace brimvale

/*
 * Gives the words for refusal actions and record kinds, and writes and reads the prefixes of nflog
 * records. A record prefix is kRecordPrefix, then a kind word, then optionally a blank and a port.
 * parse_record_prefix is the inverse of both record_prefix overloads: it accepts a prefix without
 * a port only for Limited and Banned, and never accepts port 0.
 */
#include "firewall/ruleset.h"

#include <fmt/format.h>

namespace brimvale::nft {

std::string_view action_word(Action action) {
  return action == Action::Reject ? "reject" : "drop";
}

Action action_of(const PortSettings& settings) {
  return settings.reject ? Action::Reject : Action::Drop;
}

namespace {

// Reached only for a value outside the four enumerators.
std::string_view kind_word(RecordKind kind) {
  switch (kind) {
    case RecordKind::Knock:
      return "knock";
    case RecordKind::Limited:
      return "limited";
    case RecordKind::Banned:
      return "banned";
    case RecordKind::Refused:
      return "refused";
  }
  return "knock";
}

}  // namespace

std::string record_prefix(RecordKind kind, std::uint16_t port) {
  return fmt::format("{}{} {}", kRecordPrefix, kind_word(kind), port);
}

std::string record_prefix(RecordKind kind) {
  return fmt::format("{}{}", kRecordPrefix, kind_word(kind));
}

// "brimvale limited 22" gives Limited on port 22, "brimvale banned" gives Banned with no port, and
// "brimvale knock" gives nullopt.
std::optional<RecordOrigin> parse_record_prefix(std::string_view prefix) {
  if (!prefix.starts_with(kRecordPrefix)) return std::nullopt;
  prefix.remove_prefix(kRecordPrefix.size());
  // With no blank, npos makes the word the whole rest of the prefix.
  const std::size_t blank = prefix.find(' ');
  const std::string_view word = prefix.substr(0, blank);
  RecordOrigin origin;
  if (word == kind_word(RecordKind::Knock)) {
    origin.kind = RecordKind::Knock;
  } else if (word == kind_word(RecordKind::Limited)) {
    origin.kind = RecordKind::Limited;
  } else if (word == kind_word(RecordKind::Banned)) {
    origin.kind = RecordKind::Banned;
  } else if (word == kind_word(RecordKind::Refused)) {
    origin.kind = RecordKind::Refused;
  } else {
    // An unknown kind word rejects the prefix before any port is read.
    return std::nullopt;
  }
  if (blank == std::string_view::npos) {
    // Only the guess limit's records come from chains that ports share.
    if (origin.kind != RecordKind::Limited && origin.kind != RecordKind::Banned) {
      return std::nullopt;
    }
    return origin;
  }
  // Port 0 is never protected, so no record names it.
  const auto port = parse_port(prefix.substr(blank + 1));
  if (!port || *port == 0) return std::nullopt;
  origin.port = *port;
  return origin;
}

}  // namespace brimvale::nft

#include "daemon/knock_records_events.h"

namespace brimvale {

std::string_view event_word(KnockEvent event) {
  switch (event) {
    case KnockEvent::KnockAccepted: return "knock_accepted";
    case KnockEvent::KnockRefused: return "knock_refused";
    case KnockEvent::Limited: return "limited";
    case KnockEvent::Banned: return "banned";
    case KnockEvent::Unbanned: return "unbanned";
    case KnockEvent::UnbanFailed: break;
  }
  return "unban_failed";
}

std::string_view refusal_word(RefusedValue::Kind kind) {
  switch (kind) {
    case RefusedValue::Kind::Ahead: return "clock_ahead";
    case RefusedValue::Kind::Behind: return "clock_behind";
    case RefusedValue::Kind::Used: return "replay";
    case RefusedValue::Kind::None: break;
  }
  return "no_key";
}

std::vector<log::JournalField> event_fields(const EventFacts& facts) {
  std::vector<log::JournalField> out;
  out.push_back({"BRIMVALE_EVENT", std::string(event_word(facts.event))});
  if (facts.port) out.push_back({"BRIMVALE_PORT", std::to_string(*facts.port)});
  out.push_back({"BRIMVALE_SOURCE", facts.source});
  if (facts.key) out.push_back({"BRIMVALE_KEY", *facts.key});
  if (facts.refusal) out.push_back({"BRIMVALE_REASON", std::string(refusal_word(*facts.refusal))});
  if (facts.ban_secs) out.push_back({"BRIMVALE_BAN_SECS", std::to_string(*facts.ban_secs)});
  if (facts.lifted) out.push_back({"BRIMVALE_LIFTED", std::to_string(*facts.lifted)});
  return out;
}

}  // namespace brimvale

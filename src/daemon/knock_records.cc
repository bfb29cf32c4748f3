#include "daemon/knock_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/count.h"
#include "base/logging.h"
#include "daemon/apply.h"
#include "daemon/knock_records_events.h"
#include "daemon/used_values.h"
#include "firewall/layout.h"
#include "firewall/ruleset.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

class NflogRecords final : public RecordSource {
 public:
  explicit NflogRecords(NflogReader reader) : reader_(std::move(reader)) {}
  int fd() const override { return reader_.fd(); }
  std::expected<PacketRecords, Error> read() override { return reader_.read_pending(); }

 private:
  NflogReader reader_;
};

/// How a refusal names a key: the name the configuration gives it. What
/// tells two keys of one name apart belongs right after it.
// The key as status shows it: its name and, where known, its fingerprint.
std::string key_words(const RefusedValue& refused) {
  if (refused.fingerprint.empty()) return fmt::format("key {}", refused.key);
  return fmt::format("key {} ({})", refused.key, refused.fingerprint);
}

}  // namespace

std::string refusal_reason(const RefusedValue& refused) {
  switch (refused.kind) {
    case RefusedValue::Kind::Ahead:
      return fmt::format(
          "the value of {} for a period {} s ahead: the client's clock is about {} s ahead (or "
          "its period setting differs)",
          key_words(refused), refused.seconds, refused.seconds);
    case RefusedValue::Kind::Behind:
      return fmt::format(
          "the value of {} from {} s ago: the client's clock is about {} s behind",
          key_words(refused), refused.seconds, refused.seconds);
    case RefusedValue::Kind::Used:
      return "a value already used (a replay, or a second connection with one value)";
    case RefusedValue::Kind::None:
      break;
  }
  return fmt::format("no key's value within {} s of now: a wrong PSK, port or period",
                     refused.seconds);
}

std::expected<std::unique_ptr<RecordSource>, Error> open_nflog_records(std::uint16_t group) {
  auto reader = NflogReader::open(group);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::make_unique<NflogRecords>(std::move(*reader));
}

std::uint64_t reopen_backoff_secs(unsigned failures) {
  if (failures == 0) return 0;
  if (failures > 6) return 60;
  return std::min<std::uint64_t>(60, std::uint64_t{1} << (failures - 1));
}

KnockRecords::KnockRecords(RecordSourceOpener open, std::function<std::uint64_t()> epoch_secs,
                           std::function<std::uint64_t()> monotonic_ms)
    : open_(std::move(open)),
      epoch_secs_(std::move(epoch_secs)),
      monotonic_ms_(std::move(monotonic_ms)) {}

int KnockRecords::fd() const { return source_ ? source_->fd() : -1; }

void KnockRecords::open_group(DaemonState& state) {
  const std::uint16_t group = state.resolved.log_group;
  if (group_ != group) {
    group_ = group;
    source_.reset();
    last_group_sequence_.reset();
    open_failures_ = 0;
    reopen_at_ms_ = 0;
    state.records_unavailable.reset();
  }
  if (source_ || monotonic_ms_() < reopen_at_ms_) return;
  auto opened = open_(group);
  if (opened) {
    source_ = std::move(*opened);
    if (open_failures_ > 0) {
      BV_INFO(kCoreTarget, "Knock records of nflog group {} available after {}", group,
              count_of(open_failures_ + 1, "attempt", "attempts"));
    }
    open_failures_ = 0;
    state.records_unavailable.reset();
    return;
  }
  const std::string why = opened.error().display();
  if (open_failures_ == 0) {
    // The protection does not need the records: said once, then tried
    // again quietly.
    BV_WARN(kCoreTarget, "Knock records of nflog group {} unavailable: {}; trying again", group,
            why);
  }
  ++open_failures_;
  reopen_at_ms_ = monotonic_ms_() + 1000 * reopen_backoff_secs(open_failures_);
  state.records_unavailable = fmt::format("nflog group {}: {}", group, why);
}

void KnockRecords::serve(nft::Firewall& firewall, DaemonState& state) {
  const std::uint64_t now = epoch_secs_();
  open_group(state);
  if (source_) {
    auto read = source_->read();
    if (!read) {
      BV_DEBUG(kCoreTarget, "Reading knock records failed: {}", read.error().display());
      lost_ = true;
      recopy_pending_ = true;
    } else {
      if (read->overflowed) {
        lost_ = true;
        recopy_pending_ = true;
      }
      for (const PacketRecord& record : read->records) take(record, state, now);
    }
  }
  if (recopy_pending_ && now >= next_recopy_) recopy_used(firewall, state, now);
  if (forgotten_at_ != now) {
    forget_expired(state, now);
    forgotten_at_ = now;
  }
  for (auto* quiet : {&quiet_until_, &refused_quiet_until_}) {
    std::erase_if(*quiet, [&](const auto& entry) { return entry.second <= now; });
  }
  if (now >= next_report_) {
    report_left_out(firewall, state);
    if (ignored_ > 0) {
      BV_WARN(kCoreTarget,
              "Knock records ignored in the last minute (not a value the daemon published): {}",
              ignored_);
      ignored_ = 0;
    }
    next_report_ = now + kReportSecs;
  }
}

void KnockRecords::recopy_used(nft::Firewall& firewall, DaemonState& state, std::uint64_t now) {
  // A lost knock record is a used value the daemon has no copy of; the
  // kernel still holds it, and the invalidated sets are small (published
  // values only).
  auto held = firewall.held_values(state.resolved.port_numbers());
  next_recopy_ = now + kRecopySecs;
  if (!held) {
    BV_DEBUG(kCoreTarget, "Reading the used values after lost records failed: {}",
             held.error().display());
    return;
  }
  for (const nft::HeldValue& v : *held) {
    remember_used(state, v.port, v.value, now + v.remaining);
  }
  recopy_pending_ = false;
}

void KnockRecords::take(const PacketRecord& record, DaemonState& state, std::uint64_t now) {
  if (record.group_sequence) {
    // The group numbers its records one by one: a gap is records lost on
    // the way, which the counters show as left out.
    if (last_group_sequence_ && *record.group_sequence != *last_group_sequence_ + 1) {
      lost_ = true;
      recopy_pending_ = true;
    }
    last_group_sequence_ = record.group_sequence;
  }
  const auto origin = nft::parse_record_prefix(record.prefix);
  if (!origin) return;
  // A record of a chain that many ports share is the port the packet was
  // sent to: the guess limit sees it before any DNAT.
  const std::uint16_t port = origin->port.value_or(record.headers.destination_port);
  const ResolvedPort* config = state.resolved.find(port);
  if (config == nullptr) return;
  const std::string address = address_text(record.headers);

  if (origin->kind == nft::RecordKind::Knock) {
    const std::uint32_t value = record.headers.sequence;
    const std::optional<std::string> key = published_.key_of(state, port, value, now);
    if (!key) {
      // The daemon's rule records only values it published: this one is
      // another program's, logging to the group with the daemon's prefix.
      ++ignored_;
      return;
    }
    ++received_[port].knocks;
    BV_DEBUG(kCoreTarget, "Knock record on port {} from {}: value {}", port, address, value);
    BV_LOG_FIELDS(log::Level::Info, kCoreTarget,
                  event_fields({.event = KnockEvent::KnockAccepted,
                                .port = port,
                                .source = address,
                                .key = *key}),
                  "Knock accepted on port {} from {}, key {}", port, address, *key);
    // Only a port whose keys published the value gets this far.
    state.ports.at(port).last_knock = KnockSeen{.epoch_secs = now, .source = address, .key = *key};
    // The kernel holds it for its set's timeout from the knock on.
    remember_used(state, port, value, now + config->schedule().set_timeout());
    return;
  }

  if (origin->kind == nft::RecordKind::Refused) {
    take_refused(port, address, record.headers.sequence, state, now);
    return;
  }

  ++received_[port].limited;
  std::uint64_t& quiet = quiet_until_[{port, address}];
  if (quiet > now) return;
  const std::uint64_t ban = config->settings.guess_ban;
  if (origin->kind == nft::RecordKind::Banned && ban > 0) {
    BV_LOG_FIELDS(log::Level::Info, kCoreTarget,
                  event_fields({.event = KnockEvent::Banned,
                                .port = port,
                                .source = address,
                                .ban_secs = ban}),
                  "Source {} banned on port {} for {} s", address, port, ban);
    // Its attempts are refused without a record until the ban ends.
    quiet = now + ban;
  } else {
    BV_LOG_FIELDS(log::Level::Info, kCoreTarget,
                  event_fields({.event = KnockEvent::Limited, .port = port, .source = address}),
                  "Source {} over the guess limit on port {}", address, port);
    quiet = now + kReportSecs;
  }
}

void KnockRecords::take_refused(std::uint16_t port, const std::string& address,
                                std::uint32_t value, const DaemonState& state,
                                std::uint64_t now) {
  ++received_[port].refused;
  BV_DEBUG(kCoreTarget, "Refusal record on port {} from {}: value {}", port, address, value);
  std::uint64_t& quiet = refused_quiet_until_[{port, address}];
  if (quiet > now) return;
  quiet = now + kReportSecs;
  // Explained only when said: a flood from one source costs a lookup a
  // minute, and from many sources the record limit bounds the lookups.
  const RefusedValue refused = published_.explain(state, port, value, now);
  const bool names_key =
      refused.kind == RefusedValue::Kind::Ahead || refused.kind == RefusedValue::Kind::Behind;
  BV_LOG_FIELDS(log::Level::Info, kCoreTarget,
                event_fields({.event = KnockEvent::KnockRefused,
                              .port = port,
                              .source = address,
                              .key = names_key ? std::optional(refused.key) : std::nullopt,
                              .refusal = refused.kind}),
                "Knock refused on port {} from {}: {}", port, address, refusal_reason(refused));
}

void KnockRecords::report_left_out(nft::Firewall& firewall, const DaemonState& state) {
  // Knock records have no limit: one can only be lost on the way. The
  // limit of the guess-limit and refusal records lets a whole burst
  // through before it leaves anything out: while no port sent that many
  // since the last reading and nothing was lost on the way, nothing can
  // have been left out, and the counters need not be read (the next
  // reading covers this span too). Knocks cost no listing.
  bool worth_reading = !counted_once_ || lost_;
  for (const auto& [port, got] : received_) {
    worth_reading = worth_reading || got.limited >= nft::kRecordBurst ||
                    got.refused >= nft::kRecordBurst;
  }
  if (!worth_reading) return;
  const nft::Protection want = wanted_protection(state.resolved);
  auto statuses = firewall.counters(want);
  if (!statuses) {
    BV_DEBUG(kCoreTarget, "Reading the rule counters failed: {}", statuses.error().display());
    return;
  }
  std::int64_t left_out = 0;
  std::map<std::uint16_t, Counted> counted;
  for (std::size_t i = 0; i < want.ports.size(); ++i) {
    const std::uint16_t port = want.ports[i].settings.port;
    const nft::PortStatus& status = (*statuses)[i];
    const Counted now_counted{status.knocks_accepted, status.limited_attempts,
                              status.unknocked_refused};
    counted[port] = now_counted;
    const auto before = counted_.find(port);
    // A port new since the last reading, or whose rules were written anew
    // (their counters start again): its records of the span are not
    // weighed.
    if (!counted_once_ || before == counted_.end() ||
        now_counted.knocks < before->second.knocks ||
        now_counted.limited < before->second.limited ||
        now_counted.refused < before->second.refused) {
      continue;
    }
    const Received got = received_.contains(port) ? received_.at(port) : Received{};
    left_out += static_cast<std::int64_t>(now_counted.knocks - before->second.knocks) -
                static_cast<std::int64_t>(got.knocks) +
                static_cast<std::int64_t>(now_counted.limited - before->second.limited) -
                static_cast<std::int64_t>(got.limited) +
                static_cast<std::int64_t>(now_counted.refused - before->second.refused) -
                static_cast<std::int64_t>(got.refused);
  }
  counted_ = std::move(counted);
  received_.clear();
  counted_once_ = true;
  lost_ = false;
  // Records on their way when the counters were read arrive later: they
  // count against what is reported next.
  left_out_balance_ += left_out;
  if (left_out_balance_ > 0) {
    BV_INFO(kCoreTarget, "Knock and guess-limit records left out in the last minute: {}",
            left_out_balance_);
    left_out_balance_ = 0;
  }
}

}  // namespace brimvale

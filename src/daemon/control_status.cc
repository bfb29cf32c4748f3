#include "daemon/control_status.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/version.h"
#include "daemon/apply.h"
#include "sys/nft_table_read.h"

namespace brimvale {
namespace {

/// The bans listed `age` seconds ago as they stand now: their times aged,
/// those run out left out.
std::vector<nft::BannedSource> aged(const std::vector<nft::BannedSource>& listed,
                                    std::uint64_t age) {
  std::vector<nft::BannedSource> out;
  for (nft::BannedSource ban : listed) {
    if (ban.expires) {
      if (*ban.expires <= age) continue;
      *ban.expires -= age;
    }
    out.push_back(std::move(ban));
  }
  return out;
}

/// Whether the bans listed last still answer a request at now.
bool bans_kept(const ListedBans& bans, std::uint64_t now) {
  return bans.sources && now >= bans.at && now - bans.at < kBansKeptSecs;
}

/// What a reload would find: nothing while the file holds the bytes the
/// running configuration was loaded from; else the file as parsed, compared
/// as the reload compares it, parsed again only when the file or the
/// running configuration changed since the last look (a parse of thousands
/// of ports is worth sparing every request).
const ReloadCheck& reload_check(const DaemonState& state, ReloadCheck& last) {
  auto identity = file_identity(state.config_path);
  if (identity && state.loaded_file == *identity) {
    // The very bytes the running configuration was loaded from.
    last = ReloadCheck{.file = std::move(*identity), .path = state.config_path,
                       .loaded_at = state.loaded_at, .pending = false, .reason = {}};
    return last;
  }
  if (identity && last.file == *identity && last.path == state.config_path &&
      last.loaded_at == state.loaded_at) {
    return last;
  }
  last = ReloadCheck{.file = std::nullopt, .path = state.config_path,
                     .loaded_at = state.loaded_at, .pending = false, .reason = {}};
  auto on_disk = load_config(state.config_path);
  if (!on_disk) {
    last.pending = true;
    last.reason = "the file on disk does not load: " + on_disk.error().display();
  } else if (!(*on_disk == state.config)) {
    last.pending = true;
    last.reason = "the file on disk differs from the running configuration";
  }
  // Kept only when the file read for its identity is the one parsed: a
  // file that changed in between is looked at again next time.
  if (identity) {
    auto after = file_identity(state.config_path);
    if (after && *after == *identity) last.file = std::move(*identity);
  }
  return last;
}

/// The daemon's report of table: the kernel's word on each port, with what
/// the daemon itself knows of it.
StatusReport finished(nft::TableReport table, const DaemonState& state, bool banned, bool kept,
                      std::uint64_t now, StatusMemory& memory) {
  ListedBans& bans = memory.bans;
  if (kept) {
    table.banned = aged(*bans.sources, now - bans.at);
    const std::vector<std::uint16_t> ports = state.resolved.port_numbers();
    for (std::size_t i = 0; i < table.ports.size() && i < ports.size(); ++i) {
      const std::uint16_t port = ports[i];
      table.ports[i].banned_sources = static_cast<std::uint64_t>(
          std::count_if(table.banned->begin(), table.banned->end(),
                        [&](const nft::BannedSource& b) { return b.port == port; }));
    }
  } else if (banned) {
    bans = ListedBans{.sources = table.banned, .at = now};
  }
  StatusReport report = report_of(state.resolved, table);
  for (PortReport& port : report.ports) {
    const auto known = state.ports.find(port.settings.port);
    if (known == state.ports.end()) continue;
    const PortState& facts = known->second;
    port.counting_since = facts.counting_since;
    port.last_knock = facts.last_knock;
    // The values as the daemon published them and saw them used: two
    // listings per port would hold the loop up, at scale, for every ask.
    if (port.status.state == nft::PortState::Protected) {
      auto valid = valid_values(facts.keys, facts.config->schedule(), now);
      port.status.valid_values = valid ? valid->size() : 0;
      port.status.used_values = static_cast<std::uint64_t>(
          std::count_if(facts.used.begin(), facts.used.end(),
                        [&](const auto& value) { return value.second > now; }));
    }
  }
  DaemonFacts facts{.pid = static_cast<std::int64_t>(getpid()),
                    .version = kVersion,
                    .config_path = state.config_path,
                    .loaded_at = state.loaded_at,
                    .reload_pending = false,
                    .reload_reason = {},
                    .records_unavailable = state.records_unavailable.value_or("")};
  const ReloadCheck& found = reload_check(state, memory.reload);
  facts.reload_pending = found.pending;
  facts.reload_reason = found.reason;
  report.daemon = std::move(facts);
  return report;
}

}  // namespace

std::shared_ptr<const nft::WantedTable> WantedTables::of(const ResolvedConfig& config) {
  if (!wanted_ || ports_ != config.ports || global_exempt_ != config.global_exempt ||
      leave_ != config.leave) {
    wanted_ = std::make_shared<const nft::WantedTable>(wanted_protection(config));
    ports_ = config.ports;
    global_exempt_ = config.global_exempt;
    leave_ = config.leave;
  }
  return wanted_;
}

void StatusJob::start_over() {
  read_.reset();
  table_.reset();
  wanted_.reset();
  ++restarts_;
}

std::optional<std::expected<StatusReport, Error>> StatusJob::share(nft::Firewall& firewall,
                                                                   const DaemonState& state,
                                                                   std::uint64_t now,
                                                                   StatusMemory& memory) {
  if (!read_) {
    kept_ = banned_ && bans_kept(memory.bans, now);
    wanted_ = memory.wanted.of(state.resolved);
    read_ = firewall.begin_report(wanted_, nft::ReportScope{.values = false, .bans = banned_ && !kept_});
    return std::nullopt;
  }
  if (!table_) {
    auto table = (*read_)();
    if (!table) return std::nullopt;
    if (!*table) return std::unexpected(std::move(table->error()));
    table_ = std::move(**table);
    return std::nullopt;
  }
  // A reload between the shares replaced the ports the table was compared
  // with; an unban, or their age, dropped the bans counted on.
  if (memory.wanted.of(state.resolved) != wanted_ || (kept_ && !bans_kept(memory.bans, now))) {
    start_over();
    return std::nullopt;
  }
  return finished(std::move(*table_), state, banned_, kept_, now, memory);
}

std::optional<std::expected<StatusReport, Error>> StatusJob::step(
    nft::Firewall& firewall, const DaemonState& state, std::uint64_t now, StatusMemory& memory,
    const std::function<bool()>& more_time) {
  do {
    if (auto done = share(firewall, state, now, memory)) return done;
  } while (more_time());
  return std::nullopt;
}

std::optional<std::expected<std::string, Error>> StatusAnswer::step(
    nft::Firewall& firewall, const DaemonState& state, std::uint64_t now, StatusMemory& memory,
    const std::function<bool()>& more_time) {
  do {
    if (json_) {
      if (auto document = json_->step()) return std::move(*document);
      continue;
    }
    auto report = job_.step(firewall, state, now, memory, [] { return false; });
    if (!report) continue;
    if (!*report) return std::unexpected(std::move(report->error()));
    report_ = std::make_unique<StatusReport>(std::move(**report));
    json_.emplace(*report_);
  } while (more_time());
  return std::nullopt;
}

std::expected<StatusReport, Error> daemon_status(nft::Firewall& firewall,
                                                 const DaemonState& state, bool banned,
                                                 std::uint64_t now, ListedBans& bans,
                                                 ReloadCheck& reload) {
  StatusMemory memory{.bans = std::move(bans), .reload = std::move(reload), .wanted = {}};
  StatusJob job(banned);
  std::optional<std::expected<StatusReport, Error>> done;
  while (!(done = job.step(firewall, state, now, memory, [] { return true; }))) {
  }
  bans = std::move(memory.bans);
  reload = std::move(memory.reload);
  return std::move(*done);
}

nft::CommandRunner::TableSteps nft_table_steps(std::span<const std::string> elements) {
  auto reading = nft::TableReading::begin("brimvale", {elements.begin(), elements.end()});
  return [reading = std::move(reading)]() mutable -> std::optional<nft::CommandRunner::TableRead> {
    if (!reading) return nft::CommandRunner::TableRead(std::unexpected(reading.error()));
    return reading->step();
  };
}

}  // namespace brimvale

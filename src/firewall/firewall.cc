#include "firewall/firewall.h"

#include <fmt/format.h>
#include <malloc.h>

#include <optional>
#include <span>

#include "base/logging.h"
#include "firewall/commands.h"
#include "firewall/live_table.h"
#include "firewall/planner.h"

namespace brimvale::nft {
namespace {

/// Whether a set of the table holds TCP sequence numbers (the valid or
/// used values, or a port's of the earlier layout).
bool sequence_set(std::string_view name) {
  return name == kValidSet || name == kInvalidatedSet || port_of(name, kEarlierValidSet) ||
         port_of(name, kEarlierInvalidatedSet);
}

/// Adds the elements of the named sets of sequence numbers to live, read
/// through the runner's own way for them (small sets: their size is a few
/// values per key).
std::expected<void, Error> read_sequence_elements(CommandRunner& runner, LiveTable& live,
                                                  const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto read = runner.sequence_sets(names);
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < names.size() && i < read->size(); ++i) {
    // A set gone since the structure was read holds nothing to carry.
    std::vector<LiveElement> found;
    for (const SequenceElement& e : (*read)[i].value_or(std::vector<SequenceElement>{})) {
      // One whose time is up is as good as gone.
      if (e.expires_ms && *e.expires_ms == 0) continue;
      LiveElement element{.key = e.port ? value_key(e.value, *e.port) : std::to_string(e.value),
                          .data = {},
                          .expires = std::nullopt,
                          .packets = std::nullopt};
      if (e.expires_ms) element.expires = *e.expires_ms / 1000;
      found.push_back(std::move(element));
    }
    live.sets.at(names[i]).elements = std::move(found);
  }
  return {};
}

/// Hands back, when it goes out of scope whichever way the operation ends,
/// the memory that a listing and a plan took: the library's copy of the
/// ruleset goes with a fresh context, and the freed heap to the system. The
/// daemon idles between changes; what one change needed at its peak should
/// not stay with it.
/// What the library holds grows with the texts it reads and writes (some
/// twenty to forty times their size), whatever the table's layout, so the
/// texts are weighed. A small table is not worth it: a fresh context
/// fetches the ruleset again for the next command, which costs more than a
/// small copy takes.
class GiveBack {
 public:
  explicit GiveBack(CommandRunner& runner) : runner_(runner) {}
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    if (bytes_ <= kLargeText) return;
    runner_.renew();
    malloc_trim(0);
  }

  /// Takes the bytes of a listing or of a command text.
  void weigh(std::size_t bytes) { bytes_ += bytes; }

 private:
  /// About a hundred ports of start-up text, fifty of a structure listing.
  static constexpr std::size_t kLargeText = 256 << 10;
  CommandRunner& runner_;
  std::size_t bytes_ = 0;
};

/// Adds the elements of the named sets to live: the sets of sequence
/// numbers through the runner's own way for them, the others listing one
/// set at a time: a listing of the whole table would bring the guess
/// limit's sets along, which a flood can fill, into the library's memory
/// and ours. The listings' bytes go to give_back.
std::expected<void, Error> read_elements(CommandRunner& runner, LiveTable& live,
                                         const std::vector<std::string>& all_names,
                                         GiveBack& give_back) {
  std::vector<std::string> sequences;
  std::vector<std::string> names;
  for (const std::string& name : all_names) {
    const auto set = live.sets.find(name);
    if (set == live.sets.end()) continue;
    (sequence_set(name) && !set->second.map ? sequences : names).push_back(name);
  }
  if (auto read = read_sequence_elements(runner, live, sequences); !read) {
    return std::unexpected(std::move(read.error()));
  }
  for (const std::string& name : names) {
    const auto set = live.sets.find(name);
    if (set == live.sets.end()) continue;
    auto listing = runner.run_json_listing(list_set_command(name, set->second.map));
    if (!listing) return std::unexpected(std::move(listing.error()));
    give_back.weigh(listing->size());
    auto table = parse_live_table(*listing);
    if (!table) return std::unexpected(std::move(table.error()));
    // A set the listing does not hold (gone since the structure was read)
    // holds nothing to carry.
    std::vector<LiveElement> found;
    if (*table) {
      const auto from = (*table)->sets.find(name);
      if (from != (*table)->sets.end() && from->second.elements) found = *from->second.elements;
    }
    set->second.elements = std::move(found);
  }
  return {};
}

/// The table's structure, without the elements of the sets that the packet
/// path fills (the guess limit's, which a flood can fill), and with those of
/// the maps and the exempt sets, which the plan compares. nullopt when the
/// table does not exist. Straight from the kernel where the runner can: a
/// listing through the library costs a copy of every rule in its cache and
/// in the JSON text, the larger part of a small change's time. The
/// listings' bytes go to give_back.
std::expected<std::optional<LiveTable>, Error> read_table(CommandRunner& runner,
                                                          GiveBack& give_back) {
  const std::vector<std::string> maps{std::string(kPortsMap), std::string(kGuessPortsMap)};
  if (auto lean = runner.read_table(maps)) {
    if (!*lean) return std::unexpected(std::move(lean->error()));
    std::optional<LiveTable> table = std::move(**lean);
    if (!table) return table;
    // The exempt sets hold intervals, which the kernel keeps as their
    // bounds: the library's listing gives them in nft's words, the
    // prefixes the plan compares. A listing of one set costs about a
    // millisecond.
    std::vector<std::string> exempt;
    for (const auto& [name, set] : table->sets) {
      if (exempt_set(name)) exempt.push_back(name);
    }
    auto read = read_elements(runner, *table, exempt, give_back);
    if (!read) return std::unexpected(std::move(read.error()));
    return table;
  }
  auto listing = runner.run_json_listing(kListStructureCommand, Elements::LeftOut);
  if (!listing) return std::unexpected(std::move(listing.error()));
  give_back.weigh(listing->size());
  auto table = parse_live_table(*listing, Elements::LeftOut);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return table;
  std::vector<std::string> compared;
  for (const auto& [name, set] : (*table)->sets) {
    if (name == kPortsMap || name == kGuessPortsMap || exempt_set(name)) {
      compared.push_back(name);
    }
  }
  auto read = read_elements(runner, **table, compared, give_back);
  if (!read) return std::unexpected(std::move(read.error()));
  return table;
}

/// The table for reading only (status, counters): its structure with the
/// rules' counters, and the elements of the named sets. Straight from the
/// kernel where the runner can, which costs what the table holds and
/// leaves no copy of the ruleset in the library; else as a change reads it.
std::expected<std::optional<LiveTable>, Error> read_for_report(
    CommandRunner& runner, const std::vector<std::string>& elements) {
  if (auto lean = runner.read_table(elements)) return std::move(*lean);
  GiveBack give_back(runner);
  auto live = read_table(runner, give_back);
  if (!live || !*live) return live;
  std::vector<std::string> names;
  for (const std::string& name : elements) {
    if ((*live)->sets.contains(name) && !(*live)->sets.at(name).elements) names.push_back(name);
  }
  if (auto read = read_elements(runner, **live, names, give_back); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return live;
}

/// The sets whose elements a report compares or lists: the maps and the
/// counts kept per port (an element a port) always, the ban sets when
/// asked for.
std::vector<std::string> report_sets(bool bans) {
  std::vector<std::string> names{std::string(kPortsMap), std::string(kGuessPortsMap),
                                 std::string(kLimitedCountSet), std::string(kBannedCountSet)};
  if (bans) {
    for (int version : {4, 6}) names.push_back(banned_set_name(version));
  }
  return names;
}

/// The library quotes the command it refused, and an add element command
/// holds knock values that are valid now: those must not reach a log line
/// above Debug, so the element lists are left out of the message.
Error without_elements(Error error) {
  if (error.kind() != Error::Kind::Nftables) return error;
  const std::string kAdd = fmt::format("add element {} ", kTable);
  std::string text = error.msg();
  for (std::size_t at = text.find(kAdd); at != std::string::npos;
       at = text.find(kAdd, at + kAdd.size())) {
    const std::size_t open = text.find('{', at + kAdd.size());
    const std::size_t line_end = text.find('\n', at);
    if (open == std::string::npos || open > line_end) continue;
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos || close > line_end) continue;
    text.replace(open, close - open + 1, "{ ... }");
  }
  return Error::nftables(std::move(text));
}

}  // namespace

std::expected<bool, Error> NftFirewall::commit(const Protection& want, bool only_changes) {
  GiveBack give_back(runner_);
  auto live = read_table(runner_, give_back);
  if (!live) return std::unexpected(std::move(live.error()));
  // A repair changes only what differs; a change of the configuration sets
  // every port's values anew.
  const KeptValues kept = only_changes ? KeptValues::Leave : KeptValues::SetAnew;
  Plan plan = plan_protection(*live, want, kept);
  if (!plan.needs_elements.empty()) {
    auto read = read_elements(runner_, **live, plan.needs_elements, give_back);
    if (!read) return std::unexpected(std::move(read.error()));
    plan = plan_protection(*live, want, kept);
    if (!plan.needs_elements.empty()) {
      return std::unexpected(Error::nftables("The elements of set " + plan.needs_elements.front() +
                                             " could not be read"));
    }
  }
  if (only_changes && !plan.changes) return false;
  for (const std::string& what : plan.removed) {
    BV_WARN(log::kNftablesTarget,
            "Removing from table {} what the daemon did not put there: {}", kTable, what);
  }
  give_back.weigh(plan.commands.size());
  auto ran = runner_.run_command(plan.commands);
  if (!ran) return std::unexpected(without_elements(std::move(ran.error())));
  return true;
}

std::expected<void, Error> NftFirewall::apply(const Protection& want) {
  auto committed = commit(want, false);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

std::expected<bool, Error> NftFirewall::repair(const Protection& want) {
  return commit(want, true);
}

std::expected<void, Error> NftFirewall::publish(std::span<const Allowance> values) {
  const std::string text = add_elements_command(values);
  if (text.empty()) return {};
  auto ran = runner_.run_command(text);
  if (!ran) return std::unexpected(without_elements(std::move(ran.error())));
  return {};
}

std::expected<void, Error> NftFirewall::delete_table() {
  auto ran = runner_.run_command(std::string(kDeleteTableCommand));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<std::vector<HeldValue>, Error> NftFirewall::held_values(
    const std::vector<std::uint16_t>& ports) {
  // The used set alone, through the runner's reader of sets of sequence
  // numbers, which tells a set (or table) that is not there: a listing of
  // the structure to find it would cost the library a copy of every rule,
  // at thousands of ports far more than the values themselves.
  LiveTable live;
  const std::vector<std::string> names{std::string(kInvalidatedSet)};
  live.sets.emplace(names.front(), LiveSet{});
  auto read = read_sequence_elements(runner_, live, names);
  if (!read) return std::unexpected(std::move(read.error()));
  return nft::held_values(live, ports);
}

std::expected<std::vector<PortStatus>, Error> NftFirewall::counters(const Protection& want) {
  auto live = read_for_report(runner_, report_sets(false));
  if (!live) return std::unexpected(std::move(live.error()));
  return table_status(*live, want);
}

namespace {

/// The report of a table read with the elements scope asks for, its
/// ports' statuses left out.
TableReport reported_table(const std::optional<LiveTable>& live, ReportScope scope) {
  TableReport report;
  if (live) {
    if (scope.bans) report.banned = banned_sources(*live);
  } else if (scope.bans) {
    report.banned.emplace();
  }
  report.table_exists = live.has_value();
  return report;
}

TableReport reported(const std::optional<LiveTable>& live, const WantedTable& wanted,
                     ReportScope scope) {
  TableReport report = reported_table(live, scope);
  report.ports = table_status(live, wanted);
  return report;
}

/// A report in shares: the read's steps, then the comparison's.
class SteppedReport {
 public:
  SteppedReport(CommandRunner::TableSteps read, std::shared_ptr<const WantedTable> wanted,
                ReportScope scope)
      : read_(std::move(read)), wanted_(std::move(wanted)), scope_(scope) {}

  std::optional<std::expected<TableReport, Error>> operator()() {
    if (!report_) {
      auto read = read_();
      if (!read) return std::nullopt;
      if (!*read) return std::unexpected(std::move(read->error()));
      report_ = reported_table(**read, scope_);
      if (!**read) {
        report_->ports.resize(wanted_->want.ports.size());
        return std::move(*report_);
      }
      // At a stable address for the comparison, which refers to it.
      live_ = std::make_unique<LiveTable>(std::move(***read));
      comparison_.emplace(*live_, *wanted_);
      return std::nullopt;
    }
    auto ports = comparison_->step();
    if (!ports) return std::nullopt;
    report_->ports = std::move(*ports);
    return std::move(*report_);
  }

 private:
  CommandRunner::TableSteps read_;
  std::shared_ptr<const WantedTable> wanted_;
  ReportScope scope_;
  std::optional<TableReport> report_;
  std::unique_ptr<LiveTable> live_;
  std::optional<StatusComparison> comparison_;
};

}  // namespace

ReportSteps Firewall::begin_report(std::shared_ptr<const WantedTable> wanted, ReportScope scope) {
  return [this, wanted = std::move(wanted), scope]() -> std::optional<std::expected<TableReport, Error>> {
    return report(wanted->want, scope);
  };
}

ReportSteps NftFirewall::begin_report(std::shared_ptr<const WantedTable> wanted,
                                      ReportScope scope) {
  std::optional<CommandRunner::TableSteps> read;
  if (!scope.values) read = runner_.read_table_in_steps(report_sets(scope.bans));
  if (!read) return Firewall::begin_report(std::move(wanted), scope);
  return SteppedReport(std::move(*read), std::move(wanted), scope);
}

std::expected<TableReport, Error> NftFirewall::report(const Protection& want,
                                                     ReportScope scope) {
  auto live = read_for_report(runner_, report_sets(scope.bans));
  if (!live) return std::unexpected(std::move(live.error()));
  if (*live) {
    if (scope.values) {
      std::vector<std::string> names;
      for (std::string_view name : {kValidSet, kInvalidatedSet}) {
        if ((*live)->sets.contains(std::string(name))) names.emplace_back(name);
      }
      GiveBack give_back(runner_);
      auto read = read_elements(runner_, **live, names, give_back);
      if (!read) return std::unexpected(std::move(read.error()));
    }
  }
  return reported(*live, WantedTable(want), scope);
}

namespace {

/// The delete commands, one line per set, for the elements of the guess
/// limit's sets that hold source (on port, or on any); counts the bans.
std::string unban_commands(const LiveTable& live, const AddressPrefix& source,
                           std::optional<std::uint16_t> port, std::size_t& bans) {
  std::string text;
  bans = 0;
  for (const std::string& name : {banned_set_name(source.version), guess_set_name(source.version)}) {
    const auto set = live.sets.find(name);
    if (set == live.sets.end() || !set->second.elements) continue;
    std::vector<std::string> keys;
    for (const LiveElement& e : *set->second.elements) {
      const auto split = split_source_key(e.key);
      if (!split || (port && split->first != *port)) continue;
      const auto address = AddressPrefix::parse(split->second);
      if (!address || !source.contains(*address)) continue;
      keys.push_back(e.key);
    }
    if (keys.empty()) continue;
    if (name == banned_set_name(source.version)) bans += keys.size();
    if (!text.empty()) text += '\n';
    text += delete_elements_command(name, keys);
  }
  return text;
}

}  // namespace

std::expected<std::size_t, Error> NftFirewall::unban(const AddressPrefix& source,
                                                     std::optional<std::uint16_t> port) {
  GiveBack give_back(runner_);
  // An element can expire between the listing and the delete, which then
  // fails whole: a second look finds it gone.
  std::optional<Error> failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto live = read_table(runner_, give_back);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) return std::size_t{0};
    std::vector<std::string> names;
    for (const std::string& name : {banned_set_name(source.version), guess_set_name(source.version)}) {
      if ((*live)->sets.contains(name)) names.push_back(name);
    }
    auto read = read_elements(runner_, **live, names, give_back);
    if (!read) return std::unexpected(std::move(read.error()));
    std::size_t bans = 0;
    const std::string text = unban_commands(**live, source, port, bans);
    if (text.empty()) return std::size_t{0};
    auto ran = runner_.run_command(text);
    if (ran) return bans;
    failed = std::move(ran.error());
  }
  return std::unexpected(std::move(*failed));
}

}  // namespace brimvale::nft

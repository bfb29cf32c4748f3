#include "firewall/firewall.h"

#include <optional>
#include <regex>

#include "base/logging.h"
#include "firewall/commands.h"
#include "firewall/live_table.h"
#include "firewall/planner.h"

namespace brimvale::nft {
namespace {

/// The table as the kernel holds it, or nullopt when it does not exist.
std::expected<std::optional<LiveTable>, Error> read_table(CommandRunner& runner) {
  auto listing = runner.run_json_listing(kListTableCommand);
  if (!listing) {
    // nft answers "No such file or directory" for a missing table; any
    // other failure is a real one.
    const Error& error = listing.error();
    if (error.kind() == Error::Kind::Nftables &&
        error.msg().find("No such file or directory") != std::string::npos) {
      return std::optional<LiveTable>();
    }
    return std::unexpected(error);
  }
  auto table = parse_live_table(*listing);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::optional<LiveTable>(std::move(*table));
}

/// The library quotes the command it refused, and an add element command
/// holds knock values that are valid now: those must not reach a log line
/// above Debug, so the element lists are left out of the message.
Error without_elements(Error error) {
  if (error.kind() != Error::Kind::Nftables) return error;
  static const std::regex elements(R"((add element inet brimvale \S+ )\{[^}\n]*\})");
  return Error::nftables(std::regex_replace(error.msg(), elements, "$1{ ... }"));
}

}  // namespace

std::expected<bool, Error> NftFirewall::commit(const Protection& want, bool only_changes) {
  auto live = read_table(runner_);
  if (!live) return std::unexpected(std::move(live.error()));
  const Plan plan = plan_protection(*live, want);
  for (const std::string& rule : plan.foreign_rules) {
    BV_WARN(log::kNftablesTarget, "Rule in input chain contained unexpected value: {}", rule);
  }
  if (only_changes && !plan.changes) return false;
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
  auto ran = runner_.run_command(kDeleteTableCommand);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<std::vector<HeldValue>, Error> NftFirewall::held_values(
    const std::vector<std::uint16_t>& ports) {
  auto live = read_table(runner_);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return std::vector<HeldValue>{};
  return nft::held_values(**live, ports);
}

}  // namespace brimvale::nft

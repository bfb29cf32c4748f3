/*
 * Reads the ruleset itself through the given runner, with no daemon involved. It loads the
 * configuration, lists the daemon's nftables table as JSON, and compares that table with the
 * protection the configuration asks for. It then prints one text line or JSON object per
 * configured port. A table found to be absent is not an error: the ports are then judged against
 * no table. The exit status is 0 when every port is protected, 3 otherwise, and 1 when the
 * configuration or the ruleset cannot be read.
 */
#include "daemon/status.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/count.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "firewall/commands.h"
#include "firewall/live_table.h"
#include "firewall/status.h"

namespace brimvale {

int run_status(const std::string& config_path, bool json, nft::CommandRunner& runner,
               std::ostream& out, std::ostream& err) {
  std::expected<Config, Error> config = load_config(config_path);
  if (!config) {
    err << "Unable to load config: " << config.error().display() << '\n';
    return 1;
  }
  // The whole table, elements included: the counts below are of elements.
  std::optional<nft::LiveTable> live;
  auto listing = runner.run_json_listing(nft::kListTableCommand);
  if (!listing) {
    // A missing table lists as an error; whether it is missing, the
    // structure listing (which no missing table fails) tells.
    auto structure = runner.run_json_listing(nft::kListStructureCommand, nft::Elements::LeftOut);
    // A failed structure listing is carried forward as the parse error, so both failures take the
    // single check below.
    auto table = structure ? nft::parse_live_table(*structure)
                           : std::expected<std::optional<nft::LiveTable>, Error>(
                                 std::unexpect, structure.error());
    // The first listing's error is reported if the structure listing fails, cannot be parsed, or
    // shows that the table exists. Only a table confirmed absent gets past this check, leaving
    // live empty.
    if (!table || *table) {
      err << "Unable to read the ruleset: " << listing.error().display() << '\n';
      return 1;
    }
  } else {
    auto table = nft::parse_live_table(*listing);
    if (!table) {
      err << "Unable to read the ruleset: " << table.error().display() << '\n';
      return 1;
    }
    live = std::move(*table);
  }

  // retired stays empty, so only the ports the file configures now are judged.
  nft::Protection want{.ports = {}, .retired = {}, .global_exempt = config->global_exempt(),
                       .keep_closed = config->leave()};
  for (std::uint16_t port : config->port_numbers()) {
    want.ports.push_back(port_protection(*config, port));
  }
  // statuses[i] is read below as the status of want.ports[i], so the two vectors must stay in the
  // same order and length.
  const std::vector<nft::PortStatus> statuses = nft::table_status(live, want);

  bool all_protected = true;
  // In JSON mode the whole document is built in text and closed after the loop; first picks the
  // separator before each object.
  std::string text = json ? "{\"ports\": [" : "";
  bool first = true;
  for (std::size_t i = 0; i < want.ports.size(); ++i) {
    const nft::PortStatus& s = statuses[i];
    const PortSettings& settings = want.ports[i].settings;
    const std::uint16_t port = settings.port;
    // A single port that is closed, missing or drifted turns the exit status into 3.
    all_protected = all_protected && s.state == nft::PortState::Protected;
    const std::uint64_t period = settings.period;
    const std::uint64_t tolerance = settings.tolerance;
    const std::size_t psks = settings.psk_count;
    if (json) {
      text += fmt::format(
          "{}{{\"port\": {}, \"state\": \"{}\", \"period\": {}, \"tolerance\": {}, \"psks\": {}, "
          "\"values_valid\": {}, \"values_used\": {}, \"sources_banned\": {}, "
          "\"knocks_accepted\": {}, \"replays_refused\": {}, \"unknocked_refused\": {}, "
          "\"banned_attempts\": {}, \"limited_attempts\": {}}}",
          first ? "" : ", ", port, nft::state_word(s.state), period, tolerance, psks,
          s.valid_values, s.used_values, s.banned_sources, s.knocks_accepted, s.replays_refused,
          s.unknocked_refused, s.banned_attempts, s.limited_attempts);
    } else {
      text += fmt::format(
          "port {}: {}; period {} s, tolerance {} s, {}; {} valid, {} used, {} "
          "banned; knocks accepted {}, replays refused {}, unknocked attempts refused "
          "{}, banned attempts {}, attempts over the guess limit {}\n",
          port, nft::state_word(s.state), period, tolerance, count_of(psks, "PSK", "PSKs"),
          count_of(s.valid_values, "value", "values"), s.used_values,
          count_of(s.banned_sources, "source", "sources"), s.knocks_accepted, s.replays_refused,
          s.unknocked_refused, s.banned_attempts, s.limited_attempts);
    }
    first = false;
  }
  if (json) text += fmt::format("], \"all_protected\": {}}}\n", all_protected ? "true" : "false");
  // Nothing is written until every port is formatted, so an error above leaves out empty.
  out << text;
  out.flush();
  return all_protected ? 0 : 3;
}

}  // namespace brimvale

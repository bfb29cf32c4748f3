#include "daemon/status.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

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
  std::optional<nft::LiveTable> live;
  auto listing = runner.run_json_listing(nft::kListTableCommand);
  if (listing) {
    auto table = nft::parse_live_table(*listing);
    if (!table) {
      err << "Unable to read the ruleset: " << table.error().display() << '\n';
      return 1;
    }
    live = std::move(*table);
  } else if (listing.error().msg().find("No such file or directory") == std::string::npos) {
    err << "Unable to read the ruleset: " << listing.error().display() << '\n';
    return 1;
  }

  bool all_protected = true;
  std::string text = json ? "{\"ports\": [" : "";
  bool first = true;
  for (std::uint16_t port : config->port_numbers()) {
    const nft::PortStatus s = nft::port_status(live, port_protection(*config, port));
    all_protected = all_protected && s.state == nft::PortState::Protected;
    const std::uint64_t period = config->port_period(port);
    const std::uint64_t tolerance = config->port_tolerance(port);
    const std::size_t psks = config->port_psk_count(port);
    if (json) {
      text += fmt::format(
          "{}{{\"port\": {}, \"state\": \"{}\", \"period\": {}, \"tolerance\": {}, \"psks\": {}, "
          "\"values_valid\": {}, \"values_used\": {}, \"sources_banned\": {}, "
          "\"knocks_accepted\": {}, \"replays_refused\": {}, \"unknocked_refused\": {}, "
          "\"banned_attempts\": {}}}",
          first ? "" : ", ", port, nft::state_word(s.state), period, tolerance, psks,
          s.valid_values, s.used_values, s.banned_sources, s.knocks_accepted, s.replays_refused,
          s.unknocked_refused, s.banned_attempts);
    } else {
      text += fmt::format(
          "port {}: {}; period {} s, tolerance {} s, {} PSK{}; {} values valid, {} used, {} "
          "sources banned; knocks accepted {}, replays refused {}, unknocked attempts refused "
          "{}, banned attempts {}\n",
          port, nft::state_word(s.state), period, tolerance, psks, psks == 1 ? "" : "s",
          s.valid_values, s.used_values, s.banned_sources, s.knocks_accepted, s.replays_refused,
          s.unknocked_refused, s.banned_attempts);
    }
    first = false;
  }
  if (json) text += fmt::format("], \"all_protected\": {}}}\n", all_protected ? "true" : "false");
  out << text;
  out.flush();
  return all_protected ? 0 : 3;
}

}  // namespace brimvale

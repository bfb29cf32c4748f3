/*
 * Helpers for the firewall's kernel tests. They build single-port protections and list the ruleset
 * or a set through the nft command. They also point a context's reads at netlink readers of the
 * daemon's table.
 */
#include "support/firewall_kernel.h"

#include <regex>

#include "support/nft.h"
#include "sys/nft_set_elements.h"
#include "sys/nft_table_read.h"

namespace brimvale::nft::testing {

void read_straight_from_kernel(NftContext& context) {
  context.read_sequence_sets_with([](std::span<const std::string> names) {
    // Both readers are bound to the table named "brimvale", so the context never reads another
    // table.
    return brimvale::read_sequence_sets("brimvale", names);
  });
  context.read_tables_with([](std::span<const std::string> elements) {
    return read_live_table("brimvale", elements);
  });
}

PortProtection port22(std::uint64_t tolerance, std::vector<TimedValue> valid,
                      std::uint16_t port) {
  // With guess_ban 0 and reject false, only the tolerance and the valid values vary between tests.
  return {.settings = PortSettings{.port = port, .period = 30, .tolerance = tolerance,
                                   .reject = false, .guess_limit = 10, .guess_ban = 0,
                                   .guess_exempt = {}, .psk_count = 1},
          .valid = std::move(valid),
          .used = {}};
}

Protection only(std::vector<PortProtection> ports) {
  return Protection{.ports = std::move(ports), .retired = {}, .global_exempt = {},
                    .keep_closed = false};
}

std::string listed_ruleset() {
  auto listing = brimvale::testing::nft("list ruleset");
  EXPECT_TRUE(listing) << listing.error();
  // Removes fragments such as " expires 29s", so two listings taken seconds apart compare equal.
  static const std::regex expires(R"( expires [0-9hms]+)");
  return std::regex_replace(listing.value_or(""), expires, "");
}

std::vector<std::string> listed_elements(const std::string& set) {
  auto listing = brimvale::testing::nft("list set inet brimvale " + set);
  EXPECT_TRUE(listing) << listing.error();
  // If listing fails, the EXPECT above has already recorded the failure, and callers get an empty
  // list rather than an exception.
  return listing ? brimvale::testing::set_elements(*listing) : std::vector<std::string>{};
}

}  // namespace brimvale::nft::testing

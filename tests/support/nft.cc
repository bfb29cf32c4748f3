#include "support/nft.h"

#include "firewall/nft_context.h"
#include "support/netns.h"

namespace brimvale::testing {

namespace {

std::expected<std::string, std::string> run(std::string_view command, bool json) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  auto context = nft::NftContext::create();
  if (!context) return std::unexpected(context.error().debug());
  auto output = json ? (*context)->run_json_listing(command) : (*context)->run_command(command);
  if (!output) return std::unexpected(output.error().debug());
  return std::move(*output);
}

}  // namespace

std::expected<std::string, std::string> nft(std::string_view command) {
  return run(command, false);
}

std::expected<std::string, std::string> nft_json(std::string_view command) {
  return run(command, true);
}

std::expected<bool, std::string> brimvale_table_exists() {
  auto tables = nft("list tables");
  if (!tables) return std::unexpected(tables.error());
  return tables->find("table inet brimvale\n") != std::string::npos;
}

std::vector<std::string> set_elements(std::string_view listing) {
  std::vector<std::string> values;
  const std::size_t start = listing.find("elements = {");
  if (start == std::string_view::npos) return values;
  const std::size_t end = listing.find('}', start);
  const std::string_view body = listing.substr(start + 12, end - start - 12);
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t comma = body.find(',', pos);
    if (comma == std::string_view::npos) comma = body.size();
    std::string_view item = body.substr(pos, comma - pos);
    const std::size_t first = item.find_first_not_of(" \t\n");
    if (first != std::string_view::npos) {
      item.remove_prefix(first);
      values.emplace_back(item.substr(0, item.find(' ')));
    }
    pos = comma + 1;
  }
  return values;
}

}  // namespace brimvale::testing

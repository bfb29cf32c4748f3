// A rule as the kernel holds it (libnftnl's expressions, register by
// register) read back into nft's words, as far as the daemon's rules use
// them: the loads into registers become the expressions that the matches
// and statements name, and the dependencies that nft adds by itself
// ("meta l4proto tcp" before "tcp dport") are left out, as nft leaves them
// out of its listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/live_table.h"

struct nftnl_rule;

namespace brimvale::nft {

/// The key length, in bytes, of each set of the table: a lookup's key spans
/// that many bytes of registers.
using KeyLengths = std::map<std::string, std::uint32_t, std::less<>>;

/// The rule in nft's words, counters as a bare "counter", with its handle
/// and the packets its counters counted. An expression this reader does not
/// know reads as "?" and its name.
[[nodiscard]] LiveRule live_rule(const nftnl_rule* rule, const KeyLengths& keys);

}  // namespace brimvale::nft

// The names of the daemon's table and of every object it holds, built and
// read back here only: the layout names its objects by these functions, the
// planner recognises the listing's objects by them, and `status` finds a
// port's chains and sets by them.
//
// A name a port owns is a prefix followed by the port ("port_22"). The
// prefixes of this layout and those of the earlier ones stand in one table,
// kPortNames: an object of an earlier layout is the daemon's own too, and
// goes without a warning when the table is carried over.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::nft {

namespace detail {
/// The parts, joined at compile time: a command text that names the table
/// stays a constant made from the one table name.
template <const std::string_view&... parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (parts.size() + ... + 0)> out{};
    std::size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += parts.size()), ...);
    return out;
  }();
  static constexpr std::string_view value{chars.data(), chars.size()};
};
inline constexpr std::string_view kBlank = " ";
}  // namespace detail

inline constexpr std::string_view kTableFamily = "inet";
inline constexpr std::string_view kTableName = "brimvale";
/// "inet brimvale", as every command names the table.
inline constexpr std::string_view kTable =
    detail::Joined<kTableFamily, detail::kBlank, kTableName>::value;

/// What an object a port owns is.
enum class ObjectKind { Chain, Set };
/// Which layout of the table names an object so.
enum class Layout { Current, Earlier };

/// A name a port owns: "{prefix}{port}".
struct PortName {
  std::string_view prefix;
  ObjectKind kind = ObjectKind::Chain;
  Layout layout = Layout::Current;
};

/// The value check, in the input and forward hooks.
inline constexpr PortName kPortChain{"port_", ObjectKind::Chain, Layout::Current};
/// A port's own exempt sources, for a port whose list differs from the
/// configuration's.
inline constexpr PortName kExempt4Set{"exempt4_", ObjectKind::Set, Layout::Current};
inline constexpr PortName kExempt6Set{"exempt6_", ObjectKind::Set, Layout::Current};

/// A port's guess chain before the ports with the same guess settings
/// shared one: the guess map's elements led to it.
inline constexpr PortName kEarlierGuessChain{"guess_", ObjectKind::Chain, Layout::Earlier};
/// A port's valid and used values before all ports shared one set of each,
/// keyed by value and port: a used value one of them holds is carried over.
inline constexpr PortName kEarlierValidSet{"valid_seq_", ObjectKind::Set, Layout::Earlier};
inline constexpr PortName kEarlierInvalidatedSet{"invalidated_seq_", ObjectKind::Set,
                                                 Layout::Earlier};

/// Every name a port owns, in this layout and the earlier ones.
inline constexpr std::array kPortNames = {
    kPortChain, kExempt4Set, kExempt6Set, kEarlierValidSet, kEarlierInvalidatedSet,
    // The guess limit's chains, three per port before the ports with the
    // same guess settings shared them.
    kEarlierGuessChain,
    PortName{"untracked_", ObjectKind::Chain, Layout::Earlier},
    PortName{"limited_", ObjectKind::Chain, Layout::Earlier},
    // The guess limit's sets, one pair per port before they were shared
    // and keyed by port.
    PortName{"guess4_", ObjectKind::Set, Layout::Earlier},
    PortName{"guess6_", ObjectKind::Set, Layout::Earlier},
    PortName{"banned4_", ObjectKind::Set, Layout::Earlier},
    PortName{"banned6_", ObjectKind::Set, Layout::Earlier},
};

/// "{prefix}{port}".
std::string name_for(const PortName& name, std::uint16_t port);
/// The port of "{prefix}{port}"; nullopt for any other text.
std::optional<std::uint16_t> port_of(std::string_view text, const PortName& name);
/// A port number as nft writes it (decimal, no leading zero); nullopt for
/// any other text.
std::optional<std::uint16_t> parse_port(std::string_view text);
/// Whether a name is one kPortNames gives a port's object of that kind.
bool per_port_name(std::string_view text, ObjectKind kind);

/// The base chains are named after their hooks.
inline constexpr std::string_view kInputChain = "input";
inline constexpr std::string_view kForwardChain = "forward";
inline constexpr std::string_view kPreroutingChain = "prerouting";
/// The map that sends a packet to its port's chain: port -> jump port_{port}.
inline constexpr std::string_view kPortsMap = "ports";
/// The prerouting hook's map: port -> jump guess_{profile}, for the ports
/// with a guess limit.
inline constexpr std::string_view kGuessPortsMap = "guess_ports";

/// The guess limit's chains are shared by every port with the same guess
/// settings, its profile: "{limit}_{ban}_{action}_{log group}", and
/// "_{port}" after it for a port with an exempt list of its own (its
/// exempt sets are its own). "guess_10_0_drop_2701" counts each attempt
/// against its source's limit, "untracked_..." limits the sources the guess
/// set cannot hold, "limited_..." refuses what goes over.
inline constexpr std::array<std::string_view, 3> kGuessChainStems = {"guess_", "untracked_",
                                                                     "limited_"};
std::string guess_chain_name(std::string_view profile);
std::string untracked_chain_name(std::string_view profile);
std::string limited_chain_name(std::string_view profile);
/// Whether a name is that of a guess limit's chain of any profile.
bool guess_profile_chain(std::string_view name);

/// The guess limit's sets, shared by every port and keyed by port and
/// source, are "{stem}{ip version}": "guess4", "banned6". A rule that
/// refers to a set of one of these stems, in this layout or an earlier
/// one, is the daemon's own.
inline constexpr std::string_view kGuessStem = "guess";
inline constexpr std::string_view kBannedStem = "banned";
inline constexpr std::string_view kExemptStem = "exempt";
/// The counts of refused attempts, one element a port, keyed by port: each
/// element's counter counts the attempts of its port that the shared guess
/// chains refuse. Named as status calls the counts.
inline constexpr std::string_view kLimitedCountSet = "limited_attempts";
inline constexpr std::string_view kBannedCountSet = "banned_attempts";
/// The limits that stand for each port in the shared chains, keyed by
/// port: the untracked sources' rate, and the rate of the guess limit's
/// records.
inline constexpr std::string_view kUntrackedLimitSet = "untracked_limits";
inline constexpr std::string_view kRecordLimitSet = "guess_records";
/// The knock values: those valid now, and those used, each element keyed
/// by value and port ("1111 . 22") and with its own timeout (its port's).
/// The ports' chains look both up, so that adding a port's values finds one
/// set, whatever the number of ports.
inline constexpr std::string_view kValidSet = "valid_seq";
inline constexpr std::string_view kInvalidatedSet = "invalidated_seq";
/// What the sets the daemon's rules refer to begin with, in any layout
/// ("valid_seq" begins the earlier "valid_seq_22" too).
inline constexpr std::array kRuleSetStems = {kValidSet,  kInvalidatedSet,  kGuessStem,
                                             kBannedStem, kLimitedCountSet, kUntrackedLimitSet};

std::string port_chain_name(std::uint16_t port);
std::string guess_set_name(int ip_version);
std::string banned_set_name(int ip_version);
/// The exempt sources: "exempt4" for the configuration's own list, and
/// "exempt4_{port}" for a port that adds to it.
std::string exempt_set_name(int ip_version);
std::string exempt_set_name(std::uint16_t port, int ip_version);
/// Whether a set holds exempt sources (the shared ones or a port's).
bool exempt_set(std::string_view name);

}  // namespace brimvale::nft

// The daemon's protection in its own terms: which ports are protected with
// which settings, which values the kernel must accept, and which ports leave.
// The daemon core describes what it wants with these records; the firewall
// turns them into nft commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/port_settings.h"
// The names of the objects, which the daemon matches the kernel's events by.
#include "firewall/names.h"

namespace brimvale::nft {

/// What a port does with a packet it refuses.
enum class Action { Drop, Reject };

/// "drop" or "reject".
std::string_view action_word(Action action);

/// "drop" or "reject", as the port's reject setting asks.
Action action_of(const PortSettings& settings);

/// A knock value the kernel must hold, with the seconds it has left.
struct TimedValue {
  std::uint32_t value = 0;
  std::uint64_t timeout = 0;
  friend bool operator==(const TimedValue&, const TimedValue&) = default;
};

/// One protected port as it must stand after the change.
struct PortProtection {
  PortSettings settings;
  /// Every value valid when the change commits, with its remaining time.
  std::vector<TimedValue> valid;
  /// Used values to hold besides those the kernel keeps (from an earlier run).
  std::vector<TimedValue> used;
  /// The port is new or its settings changed: its counts in the sets that
  /// all ports share start afresh, as its chain's counters do when the
  /// chain is written anew.
  bool counts_afresh = false;
};

/// How a port that leaves the configuration is retired.
enum class Retirement {
  Remove,       ///< its jump rules, chain and sets go: the port is open
  LeaveClosed,  ///< its chain keeps one refusing rule: the port is closed
};

struct RetiredPort {
  std::uint16_t port = 0;
  Retirement how = Retirement::Remove;
  Action action = Action::Drop;
};

/// Everything one change brings about, committed as one transaction.
struct Protection {
  std::vector<PortProtection> ports;
  std::vector<RetiredPort> retired;
  /// The configuration's own exempt sources; a port whose exempt list is
  /// exactly this shares the table's exempt sets.
  std::vector<AddressPrefix> global_exempt;
  /// Closed chains that an earlier run left for ports not protected now
  /// stay closed (the leave flag), instead of being removed.
  bool keep_closed = false;
};

/// One knock value to publish in a tick.
struct Allowance {
  std::uint32_t seq = 0;
  std::uint16_t port = 0;
  std::uint64_t timeout = 0;
  friend bool operator==(const Allowance&, const Allowance&) = default;
};

/// A used value as the kernel holds it, for keeping it across a restart.
struct HeldValue {
  std::uint16_t port = 0;
  std::uint32_t value = 0;
  std::uint64_t remaining = 0;  ///< whole seconds until the kernel drops it
  friend bool operator==(const HeldValue&, const HeldValue&) = default;
};

/// What a record the kernel sends to the nflog group tells.
enum class RecordKind {
  Knock,    ///< a valid knock opened the port
  Limited,  ///< an attempt over the guess limit was refused
  Banned,   ///< the same, and the source is banned now (the port has a ban)
  Refused,  ///< an attempt within the guess limit was refused: no valid value
};

/// What every record's prefix begins with.
inline constexpr std::string_view kRecordPrefix = "brimvale ";

/// The prefix of a record: "brimvale knock 22", "brimvale limited 22",
/// "brimvale banned 22", "brimvale refused 22".
std::string record_prefix(RecordKind kind, std::uint16_t port);
/// The prefix of a record of the guess limit's chains, which every port
/// with the same guess settings shares: "brimvale limited", "brimvale
/// banned". The port is the one the recorded packet was sent to.
std::string record_prefix(RecordKind kind);

struct RecordOrigin {
  RecordKind kind = RecordKind::Knock;
  /// None for a record of a shared chain: the packet's destination port.
  std::optional<std::uint16_t> port;
  friend bool operator==(const RecordOrigin&, const RecordOrigin&) = default;
};

/// Reads a prefix either record_prefix wrote; nullopt for any other text.
std::optional<RecordOrigin> parse_record_prefix(std::string_view prefix);

}  // namespace brimvale::nft

// The state file that carries used knock values across a restart.
//
// A knock value opens a port once: the kernel remembers a used value until
// it expires. A restart rebuilds the table and would forget them, letting a
// captured SYN be replayed; the daemon writes them here before it goes and
// puts them back when it starts. Only values, never a PSK.
//
// Format, text, every line ended by a line feed:
//
//   brimvale-nftables used-values 1
//   {port} {value} {expires_at}
//   ...
//
// all decimal: port 1 to 65535, value 0 to 4294967295, expires_at whole
// seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "daemon/state.h"
#include "firewall/firewall.h"

namespace brimvale {

/// One used value of one port and when the kernel lets it go.
struct UsedValue {
  std::uint16_t port = 0;
  std::uint32_t value = 0;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  bool operator==(const UsedValue&) const = default;
};

/// The first line of the file.
inline constexpr std::string_view kUsedValuesHeader = "brimvale-nftables used-values 1";

/// The largest file read_used_values accepts.
inline constexpr std::size_t kUsedValuesMaxBytes = 1024 * 1024;

/// Replaces the file at path with values, in order, atomically: a temporary
/// file of mode 0600 in the same directory, written, synced, renamed over
/// path, and the directory synced. A missing directory is created with mode
/// 0700 (its parent must exist). On failure the old file (if any) is left as
/// it was and no temporary file remains. The error is an Error::state_file error
/// naming the path and the step, with the OS error as its source.
[[nodiscard]] std::expected<void, Error> write_used_values(
    const std::string& path, std::span<const UsedValue> values);

/// Reads the file at path and keeps the values that expire after now, in
/// file order. nullopt when there is no file (the first start, or a state
/// directory that was emptied; not an error). A file that is not a regular
/// file (a symbolic link, a FIFO: never followed or waited on), is owned by
/// another user than root (or the caller's effective user), is writable by
/// its group or by others, is larger
/// than kUsedValuesMaxBytes, lacks the header, or holds a malformed line is
/// refused as a whole with an Error::state_file error naming the path and the line.
[[nodiscard]] std::expected<std::optional<std::vector<UsedValue>>, Error> read_used_values(
    const std::string& path, std::uint64_t now);

}  // namespace brimvale

namespace brimvale {

/// The used values of the state file at path that still matter at now, for
/// the ports config protects, as the first apply takes them. A missing file
/// gives none; an unreadable or malformed one is logged at Warn and gives
/// none: a restart must not fail for it.
[[nodiscard]] std::vector<nft::HeldValue> restore_used_values(const std::string& path,
                                                              const Config& config,
                                                              std::uint64_t now);

/// Writes the used values the kernel holds for ports to the state file, with
/// their absolute expiry, and the daemon's own copies of them (copies) as
/// well: a value in both is written once, with the later expiry. Failures
/// are logged at Warn.
void save_used_values(const std::string& path, nft::Firewall& firewall,
                      const std::vector<std::uint16_t>& ports, std::uint64_t now,
                      std::span<const nft::HeldValue> copies = {});

/// The daemon's copies of the used values of the ports it protects that
/// still matter at now, with the time they have left.
[[nodiscard]] std::vector<nft::HeldValue> held_copies(const DaemonState& state,
                                                      std::uint64_t now);

/// Keeps value as used on port until expires_at (the later time wins); a
/// port not protected keeps nothing.
void remember_used(DaemonState& state, std::uint16_t port, std::uint32_t value,
                   std::uint64_t expires_at);

/// Forgets the copies that expired by now.
void forget_expired(DaemonState& state, std::uint64_t now);

}  // namespace brimvale

// The ruleset as a test reads and changes it: through the project's own
// libnftables runner, only inside a private network namespace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "support/child_process.h"

namespace brimvale::testing {

/// Runs nft command text on a context of its own in the calling thread's
/// network namespace; refused (without running) in the machine's own. The
/// output, or the error's debug text.
[[nodiscard]] std::expected<std::string, std::string> nft(std::string_view command);

/// nft as one step of a test: empty when it ran, else the command and why
/// it failed.
[[nodiscard]] std::string nft_step(std::string_view command);

/// nft with libnftables' JSON output.
[[nodiscard]] std::expected<std::string, std::string> nft_json(std::string_view command);

/// nft, but from a netlink socket bound to port_id before libnftables sends
/// anything: as a process does that takes a port id another process let go
/// of (an LD_PRELOAD shim, NL_PORTID), so that the kernel names its
/// transaction by that id. Fails when the id is taken.
[[nodiscard]] std::expected<std::string, std::string> nft_from_port(std::uint32_t port_id,
                                                                    std::string_view command);

/// The netlink port ids of process pid's nftables (NETLINK_NETFILTER)
/// sockets, as /proc tells them in the calling thread's network namespace.
[[nodiscard]] std::vector<std::uint32_t> netfilter_port_ids(pid_t pid);

/// Whether `table inet brimvale` exists.
[[nodiscard]] std::expected<bool, std::string> brimvale_table_exists();

/// The element values of a set listing ("elements = { 5 timeout 50s expires
/// 49s, 6 }" gives 5 and 6; a concatenation stays whole: "2222 . 127.0.0.2
/// timeout 60s" gives "2222 . 127.0.0.2"), in listing order; none without
/// elements.
std::vector<std::string> set_elements(std::string_view listing);

/// The values of port that the daemon's valid or used set (set: "valid_seq",
/// "invalidated_seq") holds, as nft lists them ("1111" of "1111 . 22"), in
/// listing order; none when there is no such set.
std::vector<std::string> port_values(std::string_view set, std::uint16_t port);

/// Adds elements (each as nft writes one, "2222 . 10.0.0.1 timeout 600s") to
/// set of table inet brimvale, chunk at a time, one transaction each.
[[nodiscard]] std::expected<void, std::string> add_elements(std::string_view set,
                                                            const std::vector<std::string>& elements,
                                                            std::size_t chunk);

/// Another process that owns a table: `nft -i` that has made it with `flags
/// owner` and holds it while its input stays open. Meanwhile the kernel
/// refuses every change to that table by anyone else ("Operation not
/// permitted"); when the process ends, the kernel deletes the table.
class TableOwner {
 public:
  /// Starts nft in the calling thread's network namespace (refused in the
  /// machine's own), makes it add `table {table} { flags owner; }` (table:
  /// family and name, "inet brimvale") and waits until the table is listed
  /// with that flag.
  [[nodiscard]] static std::expected<std::unique_ptr<TableOwner>, std::string> start(
      std::string_view table, Millis timeout = 10s);
  /// Kills nft when it still runs.
  ~TableOwner();
  TableOwner(const TableOwner&) = delete;
  TableOwner& operator=(const TableOwner&) = delete;

  pid_t pid() const;
  /// Closes nft's input, so that it exits, and waits for it: its exit
  /// status, or what went wrong (it is killed then).
  [[nodiscard]] std::expected<int, std::string> stop(Millis timeout = 10s);

 private:
  TableOwner() = default;
  UniqueFd input_;
  std::unique_ptr<Child> nft_;
};

}  // namespace brimvale::testing

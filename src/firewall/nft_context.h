// The real CommandRunner: libnftables contexts with buffered output and
// error. This header keeps the library's own header out of its users.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/runner.h"

struct nft_ctx;

namespace brimvale::nft {

/// Two libnftables contexts with buffered output and error: one that runs
/// the commands, which the daemon keeps for its whole life, and one for
/// the listings, which renew replaces.
///
/// The kernel names every transaction by the netlink port id of the socket
/// that committed it, and a closed socket's id is free for any process to
/// bind: the commands are never sent from a socket that closes while the
/// daemon lives, so that a transaction under its id is certainly the
/// daemon's. The listings' context holds the library's copy of the ruleset
/// with its rules, which grows with the ruleset: renew lets go of it.
class NftContext final : public CommandRunner {
 public:
  /// New contexts with the library's default flags and both output streams
  /// buffered in memory. Fails with an Nftables error when the library
  /// cannot create them.
  [[nodiscard]] static std::expected<std::unique_ptr<NftContext>, Error> create();

  NftContext(const NftContext&) = delete;
  NftContext& operator=(const NftContext&) = delete;

  /// Submits all lines of cmd in one library call on the commands' context.
  /// NulError (without calling the library) when cmd holds a NUL byte,
  /// Utf8Error when the library's text is not UTF-8, Nftables when the
  /// command failed.
  [[nodiscard]] std::expected<std::string, Error> run_command(const std::string& cmd) override;
  /// run_command on the listings' context, with JSON output (and, leaving
  /// the elements out, terse output).
  [[nodiscard]] std::expected<std::string, Error> run_json_listing(
      std::string_view cmd, Elements elements = Elements::Listed) override;
  /// Through the reader given to read_sequence_sets_with, or by listing
  /// each set.
  [[nodiscard]] std::expected<std::vector<SequenceSet>, Error> sequence_sets(
      std::span<const std::string> names) override;
  /// Through the reader given to read_tables_with, or none.
  [[nodiscard]] std::optional<TableRead> read_table(std::span<const std::string> elements) override;
  /// Through the reader given to read_tables_in_steps_with, or none.
  [[nodiscard]] std::optional<TableSteps> read_table_in_steps(
      std::span<const std::string> elements) override;
  /// A new listings' context in place of the old one, which takes the
  /// library's copy of the ruleset with it; the old one stays when no new
  /// one can be made. The commands' context stays, and its copy of the
  /// ruleset shrinks to the tables.
  void renew() override;

  /// Reads the sets of sequence numbers with reader from now on.
  using SequenceReader =
      std::function<std::expected<std::vector<SequenceSet>, Error>(std::span<const std::string>)>;
  void read_sequence_sets_with(SequenceReader reader) { sequence_reader_ = std::move(reader); }
  /// Reads the table for status and counters with reader from now on.
  using TableReader = std::function<TableRead(std::span<const std::string>)>;
  void read_tables_with(TableReader reader) { table_reader_ = std::move(reader); }
  /// Reads the table for status in steps with reader from now on.
  using SteppedTableReader = std::function<TableSteps(std::span<const std::string>)>;
  void read_tables_in_steps_with(SteppedTableReader reader) {
    stepped_reader_ = std::move(reader);
  }

 private:
  struct Free {
    void operator()(nft_ctx* ctx) const;
  };
  using Context = std::unique_ptr<nft_ctx, Free>;
  NftContext(Context commands, Context listings)
      : commands_(std::move(commands)), listings_(std::move(listings)) {}

  Context commands_;
  Context listings_;
  SequenceReader sequence_reader_;
  TableReader table_reader_;
  SteppedTableReader stepped_reader_;
};

}  // namespace brimvale::nft

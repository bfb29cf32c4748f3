// The daemon's status answer, made a bounded share at a time between the
// main loop's passes: at thousands of ports the table takes the kernel and
// the reader far longer to give than a tick, a repair or another client
// may wait. The loop ticks, repairs and answers others between two shares;
// the answer still shows one state of the table (the firewall's read starts
// over when a commit comes between its steps) and the running
// configuration as it stands when the answer is made (the job starts over
// when a reload replaced it meanwhile).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/state.h"
#include "firewall/firewall.h"
#include "firewall/runner.h"
#include "status/report.h"

namespace brimvale {

/// How long a listing of the ban sets answers `status --banned`: a full
/// set takes the library seconds to list, and no one may have the loop
/// spend that on every request.
inline constexpr std::uint64_t kBansKeptSecs = 10;

/// The ban sets' sources as last listed for `status --banned`, and when
/// (seconds since the epoch).
struct ListedBans {
  std::optional<std::vector<nft::BannedSource>> sources;
  std::uint64_t at = 0;
};

/// Whether a reload would change the running configuration, as last found:
/// for the file as it then stood (its identity) and the configuration
/// loaded at loaded_at. While both stay, the file is not parsed again.
struct ReloadCheck {
  std::optional<FileIdentity> file;
  std::string path;
  std::uint64_t loaded_at = 0;
  bool pending = false;
  std::string reason;
};

/// The table the running configuration asks for, made once for it and
/// again only when a reload replaces it (its port records, which a reload
/// replaces whole, or its shared settings), not at every request.
class WantedTables {
 public:
  /// The wanted table of config (its values left empty).
  [[nodiscard]] std::shared_ptr<const nft::WantedTable> of(const ResolvedConfig& config);

 private:
  /// What the table was made from: the records are held, so that no new
  /// one can take the address of one gone.
  std::vector<std::shared_ptr<const ResolvedPort>> ports_;
  std::vector<AddressPrefix> global_exempt_;
  bool leave_ = false;
  std::shared_ptr<const nft::WantedTable> wanted_;
};

/// What a status job reads and keeps beside the daemon's state: the bans
/// last listed, the reload check last made, the wanted tables.
struct StatusMemory {
  ListedBans bans;
  ReloadCheck reload;
  WantedTables wanted;
};

/// One status request's answer in the making.
class StatusJob {
 public:
  /// A job for a request that asks for the banned sources or not.
  explicit StatusJob(bool banned) : banned_(banned) {}

  /// Makes shares of the answer while more_time() says so (always one), at
  /// now (seconds since the epoch): the report once it is whole, nullopt
  /// while work is left. Not called again once it gave the report or an
  /// error.
  [[nodiscard]] std::optional<std::expected<StatusReport, Error>> step(
      nft::Firewall& firewall, const DaemonState& state, std::uint64_t now, StatusMemory& memory,
      const std::function<bool()>& more_time);

  /// How many times the job started over because the running
  /// configuration or the bans it counted on changed under it.
  [[nodiscard]] int restarts() const { return restarts_; }

 private:
  /// One share: the report once whole.
  std::optional<std::expected<StatusReport, Error>> share(nft::Firewall& firewall,
                                                          const DaemonState& state,
                                                          std::uint64_t now, StatusMemory& memory);
  void start_over();

  bool banned_;
  /// Whether the bans are those last listed (else the read lists them).
  bool kept_ = false;
  std::shared_ptr<const nft::WantedTable> wanted_;
  std::optional<nft::ReportSteps> read_;
  /// The firewall's report, once whole: made into the answer in a share
  /// of its own.
  std::optional<nft::TableReport> table_;
  int restarts_ = 0;
};

/// A status request's reply in the making: the job's report, then its
/// document (status_json's bytes) written in shares.
class StatusAnswer {
 public:
  explicit StatusAnswer(bool banned) : job_(banned) {}

  /// Makes shares while more_time() says so (always one): the document
  /// once whole, or the error that ended the job; nullopt while work is
  /// left.
  [[nodiscard]] std::optional<std::expected<std::string, Error>> step(
      nft::Firewall& firewall, const DaemonState& state, std::uint64_t now, StatusMemory& memory,
      const std::function<bool()>& more_time);

 private:
  StatusJob job_;
  /// At a stable address for the writer, which refers to it.
  std::unique_ptr<StatusReport> report_;
  std::optional<StatusJsonWriter> json_;
};

/// The daemon's status at now (seconds since the epoch): the state and the
/// counters of the running configuration's ports as the kernel holds them
/// (one listing of the table's structure, the map and the exempt sets),
/// the values valid and used as the daemon published and saw them, and
/// with banned the ban sets' sources: those of bans when listed less than
/// kBansKeptSecs ago (their times aged since), else listed anew into bans.
/// No read touches the guess limit's sets, which a flood can fill. Whether
/// a reload is pending comes from reload while the file's identity and the
/// running configuration are those it was found for; else the file is
/// parsed and compared, and reload keeps what was found. A StatusJob run
/// to its end at once.
[[nodiscard]] std::expected<StatusReport, Error> daemon_status(nft::Firewall& firewall,
                                                             const DaemonState& state,
                                                             bool banned, std::uint64_t now,
                                                             ListedBans& bans,
                                                             ReloadCheck& reload);

/// The table read for status straight from the kernel in steps (sys'
/// TableReading), as the firewall's runner takes it.
[[nodiscard]] nft::CommandRunner::TableSteps nft_table_steps(std::span<const std::string> elements);

}  // namespace brimvale

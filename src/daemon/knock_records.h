// The kernel's knock and guess-limit records, as the daemon reports them:
// one Info line per knock, per ban and (at most once a minute per source
// and port) per source over the guess limit; the daemon's own copy of each
// used value; and, once a minute, how many records the kernel left out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "daemon/loop.h"
#include "daemon/state.h"
#include "sys/nflog_reader.h"

namespace brimvale {

/// Where the records come from: the nflog group, or a test's list.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  /// For the loop's wait; -1: none.
  virtual int fd() const = 0;
  /// Everything pending, without blocking.
  [[nodiscard]] virtual std::expected<PacketRecords, Error> read() = 0;
};

/// Opens the records of one nflog group.
using RecordSourceOpener =
    std::function<std::expected<std::unique_ptr<RecordSource>, Error>(std::uint16_t group)>;

/// The kernel's records of a group (NflogReader).
std::expected<std::unique_ptr<RecordSource>, Error> open_nflog_records(std::uint16_t group);

/// How often the suppressed lines and the count of left-out records come.
inline constexpr std::uint64_t kReportSecs = 60;

/// The key (its name or "#2") whose value `value` is on port at now: the
/// values valid at now and those of the period before, which may have
/// expired since the SYN. nullopt when none of the port's keys gives it.
std::optional<std::string> key_of(const DaemonState& state, std::uint16_t port,
                                  std::uint32_t value, std::uint64_t now);

class KnockRecords final : public SideChannel {
 public:
  /// epoch_secs is the clock the lines, the copies and the minute run on.
  /// The group the running configuration names is opened at the first
  /// serve and again whenever a reload names another; one that cannot be
  /// opened is said once at Warn and not tried again until a reload names
  /// another group: the protection does not need it.
  KnockRecords(RecordSourceOpener open, std::function<std::uint64_t()> epoch_secs);

  int fd() const override;
  void serve(nft::Firewall& firewall, DaemonState& state) override;

  /// One record at now: its line, if any, and the knock's used value.
  void take(const PacketRecord& record, DaemonState& state, std::uint64_t now);

 private:
  /// Once a minute: the records the kernel counted but did not send.
  void report_left_out(nft::Firewall& firewall, const DaemonState& state);

  struct Received {
    std::uint64_t knocks = 0;
    std::uint64_t limited = 0;
  };
  struct Counted {
    std::uint64_t knocks = 0;
    std::uint64_t limited = 0;
  };

  RecordSourceOpener open_;
  std::unique_ptr<RecordSource> source_;
  /// The group source_ reads, or was last tried.
  std::optional<std::uint16_t> group_;
  std::function<std::uint64_t()> epoch_secs_;
  /// (port, source address) -> until when its line is not written again.
  std::map<std::pair<std::uint16_t, std::string>, std::uint64_t> quiet_until_;
  /// Records received per port since the counters were last read.
  std::map<std::uint16_t, Received> received_;
  /// The counters as last read, per port.
  std::map<std::uint16_t, Counted> counted_;
  bool counted_once_ = false;
  /// Records lost on the way (a full socket, a gap in the group's count)
  /// since the last report.
  bool lost_ = false;
  std::optional<std::uint32_t> last_group_sequence_;
  std::uint64_t next_report_ = 0;
  /// Left out but not reported yet (the counters ran ahead of the records
  /// still on their way).
  std::int64_t left_out_balance_ = 0;
};

}  // namespace brimvale

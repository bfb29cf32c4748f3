// The kernel's knock, guess-limit and refusal records, as the daemon
// reports them: one Info line per knock, per ban and (at most once a minute
// per source and port) per source over the guess limit and per refused
// source, with why its value was refused; the daemon's own copy of each
// used value; and, once a minute, how many records the kernel left out and
// how many claimed a knock with a value the daemon never published (any
// program may log to the group with the daemon's prefix). Under the journal
// the knock, refusal, limit and ban lines carry fields as well
// (knock_records_events.h).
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
#include "daemon/published_values.h"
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

/// How often the suppressed lines and the counts of left-out and ignored
/// records come.
inline constexpr std::uint64_t kReportSecs = 60;

/// The wait before the n-th attempt (from 1) to open the group again after
/// it could not be opened: 1, 2, 4 ... seconds, at most 60.
std::uint64_t reopen_backoff_secs(unsigned failures);

/// How often at most the daemon reads the used values the kernel holds
/// after records were lost on the way.
inline constexpr std::uint64_t kRecopySecs = 10;

/// Why a value was refused, in the words of the line "Knock refused on
/// port {port} from {address}: {reason}". Names a key, never its PSK nor
/// the value.
std::string refusal_reason(const RefusedValue& refused);

class KnockRecords final : public SideChannel {
 public:
  /// epoch_secs is the clock the lines, the copies and the minute run on;
  /// monotonic_ms, a clock no one sets, times the attempts to open the
  /// group. The group the running configuration names is opened at the
  /// first serve and again whenever a reload names another. One that
  /// cannot be opened (another program holds it, say) is said once at
  /// Warn, tried again after reopen_backoff_secs and, once it opens, said
  /// at Info; meanwhile DaemonState::records_unavailable tells status why.
  KnockRecords(RecordSourceOpener open, std::function<std::uint64_t()> epoch_secs,
               std::function<std::uint64_t()> monotonic_ms);

  int fd() const override;
  void serve(nft::Firewall& firewall, DaemonState& state) override;
  /// The copies of used values a repair puts back come from here.
  bool feeds_protection() const override { return true; }

  /// One record at now: its line, if any, and the knock's used value. A
  /// knock record of a value the daemon did not publish (key_of) is only
  /// counted.
  void take(const PacketRecord& record, DaemonState& state, std::uint64_t now);

 private:
  /// Opens the configuration's group when it changed or a retry is due.
  void open_group(DaemonState& state);
  /// After records were lost: copies the used values the kernel holds.
  void recopy_used(nft::Firewall& firewall, DaemonState& state, std::uint64_t now);
  /// Once a minute: the records the kernel counted but did not send.
  void report_left_out(nft::Firewall& firewall, const DaemonState& state);

  struct Received {
    std::uint64_t knocks = 0;
    std::uint64_t limited = 0;
    std::uint64_t refused = 0;
  };
  struct Counted {
    std::uint64_t knocks = 0;
    std::uint64_t limited = 0;
    std::uint64_t refused = 0;
  };
  /// A refusal record: its line, once a minute per source and port.
  void take_refused(std::uint16_t port, const std::string& address, std::uint32_t value,
                    const DaemonState& state, std::uint64_t now);

  RecordSourceOpener open_;
  std::unique_ptr<RecordSource> source_;
  /// The group source_ reads, or was last tried.
  std::optional<std::uint16_t> group_;
  std::function<std::uint64_t()> epoch_secs_;
  std::function<std::uint64_t()> monotonic_ms_;
  PublishedValues published_;
  /// Failed attempts to open group_ in a row, and when the next is due.
  unsigned open_failures_ = 0;
  std::uint64_t reopen_at_ms_ = 0;
  /// (port, source address) -> until when its line is not written again:
  /// one map for the guess limit's lines, one for the refusals'.
  std::map<std::pair<std::uint16_t, std::string>, std::uint64_t> quiet_until_;
  std::map<std::pair<std::uint16_t, std::string>, std::uint64_t> refused_quiet_until_;
  /// Records received per port since the counters were last read.
  std::map<std::uint16_t, Received> received_;
  /// The counters as last read, per port.
  std::map<std::uint16_t, Counted> counted_;
  bool counted_once_ = false;
  /// Records lost on the way (a full socket, a gap in the group's count)
  /// since the last report.
  bool lost_ = false;
  std::optional<std::uint32_t> last_group_sequence_;
  /// Records were lost since the used values were last copied from the
  /// kernel, and when that may be done next.
  bool recopy_pending_ = false;
  std::uint64_t next_recopy_ = 0;
  /// The second whose expired copies were last forgotten: they expire by
  /// the second, so once a second walks the ports often enough.
  std::optional<std::uint64_t> forgotten_at_;
  /// Knock records with a value the daemon did not publish, since the last
  /// report.
  std::uint64_t ignored_ = 0;
  std::uint64_t next_report_ = 0;
  /// Left out but not reported yet (the counters ran ahead of the records
  /// still on their way).
  std::int64_t left_out_balance_ = 0;
};

}  // namespace brimvale

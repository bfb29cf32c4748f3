// The process-wide logger: one line per record on standard output,
//   {timestamp} {LEVEL} {target} - {message}
// flushed per record. Records below the threshold cost one comparison.
// When standard output is the journal, each line starts with its syslog
// priority ("<6>" for Info), so the journal keeps the level; the journal
// strips the prefix, and the line is the same as anywhere else.
//
// Records that other tools read (knocks, refusals, bans) are logged with
// fields as well (BV_LOG_FIELDS). Under the journal they go as one entry
// of the journal's native protocol, through a JournalSink, with the line as
// MESSAGE and the fields beside it; anywhere else, and when the journal does
// not take the entry, as the same line as any other record.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimvale::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kCoreTarget = "brimvale_nftables";
inline constexpr std::string_view kNftablesTarget = "brimvale_nftables::nftables";

/// The global threshold; Off until setup_logging has succeeded.
inline std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

inline bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

/// What comes in front of the timestamp.
enum class LinePrefix {
  None,
  /// "<N>" with the record's syslog priority, which the journal reads as
  /// the line's priority and strips.
  JournalPriority,
};

/// One field of a journal entry: its name (capitals, digits and
/// underscores, as the journal wants them) and its value.
struct JournalField {
  std::string_view name;
  std::string value;
  friend bool operator==(const JournalField&, const JournalField&) = default;
};

/// The journal's native protocol, owned by the logging layer so that a
/// test can stand in for the journal (the real one, sd_journal_sendv, is
/// in sys/journal_sink.h, where libsystemd may be linked).
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  /// Sends one entry made of these fields, in this order; an Os error when
  /// the journal did not take it.
  [[nodiscard]] virtual std::expected<void, Error> send(std::span<const JournalField> entry) = 0;
};

/// Installs the logger: threshold Debug when debug is set, otherwise Info.
/// Lines carry journal priorities when standard output is the journal at
/// this moment (line_prefix_for_stdout); that is not looked at again. Then,
/// and only then, records with fields go to journal (when given).
/// Fails with InitLogging when a logger is installed already.
[[nodiscard]] std::expected<void, Error> setup_logging(bool debug,
                                                       std::unique_ptr<JournalSink> journal = {});

/// Formats and writes one record; callers go through the BV_LOG macros so
/// that the message is formatted only when the level passes.
void write_record(Level level, std::string_view target, std::string_view message);

/// Writes one record that carries fields (through BV_LOG_FIELDS). With a
/// journal: one entry of MESSAGE (the line without its priority prefix and
/// line feed, as the journal stores it from standard output), PRIORITY,
/// SYSLOG_IDENTIFIER (the program's name, which systemd gives the stream of
/// a unit without SyslogIdentifier=) and then the fields; should the
/// journal refuse it, the line goes to standard output instead. Without a
/// journal: write_record, the fields dropped.
void write_record_with_fields(Level level, std::string_view target, std::string_view message,
                              std::span<const JournalField> fields);

/// The journal entry of such a record at ts.
std::vector<JournalField> journal_entry(const struct timespec& ts, Level level,
                                        std::string_view target, std::string_view message,
                                        std::span<const JournalField> fields);

/// The RFC 3339 timestamp of the given instant in the local time zone:
/// no fraction at zero nanoseconds, else 3, 6 or 9 digits; offset +HH:MM.
std::string format_timestamp(const struct timespec& ts);

/// The full line for one record, line feed included.
std::string format_line(const struct timespec& ts, Level level, std::string_view target,
                        std::string_view message, LinePrefix prefix = LinePrefix::None);

/// JournalPriority when JOURNAL_STREAM ("{device}:{inode}", set by systemd
/// for a service whose output goes to the journal) names the file that
/// standard output is; None otherwise, also when output was redirected
/// elsewhere after systemd started the process.
LinePrefix line_prefix_for_stdout();

/// The syslog priority of a level: 3 Error, 4 Warn, 6 Info, 7 Debug and
/// Trace.
int syslog_priority(Level level);

/// The syslog priority prefix of a level: "<3>" Error, "<4>" Warn, "<6>"
/// Info, "<7>" Debug and Trace.
std::string_view journal_priority(Level level);

std::string_view level_word(Level level);

/// Replaces the standard-output writer (tests only); an empty function
/// restores it. The threshold is set as setup_logging would set it.
void set_sink_for_testing(std::function<void(Level, std::string_view target,
                                             std::string_view message)> sink,
                          bool debug = true);

/// Replaces the journal (tests only): records with fields go to sink
/// whatever standard output is; nullptr puts back what setup_logging chose.
/// The caller keeps the sink alive until it is replaced.
void set_journal_for_testing(JournalSink* sink);

}  // namespace brimvale::log

#define BV_LOG(level, target, ...)                                                  \
  do {                                                                              \
    if (::brimvale::log::enabled(level))                                            \
      ::brimvale::log::write_record(level, target, ::fmt::format(__VA_ARGS__));     \
  } while (0)

// fields: an expression giving a span of JournalField (a vector, say),
// evaluated only when the level passes.
#define BV_LOG_FIELDS(level, target, fields, ...)                                   \
  do {                                                                              \
    if (::brimvale::log::enabled(level))                                            \
      ::brimvale::log::write_record_with_fields(level, target,                      \
                                                ::fmt::format(__VA_ARGS__), fields); \
  } while (0)

#define BV_ERROR(target, ...) BV_LOG(::brimvale::log::Level::Error, target, __VA_ARGS__)
#define BV_WARN(target, ...) BV_LOG(::brimvale::log::Level::Warn, target, __VA_ARGS__)
#define BV_INFO(target, ...) BV_LOG(::brimvale::log::Level::Info, target, __VA_ARGS__)
#define BV_DEBUG(target, ...) BV_LOG(::brimvale::log::Level::Debug, target, __VA_ARGS__)

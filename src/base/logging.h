// The process-wide logger: one line per record on standard output,
//   {timestamp} {LEVEL} {target} - {message}
// flushed per record. Records below the threshold cost one comparison.
// When standard output is the journal, each line starts with its syslog
// priority ("<6>" for Info), so the journal keeps the level; the journal
// strips the prefix, and the line is the same as anywhere else.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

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

/// Installs the logger: threshold Debug when debug is set, otherwise Info.
/// Lines carry journal priorities when standard output is the journal at
/// this moment (line_prefix_for_stdout); that is not looked at again.
/// Fails with InitLogging when a logger is installed already.
[[nodiscard]] std::expected<void, Error> setup_logging(bool debug);

/// Formats and writes one record; callers go through the BV_LOG macros so
/// that the message is formatted only when the level passes.
void write_record(Level level, std::string_view target, std::string_view message);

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

/// The syslog priority prefix of a level: "<3>" Error, "<4>" Warn, "<6>"
/// Info, "<7>" Debug and Trace.
std::string_view journal_priority(Level level);

std::string_view level_word(Level level);

/// Replaces the standard-output writer (tests only); an empty function
/// restores it. The threshold is set as setup_logging would set it.
void set_sink_for_testing(std::function<void(Level, std::string_view target,
                                             std::string_view message)> sink,
                          bool debug = true);

}  // namespace brimvale::log

#define BV_LOG(level, target, ...)                                                  \
  do {                                                                              \
    if (::brimvale::log::enabled(level))                                            \
      ::brimvale::log::write_record(level, target, ::fmt::format(__VA_ARGS__));     \
  } while (0)

#define BV_ERROR(target, ...) BV_LOG(::brimvale::log::Level::Error, target, __VA_ARGS__)
#define BV_WARN(target, ...) BV_LOG(::brimvale::log::Level::Warn, target, __VA_ARGS__)
#define BV_INFO(target, ...) BV_LOG(::brimvale::log::Level::Info, target, __VA_ARGS__)
#define BV_DEBUG(target, ...) BV_LOG(::brimvale::log::Level::Debug, target, __VA_ARGS__)

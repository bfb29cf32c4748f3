/*
 * Implements the logger declared in logging.h. setup_logging sets the threshold once, checks
 * whether standard output is the journal and, only in that case, keeps the given JournalSink.
 * Plain records go through deliver, which hands them to a test sink when one is set and otherwise
 * formats one line and writes it under stdout's stream lock. Records with fields go to the journal
 * sink first, under g_sink_mutex. When the sink refuses one, deliver writes it as a line stamped
 * with the entry's time. g_sink, g_journal and g_journal_installed are only touched under
 * g_sink_mutex, while g_prefix is read without it.
 */
#include "base/logging.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>  // program_invocation_short_name
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace brimvale::log {
namespace {

// Set by the first setup_logging call and never cleared, so any later call fails.
bool g_installed = false;
std::mutex g_sink_mutex;
std::function<void(Level, std::string_view, std::string_view)> g_sink;
// Chosen once by setup_logging; atomic because deliver reads it without holding g_sink_mutex.
std::atomic<LinePrefix> g_prefix{LinePrefix::None};
// What setup_logging installed, and what records with fields go to now
// (a test's sink may stand in for it); both under g_sink_mutex.
std::unique_ptr<JournalSink> g_journal_installed;
// Points at the installed sink or at a test's; nullptr sends records with fields out as plain
// lines.
JournalSink* g_journal = nullptr;

// Parses "{device}:{inode}", both decimal, nothing else around them.
bool parse_journal_stream(std::string_view text, std::uintmax_t& device, std::uintmax_t& inode) {
  // The device needs at least one digit (colon == 0 rejects ":5"), and the inode must run exactly
  // to the end, so "8:" and "8:12x" fail; from_chars also rejects signs and values that overflow
  // uintmax_t.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const char* end = text.data() + colon;
  auto first = std::from_chars(text.data(), end, device);
  if (first.ec != std::errc() || first.ptr != end || colon == 0) return false;
  const char* rest = end + 1;
  const char* stop = text.data() + text.size();
  auto second = std::from_chars(rest, stop, inode);
  return second.ec == std::errc() && second.ptr == stop && rest != stop;
}

// Holding the stream lock across write and flush keeps another thread's record from landing inside
// this one; err keeps the first failure, from a short fwrite or else from fflush.
void write_stdout(const std::string& line) {
  flockfile(stdout);
  std::size_t written = fwrite_unlocked(line.data(), 1, line.size(), stdout);
  int err = written == line.size() ? 0 : errno;
  if (fflush_unlocked(stdout) != 0 && err == 0) err = errno;
  if (err != 0) {
    // Drop what is left of the record in the buffer, or it would come out
    // in front of a later record once writing works again.
    __fpurge(stdout);
    clearerr_unlocked(stdout);
  }
  funlockfile(stdout);
  if (err != 0) {
    // The record is lost; say so once on standard error and carry on.
    std::string msg = fmt::format("brimvale_nftables logging: unable to write log record: {}\n",
                                  Error::os(err).display());
    std::fputs(msg.c_str(), stderr);
    std::fflush(stderr);
  }
}

// The test's sink when there is one, else the line on standard output,
// stamped at (the moment of writing when not given).
void deliver(Level level, std::string_view target, std::string_view message,
             std::optional<struct timespec> at) {
  {
    // The lock covers only the test sink check and call; the stdout path runs outside it and
    // relies on the stream lock in write_stdout.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      g_sink(level, target, message);
      return;
    }
  }
  struct timespec ts {};
  // A given time comes from a journal entry that was refused, so the fallback line carries that
  // entry's timestamp.
  if (at) {
    ts = *at;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
  }
  write_stdout(format_line(ts, level, target, message, g_prefix.load(std::memory_order_relaxed)));
}

}  // namespace

std::expected<void, Error> setup_logging(bool debug, std::unique_ptr<JournalSink> journal) {
  if (g_installed) {
    return std::unexpected(Error::init_logging(Error::text(
        {"attempted to set a logger after the logging system was already initialized",
         "SetLoggerError(())"})));
  }
  g_installed = true;
  const LinePrefix prefix = line_prefix_for_stdout();
  g_prefix.store(prefix, std::memory_order_relaxed);
  // A journal sink is kept only when stdout is the journal; otherwise it is destroyed when this
  // function returns.
  if (prefix == LinePrefix::JournalPriority && journal) {
    std::lock_guard lock(g_sink_mutex);
    g_journal_installed = std::move(journal);
    g_journal = g_journal_installed.get();
  }
  g_max_level.store(static_cast<int>(debug ? Level::Debug : Level::Info),
                    std::memory_order_relaxed);
  return {};
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string format_timestamp(const struct timespec& ts) {
  struct tm tm {};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 250000000 ns gives .250, 1500000 ns
  // gives .001500, 7 ns gives .000000007.
  const long ns = ts.tv_nsec;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  // tm_gmtoff is seconds east of UTC; the sign is taken before negating so hours and minutes come
  // from the magnitude: -16200 gives -04:30.
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

// Off has no priority of its own and falls through to 7 with Debug and Trace.
int syslog_priority(Level level) {
  switch (level) {
    case Level::Error: return 3;
    case Level::Warn: return 4;
    case Level::Info: return 6;
    case Level::Debug:
    case Level::Trace:
    case Level::Off: break;
  }
  return 7;
}

std::string_view journal_priority(Level level) {
  static constexpr std::string_view kPrefixes[] = {"<0>", "<1>", "<2>", "<3>",
                                                   "<4>", "<5>", "<6>", "<7>"};
  // syslog_priority only returns 3, 4, 6 or 7, so the index stays inside the eight-entry table.
  return kPrefixes[syslog_priority(level)];
}

LinePrefix line_prefix_for_stdout() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  std::uintmax_t device = 0, inode = 0;
  // An unset or malformed variable gives no prefix; fstat then checks that the file systemd named
  // is still what descriptor 1 refers to.
  if (stream == nullptr || !parse_journal_stream(stream, device, inode)) return LinePrefix::None;
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return LinePrefix::None;
  return static_cast<std::uintmax_t>(st.st_dev) == device &&
                 static_cast<std::uintmax_t>(st.st_ino) == inode
             ? LinePrefix::JournalPriority
             : LinePrefix::None;
}

std::string format_line(const struct timespec& ts, Level level, std::string_view target,
                        std::string_view message, LinePrefix prefix) {
  return fmt::format("{}{} {} {} - {}\n",
                     prefix == LinePrefix::JournalPriority ? journal_priority(level) : "",
                     format_timestamp(ts), level_word(level), target, message);
}

void write_record(Level level, std::string_view target, std::string_view message) {
  deliver(level, target, message, std::nullopt);
}

std::vector<JournalField> journal_entry(const struct timespec& ts, Level level,
                                        std::string_view target, std::string_view message,
                                        std::span<const JournalField> fields) {
  // Formatted without a prefix, and pop_back drops the line feed format_line always appends, so
  // MESSAGE matches the line the journal stores from the stream.
  std::string line = format_line(ts, level, target, message);
  line.pop_back();
  std::vector<JournalField> entry;
  entry.reserve(3 + fields.size());
  entry.push_back({"MESSAGE", std::move(line)});
  entry.push_back({"PRIORITY", std::to_string(syslog_priority(level))});
  entry.push_back({"SYSLOG_IDENTIFIER", program_invocation_short_name});
  entry.insert(entry.end(), fields.begin(), fields.end());
  return entry;
}

void write_record_with_fields(Level level, std::string_view target, std::string_view message,
                              std::span<const JournalField> fields) {
  // Stays empty when there is no journal, so deliver stamps the line with the time of writing.
  std::optional<struct timespec> refused_at;
  {
    std::lock_guard lock(g_sink_mutex);
    if (g_journal != nullptr) {
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      // Sending while g_sink_mutex is held keeps set_journal_for_testing from swapping the sink
      // during a send.
      if (g_journal->send(journal_entry(ts, level, target, message, fields))) return;
      refused_at = ts;
    }
  }
  // Without a journal, the line as any other. When the journal did not
  // take the entry, the same line still reaches it through the stream, with
  // the entry's time: the record is neither lost nor there twice.
  deliver(level, target, message, refused_at);
}

void set_journal_for_testing(JournalSink* sink) {
  std::lock_guard lock(g_sink_mutex);
  // nullptr restores the sink setup_logging kept, which is itself nullptr when none was kept.
  g_journal = sink != nullptr ? sink : g_journal_installed.get();
}

void set_sink_for_testing(std::function<void(Level, std::string_view, std::string_view)> sink,
                          bool debug) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  g_max_level.store(static_cast<int>(debug ? Level::Debug : Level::Info),
                    std::memory_order_relaxed);
}

}  // namespace brimvale::log

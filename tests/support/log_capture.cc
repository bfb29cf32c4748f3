/*
 * Captures log records for the lifetime of a LogCapture: the constructor installs a sink that
 * appends to records_, and the destructor removes it. messages and messages_at filter the records
 * by level. nft_debug and nft_warn build the records a test expects under the nftables target.
 */
#include "support/log_capture.h"

#include <string_view>

namespace brimvale::testing {

// gtest uses this to print a record when an expectation fails.
void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << log::level_word(r.level) << ' ' << r.target << " - \"" << r.message << '"';
}

LogCapture::LogCapture(bool debug) {
  // The sink captures this, so the destructor must clear it before records_ goes away.
  log::set_sink_for_testing(
      [this](log::Level level, std::string_view target, std::string_view message) {
        records_.push_back(LogRecord{level, std::string(target), std::string(message)});
      },
      debug);
}

LogCapture::~LogCapture() { log::set_sink_for_testing({}, false); }

std::vector<std::string> LogCapture::messages(log::Level at_most) const {
  std::vector<std::string> out;
  for (const LogRecord& r : records_) {
    // Levels are compared by their numeric value, so at_most keeps itself and every level with a
    // smaller number.
    if (static_cast<int>(r.level) <= static_cast<int>(at_most)) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> LogCapture::messages_at(log::Level level) const {
  std::vector<std::string> out;
  for (const LogRecord& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

}  // namespace brimvale::testing

namespace brimvale::nft::testing {

// Built to compare directly with the records a LogCapture holds.
LogRecord nft_debug(std::string message) {
  return LogRecord{log::Level::Debug, std::string(log::kNftablesTarget), std::move(message)};
}

LogRecord nft_warn(std::string message) {
  return LogRecord{log::Level::Warn, std::string(log::kNftablesTarget), std::move(message)};
}

}  // namespace brimvale::nft::testing

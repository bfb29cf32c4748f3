// Collects the log records written while it lives (threshold Debug).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace brimvale::nft::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
  friend void PrintTo(const LogRecord& r, std::ostream* os) {
    *os << log::level_word(r.level) << ' ' << r.target << " - \"" << r.message << '"';
  }
};

class LogCapture {
 public:
  LogCapture() {
    log::set_sink_for_testing(
        [this](log::Level level, std::string_view target, std::string_view message) {
          records_.push_back(LogRecord{level, std::string(target), std::string(message)});
        },
        true);
  }
  ~LogCapture() { log::set_sink_for_testing({}, false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

  /// The messages at one level, in order.
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const LogRecord& r : records_) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::vector<LogRecord> records_;
};

inline LogRecord nft_debug(std::string message) {
  return LogRecord{log::Level::Debug, std::string(log::kNftablesTarget), std::move(message)};
}

inline LogRecord nft_warn(std::string message) {
  return LogRecord{log::Level::Warn, std::string(log::kNftablesTarget), std::move(message)};
}

}  // namespace brimvale::nft::testing

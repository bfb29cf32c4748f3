// Collects the log records written while it lives.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/logging.h"

namespace brimvale::testing {

/// One log record as the logger received it.
struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
  friend void PrintTo(const LogRecord& r, std::ostream* os);
};

class LogCapture {
 public:
  /// With debug, Debug records are written (and caught) too.
  explicit LogCapture(bool debug = true);
  /// Hands the records back to the logger, at its usual threshold.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogRecord>& records() const { return records_; }
  void clear() { records_.clear(); }

  /// The messages at level or more severe, in order.
  std::vector<std::string> messages(log::Level at_most = log::Level::Info) const;
  /// The messages at exactly this level, in order.
  std::vector<std::string> messages_at(log::Level level) const;

 private:
  std::vector<LogRecord> records_;
};

}  // namespace brimvale::testing

namespace brimvale::nft::testing {

using brimvale::testing::LogCapture;
using brimvale::testing::LogRecord;

/// A record of the nftables target.
LogRecord nft_debug(std::string message);
LogRecord nft_warn(std::string message);

}  // namespace brimvale::nft::testing

// A journal that keeps what it is sent: the entries of the records logged
// with fields, as the native protocol would carry them.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/unique_fd.h"

namespace brimvale::testing {

/// One entry: its fields, names and values, in the order sent.
using JournalEntry = std::vector<std::pair<std::string, std::string>>;

class RecordingJournal final : public log::JournalSink {
 public:
  enum class Install {
    /// Stands in for the journal while it lives, whatever standard output is.
    AsTheJournal,
    /// Handed to setup_logging, which decides whether it is the journal.
    ByTheCaller,
  };
  /// Refuses every entry with the error number os_error when it is not 0.
  explicit RecordingJournal(Install install = Install::AsTheJournal, int os_error = 0);
  ~RecordingJournal() override;
  RecordingJournal(const RecordingJournal&) = delete;
  RecordingJournal& operator=(const RecordingJournal&) = delete;

  std::expected<void, Error> send(std::span<const log::JournalField> entry) override;

  /// Every entry sent, refused ones too.
  const std::vector<JournalEntry>& entries() const { return entries_; }

 private:
  Install install_;
  int os_error_;
  std::vector<JournalEntry> entries_;
};

/// The entry's fields by name (a name twice: the last value).
std::map<std::string, std::string> fields_of(const JournalEntry& entry);

/// Only the fields whose names start with BRIMVALE_.
std::map<std::string, std::string> brimvale_fields(const JournalEntry& entry);

/// While it lives, the calling thread (and what it starts) is in a mount
/// namespace of its own with an empty tmpfs over /run/systemd, so that the
/// machine's journal socket, if any, is out of reach and a test may listen
/// in its place; then the thread goes back to the mount namespace it came
/// from. Needs root.
class PrivateRunSystemd {
 public:
  /// The error says which step failed.
  [[nodiscard]] static std::expected<std::unique_ptr<PrivateRunSystemd>, std::string> enter();
  ~PrivateRunSystemd();
  PrivateRunSystemd(const PrivateRunSystemd&) = delete;
  PrivateRunSystemd& operator=(const PrivateRunSystemd&) = delete;

 private:
  explicit PrivateRunSystemd(UniqueFd original) : original_(std::move(original)) {}
  UniqueFd original_;
};

/// Inside PrivateRunSystemd: a datagram socket bound where the journal
/// listens (/run/systemd/journal/socket), with a 60 s receive timeout.
[[nodiscard]] std::expected<UniqueFd, std::string> bind_journal_socket();

/// One datagram of the journal's native protocol as its fields:
/// "NAME=value\n", or "NAME\n", a 64-bit little-endian length, the value
/// and "\n" for a value that may hold line feeds. nullopt when malformed.
std::optional<JournalEntry> parse_native_entry(std::string_view datagram);

}  // namespace brimvale::testing

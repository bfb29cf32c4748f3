// The knock values this user has already spent. A value opens one connection
// per period; a second connection in the same period would send a value the
// server refuses and wait out the whole timeout. Remembering the spent values
// lets the client wait for a fresh one instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimvale::knock {

/// The folder of the record: $XDG_RUNTIME_DIR/brimvale-knock, else
/// $HOME/.cache/brimvale-knock; nullopt when neither is set (or not absolute).
std::optional<std::filesystem::path> used_knocks_dir(const char* xdg_runtime_dir,
                                                     const char* home);

/// One spent value: for `host` as the user wrote it and `port`, valid until
/// `expires` (the end of its period, seconds since the Unix epoch). After that
/// the client takes the next period's value anyway, so the entry no longer
/// matters.
struct UsedKnock {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t value = 0;
  std::uint64_t expires = 0;

  friend bool operator==(const UsedKnock&, const UsedKnock&) = default;
};

/// The entries of a record file, one per line: "EXPIRES PORT VALUE HOST".
/// Lines that do not parse are skipped: a torn write or a foreign file must
/// never stop a knock.
std::vector<UsedKnock> parse_used_knocks(std::string_view text);
std::string format_used_knocks(const std::vector<UsedKnock>& entries);

/// The record file `used` in one folder. Every access takes a lock on the
/// file, so clients started together do not lose each other's entries.
class UsedKnockFile {
 public:
  explicit UsedKnockFile(std::filesystem::path dir);

  const std::filesystem::path& path() const { return path_; }

  /// Whether `value` was spent for host and port in a period that has not
  /// ended at `now`. A missing or unreadable file means "not spent".
  bool was_used(std::string_view host, std::uint16_t port, std::uint32_t value,
                std::uint64_t now) const;

  /// Adds `use` and drops every entry that expired by `now`. Creates the
  /// folder (mode 0700) and the file (mode 0600) when they are missing.
  [[nodiscard]] std::expected<void, Error> record(const UsedKnock& use, std::uint64_t now);

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace brimvale::knock

// Loading the configuration file: read, parse, validate.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace brimvale {

/// The most a configuration file may hold; anything larger is refused
/// before it is read whole.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
/// The most nodes a configuration may expand to, each YAML alias counting
/// as everything it names at every use. 4000 ports that each name a team of
/// five keys through an alias come to about 125,000; a file of
/// kMaxConfigBytes without aliases holds up to about a node a byte, and the
/// tree of a million nodes takes about 130 MB while it is read.
inline constexpr std::uint64_t kMaxExpandedNodes = 1'000'000;
/// The most bytes of keys and strings a configuration may expand to,
/// counted the same way: 16 MiB, ten times the 1.6 MB of those 4000 ports,
/// and a small part of what an alias-amplified file of a few hundred
/// kilobytes would copy.
inline constexpr std::uint64_t kMaxExpandedBytes = std::uint64_t{16} << 20;

/// How load_settled_config waits for a file that is being written.
struct SettleTiming {
  /// Between two reads that must agree.
  std::chrono::milliseconds pause{100};
  /// Total time after the first read before giving up.
  std::chrono::milliseconds limit{2000};
  /// Waits the pause between two reads; false gives up at once (the
  /// daemon is asked to exit). Empty: the thread sleeps.
  std::function<bool(std::chrono::milliseconds)> wait{};
};

/// One version of a file as load_config reads it: where it lies (device and
/// inode), its size and modification time, and the SHA-256 of its bytes.
/// Two equal identities are the same bytes at the same place: what loaded
/// then loads the same now.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  std::array<std::uint8_t, 32> hash{};
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file at path as it stands now: opened and read as
/// load_config reads it (no larger than kMaxConfigBytes), without parsing.
/// Errors: those of load_config's read.
[[nodiscard]] std::expected<FileIdentity, Error> file_identity(const std::string& path);

/// Reads, parses and validates the file at path. Only a regular file of at
/// most kMaxConfigBytes is read; opening never blocks (a FIFO is refused at
/// once). Errors: ConfigIO (open refused), ConfigParse (not a regular file,
/// too large, unreadable, not a valid document), ConfigValidation.
///
/// When warnings is not null, the warnings about the file's owner and mode,
/// the reader's and, once the file is valid, the content warnings are
/// appended to it, in that order. The reader's warnings are appended even
/// when loading then fails: an unknown key often explains the failure.
///
/// When loading fails and hint is not null, hint is set to one line in plain
/// words that says what to write instead (empty when there is nothing to
/// add), such as "port 22: a PSK is a quoted string, a list of quoted strings
/// or {name, key}". It never holds a PSK.
///
/// When identity is not null and the file was read, it is set to the
/// identity of the bytes read, whether they then load or not.
[[nodiscard]] std::expected<Config, Error> load_config(
    const std::string& path, std::vector<ConfigWarning>* warnings = nullptr,
    std::string* hint = nullptr, FileIdentity* identity = nullptr);

/// As load_config, for a file that an editor or a deployment tool may be
/// writing right now: reads the file, waits timing.pause, reads it again,
/// and parses only when both reads gave the same bytes; otherwise keeps
/// reading, one pause apart, until two reads agree. A file still changing
/// timing.limit after the first read gives ConfigParse. Blocks the caller
/// for at least one pause.
[[nodiscard]] std::expected<Config, Error> load_settled_config(
    const std::string& path, std::vector<ConfigWarning>* warnings = nullptr,
    SettleTiming timing = {});

/// load_settled_config one read at a time, for a caller that does its own
/// waiting (the daemon's loop goes on serving while a file settles): each
/// call of read either ends the load or asks for timing.pause first.
/// timing.wait is not used.
class SettlingLoad {
 public:
  explicit SettlingLoad(std::string path, SettleTiming timing = {});
  SettlingLoad(SettlingLoad&&) noexcept;
  SettlingLoad& operator=(SettlingLoad&&) noexcept;
  ~SettlingLoad();

  /// Reads the file once more. The result once the file settled, could
  /// not be read or kept changing past timing.limit; nullopt: wait
  /// pause() and call again. Warnings are appended, and a failure's hint
  /// set, as load_config does.
  [[nodiscard]] std::optional<std::expected<Config, Error>> read(
      std::vector<ConfigWarning>* warnings = nullptr, std::string* hint = nullptr);
  std::chrono::milliseconds pause() const { return timing_.pause; }
  /// The identity of the bytes the last read that ended the load parsed;
  /// none before one did.
  const std::optional<FileIdentity>& identity() const { return identity_; }

 private:
  struct Previous;
  std::string path_;
  SettleTiming timing_;
  std::chrono::steady_clock::time_point start_{};
  std::unique_ptr<Previous> previous_;
  std::optional<FileIdentity> identity_;
};

/// Stages two and three of load_config on text already read: parses it as
/// the YAML document and validates the result. A document that would expand
/// past kMaxExpandedNodes or kMaxExpandedBytes is refused while it is
/// parsed, before anything of its size is built. path only names the source in
/// errors. Errors: ConfigParse, ConfigValidation. Appends the reader's and
/// the content warnings to warnings, and sets hint, as load_config does.
[[nodiscard]] std::expected<Config, Error> parse_config(
    std::string_view text, const std::string& path,
    std::vector<ConfigWarning>* warnings = nullptr, std::string* hint = nullptr);

}  // namespace brimvale

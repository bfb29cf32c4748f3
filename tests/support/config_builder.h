// Configuration files for the tests, said as settings rather than spelt as
// YAML: a test names the ports and settings it needs and gets the text the
// daemon reads.
//
//   YamlConfig()
//       .leave_policy(true)
//       .port(2222, YamlPort().psk("secret").period(2).tolerance(4))
//       .text()
//
// Ports are written in the order they were given (a test that cuts a file
// between two ports depends on it); a port's settings always in the same
// order. Every string is double-quoted, so a PSK says exactly its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::testing {

class TempDir;

/// The settings of one port, or of `global`: only those given are written.
class YamlPort {
 public:
  /// One PSK, written as a plain string (`psk: "..."`).
  YamlPort& psk(std::string_view psk);
  /// PSKs written as a list (`psk: ["...", ...]`), after any listed before.
  YamlPort& psks(const std::vector<std::string>& psks);
  /// A named key in the PSK list (`{name: ..., key: ...}`).
  YamlPort& named_key(std::string_view name, std::string_view key);
  YamlPort& period(std::uint64_t seconds);
  YamlPort& tolerance(std::uint64_t seconds);
  YamlPort& reject(bool reject);
  YamlPort& guess_limit(std::uint64_t limit);
  YamlPort& guess_ban(std::uint64_t seconds);
  YamlPort& guess_exempt(const std::vector<std::string>& prefixes);

  /// The settings as a block mapping indented by indent, or "{}" on the
  /// key's line when there are none. Starts with the newline after the key.
  std::string text(std::size_t indent) const;

 private:
  struct Entry {
    std::optional<std::string> name;
    std::string key;
  };
  std::optional<std::string> psk_;
  std::optional<std::vector<Entry>> psk_list_;
  std::optional<std::uint64_t> period_;
  std::optional<std::uint64_t> tolerance_;
  std::optional<bool> reject_;
  std::optional<std::uint64_t> guess_limit_;
  std::optional<std::uint64_t> guess_ban_;
  std::optional<std::vector<std::string>> guess_exempt_;
};

/// A whole configuration file.
class YamlConfig {
 public:
  YamlConfig& global(YamlPort settings);
  YamlConfig& leave_policy(bool leave);
  YamlConfig& status_group(std::string_view group);
  YamlConfig& log_group(std::uint16_t group);
  /// A port with settings, after the ports given before.
  YamlConfig& port(std::uint16_t port, YamlPort settings = {});

  /// The file's text.
  std::string text() const;
  /// Writes the text as name in dir (mode 0600) and returns its path.
  std::filesystem::path write(const TempDir& dir, const std::string& name = "config.yaml") const;

 private:
  std::optional<YamlPort> global_;
  std::optional<bool> leave_policy_;
  std::optional<std::string> status_group_;
  std::optional<std::uint16_t> log_group_;
  std::vector<std::pair<std::uint16_t, YamlPort>> ports_;
};

/// s as a YAML double-quoted scalar.
std::string yaml_quoted(std::string_view s);

}  // namespace brimvale::testing

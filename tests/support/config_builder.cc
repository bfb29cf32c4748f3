/*
 * Builds YAML text from settings given through chained setters and stored as optionals, so only
 * settings that were set are written. YamlConfig::text writes global, then the top-level keys,
 * then each port in insertion order. For each block it calls YamlPort::text with a deeper indent,
 * and that writes its fields in a fixed order. Every string goes through yaml_quoted. A PSK is
 * either one string or a list, and setting one form resets the other.
 */
#include "support/config_builder.h"

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace brimvale::testing {

std::string yaml_quoted(std::string_view s) {
  std::string quoted = "\"";
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    // Quote and backslash are the two characters with meaning inside a double-quoted scalar.
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\x{:02x}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

YamlPort& YamlPort::psk(std::string_view psk) {
  psk_ = std::string(psk);
  // A single psk given after a list replaces the whole list.
  psk_list_.reset();
  return *this;
}

YamlPort& YamlPort::psks(const std::vector<std::string>& psks) {
  psk_.reset();
  // The list is extended, not replaced: psks({"a"}) then psks({"b"}) gives ["a", "b"], and
  // named_key adds to the same list.
  if (!psk_list_) psk_list_.emplace();
  for (const std::string& psk : psks) psk_list_->push_back(Entry{std::nullopt, psk});
  return *this;
}

YamlPort& YamlPort::named_key(std::string_view name, std::string_view key) {
  psk_.reset();
  if (!psk_list_) psk_list_.emplace();
  psk_list_->push_back(Entry{std::string(name), std::string(key)});
  return *this;
}

YamlPort& YamlPort::period(std::uint64_t seconds) {
  period_ = seconds;
  return *this;
}

YamlPort& YamlPort::tolerance(std::uint64_t seconds) {
  tolerance_ = seconds;
  return *this;
}

YamlPort& YamlPort::reject(bool reject) {
  reject_ = reject;
  return *this;
}

YamlPort& YamlPort::guess_limit(std::uint64_t limit) {
  guess_limit_ = limit;
  return *this;
}

YamlPort& YamlPort::guess_ban(std::uint64_t seconds) {
  guess_ban_ = seconds;
  return *this;
}

YamlPort& YamlPort::guess_exempt(const std::vector<std::string>& prefixes) {
  guess_exempt_ = prefixes;
  return *this;
}

namespace {

/// items as a flow sequence: [a, b, ...].
std::string flow_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
  return text + "]";
}

}  // namespace

std::string YamlPort::text(std::size_t indent) const {
  std::vector<std::pair<std::string_view, std::string>> fields;
  // Each setter clears the other form, so at most one "psk" key is written.
  if (psk_) fields.emplace_back("psk", yaml_quoted(*psk_));
  if (psk_list_) {
    std::vector<std::string> entries;
    for (const Entry& e : *psk_list_) {
      entries.push_back(
          e.name ? fmt::format("{{name: {}, key: {}}}", yaml_quoted(*e.name), yaml_quoted(e.key))
                 : yaml_quoted(e.key));
    }
    fields.emplace_back("psk", flow_list(entries));
  }
  if (period_) fields.emplace_back("period", std::to_string(*period_));
  if (tolerance_) fields.emplace_back("tolerance", std::to_string(*tolerance_));
  if (reject_) fields.emplace_back("reject", *reject_ ? "true" : "false");
  if (guess_limit_) fields.emplace_back("guess_limit", std::to_string(*guess_limit_));
  if (guess_ban_) fields.emplace_back("guess_ban", std::to_string(*guess_ban_));
  if (guess_exempt_) {
    std::vector<std::string> prefixes;
    for (const std::string& p : *guess_exempt_) prefixes.push_back(yaml_quoted(p));
    fields.emplace_back("guess_exempt", flow_list(prefixes));
  }
  // No settings give " {}" on the key's own line, as in "  22: {}".
  if (fields.empty()) return " {}\n";
  std::string text = "\n";
  for (const auto& [key, value] : fields) {
    text += fmt::format("{}{}: {}\n", std::string(indent, ' '), key, value);
  }
  return text;
}

YamlConfig& YamlConfig::global(YamlPort settings) {
  global_ = std::move(settings);
  return *this;
}

YamlConfig& YamlConfig::leave_policy(bool leave) {
  leave_policy_ = leave;
  return *this;
}

YamlConfig& YamlConfig::status_group(std::string_view group) {
  status_group_ = std::string(group);
  return *this;
}

YamlConfig& YamlConfig::log_group(std::uint16_t group) {
  log_group_ = group;
  return *this;
}

YamlConfig& YamlConfig::port(std::uint16_t port, YamlPort settings) {
  ports_.emplace_back(port, std::move(settings));
  return *this;
}

std::string YamlConfig::text() const {
  std::string text;
  // Global settings are indented by 2, one level under "global:".
  if (global_) text += "global:" + global_->text(2);
  if (leave_policy_) text += fmt::format("leave_policy: {}\n", *leave_policy_);
  if (status_group_) text += fmt::format("status_group: {}\n", yaml_quoted(*status_group_));
  if (log_group_) text += fmt::format("log_group: {}\n", *log_group_);
  // With no ports the key is still written, as an empty mapping.
  if (ports_.empty()) return text + "ports: {}\n";
  text += "ports:\n";
  for (const auto& [port, settings] : ports_) {
    // Port 22 with one PSK gives "  22:" then "    psk: \"...\"" on the next line, since text(4)
    // starts with the newline.
    text += fmt::format("  {}:{}", port, settings.text(4));
  }
  return text;
}

std::filesystem::path YamlConfig::write(const TempDir& dir, const std::string& name) const {
  return dir.write(name, text());
}

}  // namespace brimvale::testing

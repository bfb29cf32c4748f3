// Feeds arbitrary bytes to the configuration reader and checks what holds for
// every input: no crash, leak or hang; a configuration that loads is valid,
// has no more knock values valid at once than the limit, resolves for each
// of its ports (one setting at a time and all at once, the same) and equals
// its copy, with one distinct name for each key; a refusal renders, and so
// does its hint, on one line; every warning is one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/load.h"
#include "config/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<brimvale::ConfigWarning> warnings;
  std::string hint;
  auto config = brimvale::parse_config(text, "fuzz.yaml", &warnings, &hint);
  for (const brimvale::ConfigWarning& warning : warnings) {
    if (warning.text.empty() || warning.text.find('\n') != std::string::npos) __builtin_trap();
  }
  if (!config) {
    const brimvale::Error& error = config.error();
    if (error.kind() != brimvale::Error::Kind::ConfigParse &&
        error.kind() != brimvale::Error::Kind::ConfigValidation) {
      __builtin_trap();
    }
    if (error.display().empty() || error.debug().empty()) __builtin_trap();
    if (hint.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (!brimvale::validate(*config).empty()) __builtin_trap();
  std::uint64_t published = 0;
  for (std::uint16_t port : config->port_numbers()) {
    published += config->port_values_at_once(port);
    if (published > brimvale::kMaxPublishedValues) __builtin_trap();
    const auto psks = config->port_psks(port);
    if (!psks) __builtin_trap();  // validation guarantees a list for every port
    const std::uint64_t period = config->port_period(port);
    if (period < 1 || period > 86400 || config->port_tolerance(port) > 86400) __builtin_trap();
    (void)config->port_reject(port);
    const std::uint64_t ban = config->port_guess_ban(port);
    if (config->port_guess_limit(port) > 1000000 || ban > 86400) __builtin_trap();
    // The record resolved at once agrees with the accessors, and its exempt
    // list is sorted with no prefix inside another.
    const brimvale::PortSettings settings = config->port_settings(port);
    if (settings.port != port || settings.period != period ||
        settings.tolerance != config->port_tolerance(port) ||
        settings.reject != config->port_reject(port) ||
        settings.guess_limit != config->port_guess_limit(port) || settings.guess_ban != ban ||
        settings.psk_count != psks->size()) {
      __builtin_trap();
    }
    std::vector<std::string> names = config->port_key_names(port);
    if (names.size() != psks->size()) __builtin_trap();
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) __builtin_trap();
    for (std::size_t i = 1; i < settings.guess_exempt.size(); ++i) {
      const brimvale::AddressPrefix& before = settings.guess_exempt[i - 1];
      const brimvale::AddressPrefix& after = settings.guess_exempt[i];
      if (!(before < after) || before.contains(after)) __builtin_trap();
    }
  }
  (void)brimvale::describe_effective_settings(*config);
  const brimvale::Config copy = *config;
  if (!(copy == *config)) __builtin_trap();
  return 0;
}

/*
 * Works out each port's effective settings from a parsed Config. Each setting comes from the
 * port's own entry if it has one, else from `global`, else from a default, and one `resolve`
 * template does this for every optional member. The per-tick getters do a single map lookup and
 * allocate nothing. `port_settings` resolves everything at once and merges the exempt lists, so it
 * allocates. PSK accessors hand out clones or a const pointer and never share a Secret.
 * `describe_effective_settings` turns `port_settings` and `port_psk` into one line per port.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/secret_text.h"
#include "protocol/schedule.h"

namespace brimvale {

namespace {

/// The port's entry, or nullptr; one lookup, no allocation.
const PortConfig* entry_of(const std::map<std::uint16_t, PortConfig>& ports,
                           std::uint16_t port) {
  const auto found = ports.find(port);
  return found == ports.end() ? nullptr : &found->second;
}

// `key` points to one optional member of PortConfig, and the first value present wins. For
// example, if port 22 has no period and global has 60, the result is 60; if neither has one, the
// result is `fallback`.
template <typename T>
T resolve(const PortConfig* entry, const std::optional<PortConfig>& global,
          std::optional<T> PortConfig::*key, T fallback) {
  if (entry != nullptr && (entry->*key).has_value()) return *(entry->*key);
  if (global && ((*global).*key).has_value()) return *((*global).*key);
  return fallback;
}

}  // namespace

// Each text becomes its own Secret, and the whole vector is moved into the variant so that `value`
// holds the list form even when `list` has one or no entries.
PskPortConfig::PskPortConfig(const std::vector<std::string>& list) {
  std::vector<Secret> secrets;
  for (const std::string& text : list) secrets.emplace_back(text);
  value = std::move(secrets);
}

// Delegates to copy assignment so that copying and assigning clone the keys the same way.
PskPortConfig::PskPortConfig(const PskPortConfig& other) { *this = other; }

PskPortConfig& PskPortConfig::operator=(const PskPortConfig& other) {
  if (this == &other) return *this;
  names = other.names;
  // Each Secret is cloned, never shared, so every copy of the config wipes only its own keys.
  if (const auto* single = std::get_if<Secret>(&other.value)) {
    value = single->clone();
  } else {
    std::vector<Secret> list;
    for (const Secret& each : std::get<std::vector<Secret>>(other.value)) list.push_back(each.clone());
    value = std::move(list);
  }
  return *this;
}

std::vector<std::string> PskPortConfig::key_names() const {
  // A single key counts as 1. `names` may be shorter than the key list, and any position past its
  // end or holding nullopt shows as "#" and its 1-based index. For example, names {"alice"} with
  // two keys gives {"alice", "#2"}.
  const std::size_t count =
      std::holds_alternative<Secret>(value) ? 1 : std::get<std::vector<Secret>>(value).size();
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i < names.size() && names[i].has_value()) {
      out.push_back(*names[i]);
    } else {
      out.push_back(fmt::format("#{}", i + 1));
    }
  }
  return out;
}

std::vector<std::string> Config::port_key_names(std::uint16_t port) const {
  const PskPortConfig* psk = port_psk(port);
  return psk == nullptr ? std::vector<std::string>{} : psk->key_names();
}

std::vector<std::uint16_t> Config::port_numbers() const {
  std::vector<std::uint16_t> numbers;
  numbers.reserve(ports.size());
  for (const auto& entry : ports) numbers.push_back(entry.first);
  return numbers;
}

// Clones every key, so the caller owns its copies; use `port_psk_count` or `port_psk` when only
// the count or a look is needed.
std::optional<std::vector<Secret>> Config::port_psks(std::uint16_t port) const {
  const PskPortConfig* psk = port_psk(port);
  if (psk == nullptr) return std::nullopt;
  std::vector<Secret> out;
  if (const auto* single = std::get_if<Secret>(&psk->value)) {
    out.push_back(single->clone());
  } else {
    for (const Secret& each : std::get<std::vector<Secret>>(psk->value)) out.push_back(each.clone());
  }
  return out;
}

std::uint64_t Config::port_period(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::period, kDefaultPeriod);
}

std::uint64_t Config::port_tolerance(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::tolerance, kDefaultTolerance);
}

bool Config::port_reject(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::reject, false);
}

std::uint64_t Config::port_guess_limit(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::guess_limit, kDefaultGuessLimit);
}

std::uint64_t Config::port_guess_ban(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::guess_ban, kDefaultGuessBan);
}

// One lookup serves all five settings here, unlike calling each `port_*` getter.
PortSettings Config::port_settings(std::uint16_t port) const {
  const PortConfig* entry = entry_of(ports, port);
  PortSettings settings;
  settings.port = port;
  settings.period = resolve(entry, global, &PortConfig::period, kDefaultPeriod);
  settings.tolerance = resolve(entry, global, &PortConfig::tolerance, kDefaultTolerance);
  settings.reject = resolve(entry, global, &PortConfig::reject, false);
  settings.guess_limit = resolve(entry, global, &PortConfig::guess_limit, kDefaultGuessLimit);
  settings.guess_ban = resolve(entry, global, &PortConfig::guess_ban, kDefaultGuessBan);
  // The port's exempt list adds to global's.
  std::vector<AddressPrefix> exempt;
  if (global && global->guess_exempt) exempt = *global->guess_exempt;
  if (entry != nullptr && entry->guess_exempt) {
    exempt.insert(exempt.end(), entry->guess_exempt->begin(), entry->guess_exempt->end());
  }
  settings.guess_exempt = disjoint_prefixes(std::move(exempt));
  settings.psk_count = port_psk_count(port);
  return settings;
}

std::vector<AddressPrefix> Config::global_exempt() const {
  if (!global || !global->guess_exempt) return {};
  return disjoint_prefixes(*global->guess_exempt);
}

const PskPortConfig* Config::port_psk(std::uint16_t port) const {
  const PortConfig* entry = entry_of(ports, port);
  // A port's own `psk` replaces global's whole list rather than adding to it.
  if (entry != nullptr && entry->psk) return &*entry->psk;
  return global && global->psk ? &*global->psk : nullptr;
}

std::size_t Config::port_psk_count(std::uint16_t port) const {
  // Counted where the list is written: port_psks would copy every PSK.
  const PskPortConfig* psk = port_psk(port);
  if (psk == nullptr) return 0;
  // The single-Secret form counts as one key.
  const auto* list = std::get_if<std::vector<Secret>>(&psk->value);
  return list == nullptr ? 1 : list->size();
}

std::uint64_t Config::port_values_at_once(std::uint16_t port) const {
  // A period of 0 yields 0 here, as the header notes.
  return Schedule(port_period(port), port_tolerance(port)).values_at_once(port_psk_count(port));
}

std::string describe_effective_settings(const Config& config) {
  std::string text;
  // `ports` is a std::map, so the lines come out in ascending port order.
  for (const auto& entry : config.ports) {
    const PortSettings settings = config.port_settings(entry.first);
    std::string exempt;
    for (const AddressPrefix& prefix : settings.guess_exempt) {
      if (!exempt.empty()) exempt += ", ";
      exempt += prefix.text();
    }
    text += fmt::format(
        "port {}: period {}, tolerance {}, reject {}, PSKs {}, guess_limit {}, guess_ban {}, "
        "guess_exempt [{}]",
        settings.port, settings.period, settings.tolerance, settings.reject ? "true" : "false",
        settings.psk_count, settings.guess_limit, settings.guess_ban, exempt);
    // Names are never secret; a file without any keeps the line as it was.
    const PskPortConfig* psk = config.port_psk(entry.first);
    // The keys suffix is added only when the file named at least one key.
    if (psk != nullptr && !psk->names.empty()) {
      text += fmt::format(", keys [{}]", fmt::join(psk->key_names(), ", "));
    }
    text += '\n';
  }
  return text;
}


}  // namespace brimvale

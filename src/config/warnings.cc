/*
 * Produces warnings that never reject a configuration that has loaded, plus warnings about the
 * file's owner and mode. content_warnings walks the ports in map order. For each port it resolves
 * the PSK value (the port's own, else global's), counts the PSKs without copying them, checks the
 * port's own PSKs for placeholders and short values, and compares Schedule's values at once with
 * kKnockValueBudget. Global's PSKs are checked once at the end, and status_group is then looked up
 * with getgrnam_r. shipped_placeholder matches exact placeholder strings on its own, and
 * file_warnings looks only at the uid and mode passed in.
 */
#include "config/warnings.h"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/count.h"
#include "protocol/schedule.h"

namespace brimvale {

namespace {

/// The PSKs of one psk value, without copying them.
std::vector<std::string_view> psk_views(const PskPortConfig& psk) {
  // The views point into the Secrets of psk, so they stay valid only while psk lives.
  if (const auto* single = std::get_if<Secret>(&psk.value)) return {single->view()};
  std::vector<std::string_view> views;
  for (const Secret& each : std::get<std::vector<Secret>>(psk.value)) views.push_back(each.view());
  return views;
}

/// PSKs written as the shipped placeholders are ("Replace with ...",
/// "replace_with_..."), but not one of them: probably still to be replaced.
bool placeholder(std::string_view psk) {
  // Case-insensitive prefix match in which a space in the prefix also accepts '-' or '_'.
  // "REPLACE_WITH_x" and "Replace-with anything" match, while "replacewith" does not. Anything may
  // follow the prefix.
  constexpr std::string_view kPrefix = "replace with";
  if (psk.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(psk[i])));
    if (c != kPrefix[i] && !(kPrefix[i] == ' ' && (c == '-' || c == '_'))) return false;
  }
  return true;
}

/// Checks the PSKs where they are written, so that a global list used by
/// many ports is reported once.
void check_written_psks(const PskPortConfig& psk, const std::string& owner,
                        std::vector<ConfigWarning>& out) {
  const std::vector<std::string_view> psks = psk_views(psk);
  // An empty PSK is not counted as short.
  const auto placeholders = std::count_if(psks.begin(), psks.end(), placeholder);
  const auto short_ones = std::count_if(psks.begin(), psks.end(), [](std::string_view text) {
    return !text.empty() && text.size() < kShortPskBytes;
  });
  // One warning per kind: singular wording for one PSK, plural with a count for more, nothing for
  // none.
  if (placeholders == 1) {
    out.push_back({fmt::format(
        "{} has a PSK that looks like a placeholder (\"replace with ...\"): it must be replaced "
        "with a long random secret",
        owner)});
  } else if (placeholders > 1) {
    out.push_back({fmt::format(
        "{} has {} PSKs that look like placeholders (\"replace with ...\"): they must be "
        "replaced with long random secrets",
        owner, placeholders)});
  }
  if (short_ones == 1) {
    out.push_back({fmt::format("{} has a PSK shorter than {} bytes: use a long random secret",
                               owner, kShortPskBytes)});
  } else if (short_ones > 1) {
    out.push_back({fmt::format("{} has {} PSKs shorter than {} bytes: use long random secrets",
                               owner, short_ones, kShortPskBytes)});
  }
}

/// Whether the group database says for sure that no group has this name; a
/// lookup that fails for another reason (an NSS source away) says nothing.
bool group_unknown(const std::string& name) {
  // getgrnam_r returns ERANGE when the buffer is too small, so the buffer grows fourfold each
  // time, from 4096 bytes up to 4 MiB on the sixth attempt. If every attempt returns ERANGE, the
  // answer is false.
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    group entry{};
    group* found = nullptr;
    const int code = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A group that is found, or any error other than ENOENT, means "not known to be missing".
    if (code != ERANGE) return found == nullptr && (code == 0 || code == ENOENT);
    buffer.resize(buffer.size() * 4);
  }
  return false;
}

// Counts without copying. A single Secret counts as 1 even when it is empty.
std::size_t psk_count(const PskPortConfig& psk) {
  if (std::holds_alternative<Secret>(psk.value)) return 1;
  return std::get<std::vector<Secret>>(psk.value).size();
}

}  // namespace

// Exact, case-sensitive comparison. The result views the static placeholder text, not psk, so it
// outlives the argument.
std::optional<std::string_view> shipped_placeholder(std::string_view psk) {
  // The example configuration's, and the manual page's.
  constexpr std::string_view kPlaceholders[] = {
      "replace-with-a-long-random-secret", "replace-with-the-first-secret",
      "replace-with-the-second-secret", "replace with a long random secret"};
  for (std::string_view placeholder : kPlaceholders) {
    if (psk == placeholder) return placeholder;
  }
  return std::nullopt;
}

std::vector<ConfigWarning> content_warnings(const Config& config) {
  std::vector<ConfigWarning> out;
  if (config.ports.empty()) {
    out.push_back({"No ports configured: nothing is protected until a port is added and the "
                   "configuration reloaded"});
  }
  for (const auto& [number, port] : config.ports) {
    const std::string owner = fmt::format("port {}", number);
    if (number == 0) {
      out.push_back({"port 0 is listed, but no TCP connection uses port 0: the entry protects "
                     "nothing"});
    }
    // Counted without port_psks, which would copy every PSK.
    const PskPortConfig* psk = port.psk ? &*port.psk
                               : config.global && config.global->psk ? &*config.global->psk
                                                                     : nullptr;
    // psks is 0 when neither the port nor global has a psk, or when the list is empty.
    const std::size_t psks = psk == nullptr ? 0 : psk_count(*psk);
    if (psks == 0) {
      out.push_back({fmt::format("{} has no PSK: it is closed to everyone", owner)});
    }
    // Only the port's own PSKs are checked here. Global's are checked once after the loop, so a
    // shared list is not reported for every port.
    if (port.psk) check_written_psks(*port.psk, owner, out);

    const std::uint64_t period = config.port_period(number);
    const std::uint64_t tolerance = config.port_tolerance(number);
    // This checks the budget for each port separately, unlike validate, which sums the values over
    // all ports.
    const std::uint64_t valid_at_once = Schedule(period, tolerance).values_at_once(psks);
    if (valid_at_once > kKnockValueBudget) {
      out.push_back({fmt::format(
          "{} has up to {} knock values valid at once ({} x (tolerance {} div period {} + "
          "2)), more than {}: each one makes a guessed sequence number likelier to open the "
          "port; use fewer PSKs or a shorter tolerance",
          owner, valid_at_once, count_of(psks, "PSK", "PSKs"), tolerance, period,
          kKnockValueBudget)});
    }
  }
  if (config.global && config.global->psk) {
    check_written_psks(*config.global->psk, "`global`", out);
  }
  // The daemon looks the group up at each request: a misspelt name lets
  // nobody but root ask, without a word.
  if (config.status_group && group_unknown(*config.status_group)) {
    out.push_back({fmt::format(
        "status_group `{}` is not a group of this system: only root may ask for the status "
        "until it exists (check the name with `getent group {}`)",
        *config.status_group, *config.status_group)});
  }
  return out;
}

std::vector<ConfigWarning> file_warnings(uid_t owner, mode_t mode) {
  std::vector<ConfigWarning> out;
  // Any uid other than 0 means the file is not owned by root.
  if (owner != 0) {
    out.push_back({fmt::format(
        "the configuration file is owned by uid {}, not by root: its owner can change the PSKs "
        "and the protected ports",
        owner)});
  }
  // Any group or other read or write bit triggers the warning, and execute bits are ignored.
  // Masking with 07777 drops the file-type bits, so a st_mode of 0100644 shows as 0644.
  if ((mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    out.push_back({fmt::format(
        "the configuration file is readable or writable by group or others (mode {:04o}): it holds the PSKs, "
        "make it mode 0600",
        mode & 07777)});
  }
  return out;
}

}  // namespace brimvale

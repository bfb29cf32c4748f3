/*
 * Renders a StatusReport in two forms: lines for people, and Prometheus' text exposition format
 * for a collector. status_text writes one line about the daemon, or says that none answered; then
 * it writes one line per port, an indented detail line when the port has keys, a counting start or
 * a last knock, and, when asked, the banned sources. status_prometheus puts a # HELP and # TYPE
 * header, through the family lambda, before each family's samples, and writes a family only when
 * at least one port has a value for it. utc_time and label are the shared helpers for timestamps
 * and escaped label values.
 */
#include "status/text.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "base/count.h"
#include "protocol/fingerprint.h"

namespace brimvale {
namespace {

// A label value of the text format: backslash, double quote and line feed
// escaped.
std::string label(std::string_view value) {
  // Only backslash, double quote and line feed are changed, and every other byte is copied as it
  // is, so a"b becomes a\"b and a two-line value becomes a single line with \n in it.
  std::string text;
  for (char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '"') {
      text += "\\\"";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

std::string utc_time(std::uint64_t epoch_secs) {
  const time_t t = static_cast<time_t>(epoch_secs);
  tm parts{};
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below; epoch 0 gives
  // 1970-01-01T00:00:00Z.
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string status_text(const StatusReport& report, bool banned) {
  std::string text;
  // report.daemon is optional; d is null when no daemon answered, and the else branch then
  // explains the absence.
  if (const DaemonFacts* d = report.daemon ? &*report.daemon : nullptr) {
    text += fmt::format("brimvale-nftables {} running as pid {}; configuration '{}' loaded {}\n",
                        d->version, d->pid, d->config_path, utc_time(d->loaded_at));
    if (d->reload_pending) text += fmt::format("reload pending: {}\n", d->reload_reason);
    if (!d->records_unavailable.empty()) {
      text += fmt::format("knock records: unavailable ({}), retrying\n", d->records_unavailable);
    }
  } else {
    // The line is finished only below: a plain line feed when no configuration file was read, else
    // "; configuration file '…' read instead".
    text += "brimvale-nftables is not running: no daemon answers in this network namespace";
    text += report.config_read.empty()
                ? std::string("\n")
                : fmt::format("; configuration file '{}' read instead\n", report.config_read);
  }
  for (const PortReport& p : report.ports) {
    const PortSettings& s = p.settings;
    const nft::PortStatus& st = p.status;
    // The banned-sources part is an empty string when the port's banned_sources is not known, so
    // the text goes straight from "used" to the semicolon.
    text += fmt::format(
        "port {}: {}; period {} s, tolerance {} s, {}; {} valid, {} used{}; knocks accepted "
        "{}, replayed SYNs refused {}, unknocked SYNs refused {}, SYNs of banned sources {}, "
        "SYNs over the guess limit {}\n",
        s.port, nft::state_word(st.state), s.period, s.tolerance,
        count_of(s.psk_count, "PSK", "PSKs"), count_of(st.valid_values, "value", "values"),
        st.used_values,
        st.banned_sources
            ? fmt::format(", {} banned", count_of(*st.banned_sources, "source", "sources"))
            : std::string(),
        st.knocks_accepted, st.replays_refused, st.unknocked_refused, st.banned_attempts,
        st.limited_attempts);
    // more gathers the optional details; the "; " separator is written only when a part is already
    // in it.
    std::string more;
    if (!p.keys.empty()) more += "keys " + with_fingerprints(p.keys, p.fingerprints);
    if (p.counting_since) {
      more += fmt::format("{}counting since {}", more.empty() ? "" : "; ", utc_time(*p.counting_since));
    }
    if (p.last_knock) {
      more += fmt::format("{}last knock {} from {} with key {}", more.empty() ? "" : "; ",
                          utc_time(p.last_knock->epoch_secs), p.last_knock->source,
                          p.last_knock->key);
    }
    // The indented detail line is left out entirely when the port has none of the three details.
    if (!more.empty()) text += "  " + more + "\n";
  }
  // Banned sources are printed only when the caller asks for them and the report carries a list;
  // an empty list still prints "banned: none", and an entry without expires ends without a time
  // left.
  if (banned && report.banned) {
    if (report.banned->empty()) text += "banned: none\n";
    for (const nft::BannedSource& b : *report.banned) {
      text += fmt::format("banned: port {}, {}", b.port, b.source);
      text += b.expires ? fmt::format(", {} s left\n", *b.expires) : std::string("\n");
    }
  }
  return text;
}

std::string status_prometheus(const StatusReport& report) {
  std::string text;
  // Writes a family's header; it must come before that family's samples, since the format groups
  // samples under their header.
  const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  family("brimvale_daemon_running", "gauge",
         "Whether a brimvale-nftables daemon answered in this network namespace.");
  // Written whether or not a daemon answered, so a scrape always has this one series, at 0 or 1.
  text += fmt::format("brimvale_daemon_running {}\n", report.daemon ? 1 : 0);
  if (report.daemon) {
    family("brimvale_config_loaded_timestamp_seconds", "gauge",
           "When the running configuration was loaded, seconds since the epoch.");
    text += fmt::format("brimvale_config_loaded_timestamp_seconds {}\n", report.daemon->loaded_at);
    family("brimvale_reload_pending", "gauge",
           "Whether the configuration file differs from the running configuration.");
    text += fmt::format("brimvale_reload_pending {}\n", report.daemon->reload_pending ? 1 : 0);
    family("brimvale_knock_records_available", "gauge",
           "Whether the daemon reads the kernel's knock records (0 while it retries).");
    text += fmt::format("brimvale_knock_records_available {}\n",
                        report.daemon->records_unavailable.empty() ? 1 : 0);
    // Info style: the version is a label, so that a fleet's versions can be
    // counted and an upgrade seen, without a series per host.
    family("brimvale_build_info", "gauge", "The running daemon's version, as its label.");
    // Doubled braces are literal braces in fmt; the version goes through label so that a quote in
    // it cannot end the label value.
    text += fmt::format("brimvale_build_info{{version=\"{}\"}} 1\n", label(report.daemon->version));
  }

  struct Figure {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    /// None: not known for this port (its sample is left out).
    std::optional<std::uint64_t> (*value)(const PortReport&);
  };
  static constexpr Figure kFigures[] = {
      {"brimvale_port_protected", "gauge", "Whether the port is protected as configured.",
       [](const PortReport& p) -> std::optional<std::uint64_t> {
         // The bool converts to 1 or 0.
         return p.status.state == nft::PortState::Protected;
       }},
      {"brimvale_values_valid", "gauge", "Knock values that open the port now.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.valid_values; }},
      {"brimvale_values_used", "gauge", "Used knock values the kernel still holds.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.used_values; }},
      {"brimvale_sources_banned", "gauge", "Sources banned from the port now.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.banned_sources; }},
      {"brimvale_knocks_accepted_total", "counter", "Knocks accepted.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.knocks_accepted; }},
      {"brimvale_replays_refused_total", "counter",
       "SYNs refused because their knock value was used.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.replays_refused; }},
      {"brimvale_unknocked_refused_total", "counter",
       "SYNs refused without a valid knock, retransmissions included.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.unknocked_refused; }},
      {"brimvale_banned_attempts_total", "counter", "SYNs of banned sources refused.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.banned_attempts; }},
      {"brimvale_limited_attempts_total", "counter", "SYNs refused over the guess limit.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.limited_attempts; }},
  };
  // Two passes over the ports for each figure: any_of decides whether the header goes out at all,
  // so when banned_sources is nullopt for every port, brimvale_sources_banned is absent rather
  // than an empty family.
  for (const Figure& figure : kFigures) {
    const bool known = std::any_of(report.ports.begin(), report.ports.end(),
                                   [&](const PortReport& p) { return figure.value(p).has_value(); });
    if (!known) continue;
    family(figure.name, figure.type, figure.help);
    for (const PortReport& p : report.ports) {
      // A port whose value is nullopt gets no sample; other ports in the same family still do.
      if (const auto value = figure.value(p)) {
        text += fmt::format("{}{{port=\"{}\"}} {}\n", figure.name, p.settings.port, *value);
      }
    }
  }

  // The three per-port families below follow the same rule: a header only when at least one port
  // has data for it.
  bool any_since = false, any_keys = false, any_knock = false;
  for (const PortReport& p : report.ports) {
    any_since = any_since || p.counting_since;
    any_keys = any_keys || !p.keys.empty();
    any_knock = any_knock || p.last_knock;
  }
  if (any_since) {
    family("brimvale_counters_since_timestamp_seconds", "gauge",
           "Since when the port's counters count, seconds since the epoch.");
    for (const PortReport& p : report.ports) {
      if (p.counting_since) {
        text += fmt::format("brimvale_counters_since_timestamp_seconds{{port=\"{}\"}} {}\n",
                            p.settings.port, *p.counting_since);
      }
    }
  }
  if (any_keys) {
    family("brimvale_port_key_info", "gauge", "The keys of each port, by name or position.");
    for (const PortReport& p : report.ports) {
      // One info sample per key, always valued 1; the key is carried in an escaped label, so a
      // port with two keys gives two series.
      for (const std::string& key : p.keys) {
        text += fmt::format("brimvale_port_key_info{{port=\"{}\",key=\"{}\"}} 1\n", p.settings.port,
                            label(key));
      }
    }
  }
  if (any_knock) {
    family("brimvale_last_knock_timestamp_seconds", "gauge",
           "When the port last accepted a knock, seconds since the epoch, by the key used.");
    for (const PortReport& p : report.ports) {
      if (p.last_knock) {
        // The key label is escaped like every other free-text label; the sample's value is the
        // knock's epoch seconds, not a formatted time.
        text += fmt::format("brimvale_last_knock_timestamp_seconds{{port=\"{}\",key=\"{}\"}} {}\n",
                            p.settings.port, label(p.last_knock->key), p.last_knock->epoch_secs);
      }
    }
  }
  return text;
}

}  // namespace brimvale

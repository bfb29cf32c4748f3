/*
 * Converts a StatusReport, which holds the daemon's facts, each port's settings and kernel counts,
 * and optionally the banned sources, to and from JSON. It also renders the report as text lines
 * and as the Prometheus text exposition format. status_json writes the document that
 * parse_status_json reads back through report_from, so the field names in port_json and
 * status_json must match those report_from asks for. Optional parts are written only when present
 * and read only when contains() finds them. These parts are the daemon facts, sources_banned,
 * counting_since, last_knock, banned and expires_in.
 */
#include "daemon/status_report.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/count.h"

namespace brimvale {
namespace {

using nlohmann::json;

// A JSON string; bytes that are not UTF-8 (a path, say) become U+FFFD.
std::string quote(std::string_view text) {
  // An indent of -1 gives compact output, and ensure_ascii false leaves valid UTF-8 unescaped.
  // Without the replace handler, dump would throw on such bytes instead.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// For items a and b this gives ["a", "b"]; for no items it gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + quote(items[i]);
  return text + "]";
}

// The inverse of nft::state_word over the four states. An unknown word gives nullopt, which
// report_from maps to Drifted.
std::optional<nft::PortState> state_of(std::string_view word) {
  for (auto state : {nft::PortState::Protected, nft::PortState::Closed, nft::PortState::Missing,
                     nft::PortState::Drifted}) {
    if (nft::state_word(state) == word) return state;
  }
  return std::nullopt;
}

// The object is left open while sources_banned, counting_since and last_knock are added only when
// known; report_from reads each missing key as absent.
std::string port_json(const PortReport& p) {
  const PortSettings& s = p.settings;
  const nft::PortStatus& st = p.status;
  std::vector<std::string> exempt;
  // Prefixes are written as text; report_from parses them back and drops any that fail to parse.
  for (const AddressPrefix& prefix : s.guess_exempt) exempt.push_back(prefix.text());
  std::string text = fmt::format(
      "{{\"port\": {}, \"state\": \"{}\", \"period\": {}, \"tolerance\": {}, \"reject\": {}, "
      "\"guess_limit\": {}, \"guess_ban\": {}, \"guess_exempt\": {}, \"psks\": {}, \"keys\": {}, "
      "\"values_valid\": {}, \"values_used\": {}, {}"
      "\"knocks_accepted\": {}, \"replays_refused\": {}, \"unknocked_refused\": {}, "
      "\"banned_attempts\": {}, \"limited_attempts\": {}",
      s.port, nft::state_word(st.state), s.period, s.tolerance, s.reject, s.guess_limit,
      s.guess_ban, quoted_list(exempt), s.psk_count, quoted_list(p.keys), st.valid_values,
      st.used_values,
      st.banned_sources ? fmt::format("\"sources_banned\": {}, ", *st.banned_sources)
                        : std::string(),
      st.knocks_accepted, st.replays_refused, st.unknocked_refused, st.banned_attempts,
      st.limited_attempts);
  if (p.counting_since) text += fmt::format(", \"counting_since\": {}", *p.counting_since);
  if (p.last_knock) {
    text += fmt::format(", \"last_knock\": {{\"at\": {}, \"source\": {}, \"key\": {}}}",
                        p.last_knock->epoch_secs, quote(p.last_knock->source),
                        quote(p.last_knock->key));
  }
  return text + "}";
}

// Reads a required key. at() throws json::out_of_range when the key is missing, and get throws on
// a wrong type; parse_status_json catches both as json::exception.
template <class T>
T number(const json& object, const char* key) {
  return object.at(key).get<T>();
}

StatusReport report_from(const json& doc) {
  StatusReport report;
  // The daemon facts are read only when daemon_running is true. All of them are then required
  // except knock_records_error.
  if (doc.at("daemon_running").get<bool>()) {
    report.daemon = DaemonFacts{
        .pid = number<std::int64_t>(doc, "pid"),
        .version = doc.at("version").get<std::string>(),
        .config_path = doc.at("config_path").get<std::string>(),
        .loaded_at = number<std::uint64_t>(doc, "loaded_at"),
        .reload_pending = doc.at("reload_pending").get<bool>(),
        .reload_reason = doc.at("reload_reason").get<std::string>(),
        .records_unavailable = {},
    };
    // An older daemon does not say.
    if (doc.contains("knock_records_error")) {
      report.daemon->records_unavailable = doc.at("knock_records_error").get<std::string>();
    }
  }
  // ports is required but may be empty. Within each port every field is required except
  // sources_banned, counting_since and last_knock.
  for (const json& p : doc.at("ports")) {
    PortReport port;
    PortSettings& s = port.settings;
    s.port = number<std::uint16_t>(p, "port");
    s.period = number<std::uint64_t>(p, "period");
    s.tolerance = number<std::uint64_t>(p, "tolerance");
    s.reject = p.at("reject").get<bool>();
    s.guess_limit = number<std::uint64_t>(p, "guess_limit");
    s.guess_ban = number<std::uint64_t>(p, "guess_ban");
    for (const json& e : p.at("guess_exempt")) {
      // A prefix that does not parse is dropped rather than failing the whole read.
      if (auto prefix = AddressPrefix::parse(e.get<std::string>())) s.guess_exempt.push_back(*prefix);
    }
    s.psk_count = number<std::size_t>(p, "psks");
    port.keys = p.at("keys").get<std::vector<std::string>>();
    nft::PortStatus& st = port.status;
    // A state word this code does not know reads as Drifted, so all_protected then counts the port
    // as not protected.
    st.state = state_of(p.at("state").get<std::string>()).value_or(nft::PortState::Drifted);
    st.valid_values = number<std::uint64_t>(p, "values_valid");
    st.used_values = number<std::uint64_t>(p, "values_used");
    if (p.contains("sources_banned")) st.banned_sources = number<std::uint64_t>(p, "sources_banned");
    st.knocks_accepted = number<std::uint64_t>(p, "knocks_accepted");
    st.replays_refused = number<std::uint64_t>(p, "replays_refused");
    st.unknocked_refused = number<std::uint64_t>(p, "unknocked_refused");
    st.banned_attempts = number<std::uint64_t>(p, "banned_attempts");
    st.limited_attempts = number<std::uint64_t>(p, "limited_attempts");
    if (p.contains("counting_since")) port.counting_since = number<std::uint64_t>(p, "counting_since");
    if (p.contains("last_knock")) {
      const json& k = p.at("last_knock");
      port.last_knock = KnockSeen{.epoch_secs = number<std::uint64_t>(k, "at"),
                                  .source = k.at("source").get<std::string>(),
                                  .key = k.at("key").get<std::string>()};
    }
    report.ports.push_back(std::move(port));
  }
  // A missing banned key leaves report.banned as nullopt, which is distinct from an empty list.
  // Only the empty list makes status_text print "banned: none".
  if (doc.contains("banned")) {
    report.banned.emplace();
    for (const json& b : doc.at("banned")) {
      nft::BannedSource banned{.port = number<std::uint16_t>(b, "port"),
                               .source = b.at("source").get<std::string>(),
                               .expires = std::nullopt};
      // Without expires_in the ban is kept with no expiry.
      if (b.contains("expires_in")) banned.expires = number<std::uint64_t>(b, "expires_in");
      report.banned->push_back(std::move(banned));
    }
  }
  return report;
}

// A label value of the text format: backslash, double quote and line feed
// escaped.
std::string label(std::string_view value) {
  std::string text;
  // A key named x"y becomes x\"y; every other byte, including non-ASCII, passes through unchanged.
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

// An empty port list counts as all protected.
bool StatusReport::all_protected() const {
  for (const PortReport& p : ports) {
    if (p.status.state != nft::PortState::Protected) return false;
  }
  return true;
}

// 0 gives 1970-01-01T00:00:00Z and 86400 gives 1970-01-02T00:00:00Z. tm_year counts from 1900 and
// tm_mon from 0, hence the two additions.
std::string utc_time(std::uint64_t epoch_secs) {
  const time_t t = static_cast<time_t>(epoch_secs);
  tm parts{};
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string status_json(const StatusReport& report) {
  // fmt writes a bool as true or false, which are the JSON literals.
  std::string text = fmt::format("{{\"daemon_running\": {}", report.daemon.has_value());
  if (const DaemonFacts* d = report.daemon ? &*report.daemon : nullptr) {
    text += fmt::format(
        ", \"pid\": {}, \"version\": {}, \"config_path\": {}, \"loaded_at\": {}, "
        "\"reload_pending\": {}, \"reload_reason\": {}, \"knock_records_available\": {}, "
        "\"knock_records_error\": {}",
        d->pid, quote(d->version), quote(d->config_path), d->loaded_at, d->reload_pending,
        quote(d->reload_reason), d->records_unavailable.empty(), quote(d->records_unavailable));
  }
  text += ", \"ports\": [";
  for (std::size_t i = 0; i < report.ports.size(); ++i) {
    text += (i ? ", " : "") + port_json(report.ports[i]);
  }
  text += "]";
  // banned is written whenever the report carries a list, even an empty one, so parsing keeps
  // "none banned" apart from "not asked".
  if (report.banned) {
    text += ", \"banned\": [";
    for (std::size_t i = 0; i < report.banned->size(); ++i) {
      const nft::BannedSource& b = (*report.banned)[i];
      text += fmt::format("{}{{\"port\": {}, \"source\": {}", i ? ", " : "", b.port,
                          quote(b.source));
      if (b.expires) text += fmt::format(", \"expires_in\": {}", *b.expires);
      text += "}";
    }
    text += "]";
  }
  // all_protected is recomputed from the port states rather than stored, so it always agrees with
  // the ports written above.
  return text + fmt::format(", \"all_protected\": {}}}\n", report.all_protected());
}

// Malformed text, a missing required key and a wrong value type all arrive as json::exception.
// Each of them becomes one runtime Error.
std::expected<StatusReport, Error> parse_status_json(std::string_view text) {
  try {
    return report_from(json::parse(text));
  } catch (const json::exception& e) {
    return std::unexpected(
        Error::runtime(fmt::format("the daemon's status cannot be read: {}", e.what())));
  }
}

std::string status_text(const StatusReport& report, bool banned) {
  std::string text;
  if (const DaemonFacts* d = report.daemon ? &*report.daemon : nullptr) {
    text += fmt::format("brimvale-nftables {} running as pid {}; configuration '{}' loaded {}\n",
                        d->version, d->pid, d->config_path, utc_time(d->loaded_at));
    if (d->reload_pending) text += fmt::format("reload pending: {}\n", d->reload_reason);
    // An empty error text means the knock records can be read, so the line appears only while they
    // cannot.
    if (!d->records_unavailable.empty()) {
      text += fmt::format("knock records: unavailable ({}), retrying\n", d->records_unavailable);
    }
  }
  for (const PortReport& p : report.ports) {
    const PortSettings& s = p.settings;
    const nft::PortStatus& st = p.status;
    // The banned count is left out of the line when it is not known; otherwise it reads like ", 2
    // banned sources".
    text += fmt::format(
        "port {}: {}; period {} s, tolerance {} s, {}; {} valid, {} used{}; knocks accepted "
        "{}, replays refused {}, unknocked attempts refused {}, banned attempts {}, attempts "
        "over the guess limit {}\n",
        s.port, nft::state_word(st.state), s.period, s.tolerance,
        count_of(s.psk_count, "PSK", "PSKs"), count_of(st.valid_values, "value", "values"),
        st.used_values,
        st.banned_sources
            ? fmt::format(", {} banned", count_of(*st.banned_sources, "source", "sources"))
            : std::string(),
        st.knocks_accepted, st.replays_refused, st.unknocked_refused, st.banned_attempts,
        st.limited_attempts);
    // more gathers keys, counting since and last knock, joined by "; ", for example "keys a, b;
    // counting since ...". It is printed indented on a second line only when any of them is
    // present.
    std::string more;
    if (!p.keys.empty()) {
      more += "keys";
      for (std::size_t i = 0; i < p.keys.size(); ++i) more += (i ? ", " : " ") + p.keys[i];
    }
    if (p.counting_since) {
      more += fmt::format("{}counting since {}", more.empty() ? "" : "; ", utc_time(*p.counting_since));
    }
    if (p.last_knock) {
      more += fmt::format("{}last knock {} from {} with key {}", more.empty() ? "" : "; ",
                          utc_time(p.last_knock->epoch_secs), p.last_knock->source,
                          p.last_knock->key);
    }
    if (!more.empty()) text += "  " + more + "\n";
  }
  // The ban list appears only when the caller asks for it and the report carries one.
  if (banned && report.banned) {
    if (report.banned->empty()) text += "banned: none\n";
    for (const nft::BannedSource& b : *report.banned) {
      text += fmt::format("banned: port {}, {}", b.port, b.source);
      text += b.expires ? fmt::format(", {} s left\n", *b.expires) : std::string("\n");
    }
  }
  return text;
}

// family writes the HELP and TYPE lines that precede each metric's samples. The daemon gauges
// appear only when a daemon answered.
std::string status_prometheus(const StatusReport& report) {
  std::string text;
  const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  family("brimvale_daemon_running", "gauge",
         "Whether a brimvale-nftables daemon answered in this network namespace.");
  text += fmt::format("brimvale_daemon_running {}\n", report.daemon ? 1 : 0);
  if (report.daemon) {
    family("brimvale_config_loaded_timestamp_seconds", "gauge",
           "When the running configuration was loaded, seconds since the epoch.");
    text += fmt::format("brimvale_config_loaded_timestamp_seconds {}\n", report.daemon->loaded_at);
    family("brimvale_reload_pending", "gauge",
           "Whether the configuration file differs from the running configuration.");
    text += fmt::format("brimvale_reload_pending {}\n", report.daemon->reload_pending ? 1 : 0);
  }

  // One per-port metric. Each value function is a captureless lambda converted to a plain function
  // pointer, which lets the table be constexpr.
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
      {"brimvale_replays_refused_total", "counter", "Knocks refused because their value was used.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.replays_refused; }},
      {"brimvale_unknocked_refused_total", "counter", "Attempts refused without a valid knock.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.unknocked_refused; }},
      {"brimvale_banned_attempts_total", "counter", "Attempts of banned sources refused.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.banned_attempts; }},
      {"brimvale_limited_attempts_total", "counter", "Attempts refused over the guess limit.",
       [](const PortReport& p) -> std::optional<std::uint64_t> { return p.status.limited_attempts; }},
  };
  for (const Figure& figure : kFigures) {
    // A metric whose value is unknown for every port, such as sources_banned when no count is
    // known, is left out whole, headers included. Otherwise only the ports that have a value get a
    // sample.
    const bool known = std::any_of(report.ports.begin(), report.ports.end(),
                                   [&](const PortReport& p) { return figure.value(p).has_value(); });
    if (!known) continue;
    family(figure.name, figure.type, figure.help);
    for (const PortReport& p : report.ports) {
      if (const auto value = figure.value(p)) {
        // Port 22 with two valid values gives brimvale_values_valid{port="22"} 2.
        text += fmt::format("{}{{port=\"{}\"}} {}\n", figure.name, p.settings.port, *value);
      }
    }
  }

  // These three families likewise appear only when at least one port has their data.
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
      for (const std::string& key : p.keys) {
        // Key names are escaped by label, since they go inside a quoted label value.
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
        // Each port has at most one sample here, labelled with the key of its last accepted knock.
        text += fmt::format("brimvale_last_knock_timestamp_seconds{{port=\"{}\",key=\"{}\"}} {}\n",
                            p.settings.port, label(p.last_knock->key), p.last_knock->epoch_secs);
      }
    }
  }
  return text;
}

}  // namespace brimvale

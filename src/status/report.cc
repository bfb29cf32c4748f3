/*
 * Turns a status report into one JSON document and reads it back. The to_json and from_json pairs
 * for LastKnock, PortReport and StatusReport build an ordered_json. The local write function then
 * prints it with a blank after each colon and comma. frame_of builds every field except the ports,
 * leaving an empty array where they go. to_json fills that array for the whole document at once,
 * while StatusJsonWriter splits the framed text at that array and appends the ports in batches,
 * giving the same bytes. report_of builds a report from a configuration and the kernel's table,
 * and parse_status_json turns any nlohmann exception into an Error.
 */
#include "status/report.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/fingerprint.h"

namespace brimvale {

// The document's fields in the order clients have always read them, hence
// the ordered object. The converters stand in namespace brimvale, where
// nlohmann's lookup by argument finds them; no header declares them.
using Json = nlohmann::ordered_json;

namespace {

// The inverse of nft::state_word over the four states listed here. A word none of them produces
// gives nullopt, which from_json reads as Drifted.
std::optional<nft::PortState> state_of(std::string_view word) {
  for (auto state : {nft::PortState::Protected, nft::PortState::Closed, nft::PortState::Missing,
                     nft::PortState::Drifted}) {
    if (nft::state_word(state) == word) return state;
  }
  return std::nullopt;
}

// A field the document may leave out: read when present.
template <class T>
void read_optional(const Json& object, const char* key, std::optional<T>& field) {
  // A missing key leaves the field as it was; from_json starts from a defaulted record, so that
  // field stays nullopt. A key present with the wrong type throws, and parse_status_json catches
  // it.
  if (object.contains(key)) field = object.at(key).get<T>();
}

// A scalar as JSON; bytes that are not UTF-8 (a path, say) become U+FFFD.
std::string scalar(const Json& value) {
  // An indent of -1 gives the compact form. The replace handler substitutes U+FFFD for bytes that
  // are not UTF-8 instead of throwing: a path ending "\xff.yaml" comes out as the bytes EF BF BD.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The document on one line, a blank after each colon and comma, as clients
// (and the scripts that grep them) have always been given it; nlohmann's
// compact form has no blanks.
void write(const Json& value, std::string& text) {
  // Recurses over objects and arrays. Objects keep insertion order because Json is ordered_json,
  // so the field order set in to_json is the order printed.
  if (value.is_object()) {
    text += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      // The separator goes before every member except the first, so no comma trails.
      text += first ? "" : ", ";
      first = false;
      // The key is wrapped as a JSON string so that it is quoted and escaped like any string
      // value.
      text += scalar(Json(key));
      text += ": ";
      write(member, text);
    }
    text += '}';
  } else if (value.is_array()) {
    text += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      text += i ? ", " : "";
      write(value[i], text);
    }
    text += ']';
  } else {
    text += scalar(value);
  }
}

}  // namespace

void to_json(Json& doc, const LastKnock& knock) {
  doc = Json{{"at", knock.epoch_secs}, {"source", knock.source}, {"key", knock.key}};
}

void from_json(const Json& doc, LastKnock& knock) {
  knock = LastKnock{.epoch_secs = doc.at("at").get<std::uint64_t>(),
                    .source = doc.at("source").get<std::string>(),
                    .key = doc.at("key").get<std::string>()};
}

// The order of this initializer and of the assignments below is the document's field order. The
// exempt prefixes are written as their text.
void to_json(Json& doc, const PortReport& p) {
  const PortSettings& s = p.settings;
  const nft::PortStatus& st = p.status;
  Json exempt = Json::array();
  for (const AddressPrefix& prefix : s.guess_exempt) exempt.push_back(prefix.text());
  doc = Json{{"port", s.port},
             {"state", nft::state_word(st.state)},
             {"period", s.period},
             {"tolerance", s.tolerance},
             {"reject", s.reject},
             {"guess_limit", s.guess_limit},
             {"guess_ban", s.guess_ban},
             {"guess_exempt", std::move(exempt)},
             {"psks", s.psk_count},
             {"keys", p.keys},
             {"key_fingerprints", p.fingerprints},
             {"values_valid", st.valid_values},
             {"values_used", st.used_values}};
  // Without ban sets the field is left out rather than written as null, so reading it back gives
  // nullopt again.
  if (st.banned_sources) doc["sources_banned"] = *st.banned_sources;
  doc["knocks_accepted"] = st.knocks_accepted;
  doc["replays_refused"] = st.replays_refused;
  doc["unknocked_refused"] = st.unknocked_refused;
  doc["banned_attempts"] = st.banned_attempts;
  doc["limited_attempts"] = st.limited_attempts;
  if (p.counting_since) doc["counting_since"] = *p.counting_since;
  if (p.last_knock) doc["last_knock"] = *p.last_knock;
}

// The port is reset first so that fields the document leaves out keep their defaults. Every field
// is required except key_fingerprints, sources_banned, counting_since and last_knock; a missing
// one makes at() throw.
void from_json(const Json& p, PortReport& port) {
  port = PortReport{};
  PortSettings& s = port.settings;
  s.port = p.at("port").get<std::uint16_t>();
  s.period = p.at("period").get<std::uint64_t>();
  s.tolerance = p.at("tolerance").get<std::uint64_t>();
  s.reject = p.at("reject").get<bool>();
  s.guess_limit = p.at("guess_limit").get<std::uint64_t>();
  s.guess_ban = p.at("guess_ban").get<std::uint64_t>();
  // A prefix that does not parse is dropped without error, so the exempt list read back can be
  // shorter than the one sent.
  for (const Json& e : p.at("guess_exempt")) {
    if (auto prefix = AddressPrefix::parse(e.get<std::string>())) s.guess_exempt.push_back(*prefix);
  }
  s.psk_count = p.at("psks").get<std::size_t>();
  port.keys = p.at("keys").get<std::vector<std::string>>();
  // An older daemon does not send them.
  if (p.contains("key_fingerprints")) {
    port.fingerprints = p.at("key_fingerprints").get<std::vector<std::string>>();
  }
  nft::PortStatus& st = port.status;
  // An unknown state word counts as Drifted, so all_protected reports false for that port.
  st.state = state_of(p.at("state").get<std::string>()).value_or(nft::PortState::Drifted);
  st.valid_values = p.at("values_valid").get<std::uint64_t>();
  st.used_values = p.at("values_used").get<std::uint64_t>();
  read_optional(p, "sources_banned", st.banned_sources);
  st.knocks_accepted = p.at("knocks_accepted").get<std::uint64_t>();
  st.replays_refused = p.at("replays_refused").get<std::uint64_t>();
  st.unknocked_refused = p.at("unknocked_refused").get<std::uint64_t>();
  st.banned_attempts = p.at("banned_attempts").get<std::uint64_t>();
  st.limited_attempts = p.at("limited_attempts").get<std::uint64_t>();
  read_optional(p, "counting_since", port.counting_since);
  read_optional(p, "last_knock", port.last_knock);
}

namespace {

/// report's document with an empty list of ports in their place, which
/// the document written in shares fills.
Json frame_of(const StatusReport& report) {
  // daemon_running is always the first key, whichever branch follows.
  Json doc{{"daemon_running", report.daemon.has_value()}};
  if (const DaemonFacts* d = report.daemon ? &*report.daemon : nullptr) {
    doc["pid"] = d->pid;
    doc["version"] = d->version;
    doc["config_path"] = d->config_path;
    doc["loaded_at"] = d->loaded_at;
    doc["reload_pending"] = d->reload_pending;
    doc["reload_reason"] = d->reload_reason;
    // Derived, not stored: true exactly when records_unavailable is empty. from_json reads only
    // the error string back.
    doc["knock_records_available"] = d->records_unavailable.empty();
    doc["knock_records_error"] = d->records_unavailable;
  } else if (!report.config_read.empty()) {
    doc["config_path"] = report.config_read;
  }
  // The empty array holds the "ports" key's place between the daemon's fields and "banned".
  // to_json overwrites it, and StatusJsonWriter splices its ports in after the bracket.
  doc["ports"] = Json::array();
  if (report.banned) {
    Json& banned = doc["banned"] = Json::array();
    for (const nft::BannedSource& b : *report.banned) {
      Json entry{{"port", b.port}, {"source", b.source}};
      if (b.expires) entry["expires_in"] = *b.expires;
      banned.push_back(std::move(entry));
    }
  }
  // Computed from report.ports, so it is already correct in the frame even though the ports array
  // here is empty.
  doc["all_protected"] = report.all_protected();
  return doc;
}

}  // namespace

void to_json(Json& doc, const StatusReport& report) {
  // Assigning through operator[] on an existing key of an ordered_json replaces the value in
  // place, keeping the key's position.
  doc = frame_of(report);
  doc["ports"] = report.ports;
}

void from_json(const Json& doc, StatusReport& report) {
  report = StatusReport{};
  // When daemon_running is false, any daemon fields in the document are ignored.
  if (doc.at("daemon_running").get<bool>()) {
    report.daemon = DaemonFacts{
        .pid = doc.at("pid").get<std::int64_t>(),
        .version = doc.at("version").get<std::string>(),
        .config_path = doc.at("config_path").get<std::string>(),
        .loaded_at = doc.at("loaded_at").get<std::uint64_t>(),
        .reload_pending = doc.at("reload_pending").get<bool>(),
        .reload_reason = doc.at("reload_reason").get<std::string>(),
        .records_unavailable = {},
    };
    // An older daemon does not say.
    if (doc.contains("knock_records_error")) {
      report.daemon->records_unavailable = doc.at("knock_records_error").get<std::string>();
    }
  } else if (doc.contains("config_path")) {
    report.config_read = doc.at("config_path").get<std::string>();
  }
  report.ports = doc.at("ports").get<std::vector<PortReport>>();
  if (doc.contains("banned")) {
    report.banned.emplace();
    for (const Json& b : doc.at("banned")) {
      nft::BannedSource banned{.port = b.at("port").get<std::uint16_t>(),
                               .source = b.at("source").get<std::string>(),
                               .expires = std::nullopt};
      read_optional(b, "expires_in", banned.expires);
      report.banned->push_back(std::move(banned));
    }
  }
}

// With no ports this returns true.
bool StatusReport::all_protected() const {
  for (const PortReport& p : ports) {
    if (p.status.state != nft::PortState::Protected) return false;
  }
  return true;
}

// Config ports and table ports are paired by index. When the table is shorter, the remaining ports
// get a default PortStatus, and extra table entries are ignored.
StatusReport report_of(const ResolvedConfig& config, const nft::TableReport& table) {
  StatusReport report;
  for (std::size_t i = 0; i < config.ports.size(); ++i) {
    PortReport port{.settings = config.ports[i]->settings,
                    .keys = config.ports[i]->key_names,
                    .fingerprints = config.ports[i]->fingerprints,
                    .status = i < table.ports.size() ? table.ports[i] : nft::PortStatus{},
                    .counting_since = std::nullopt,
                    .last_knock = std::nullopt};
    report.ports.push_back(std::move(port));
  }
  // Copied as is: nullopt when the table's ban sets were not read.
  report.banned = table.banned;
  return report;
}

StatusReport report_of(const Config& config, const nft::TableReport& table) {
  return report_of(resolve(config), table);
}

std::string status_json(const StatusReport& report) {
  std::string text;
  write(Json(report), text);
  return text + "\n";
}

StatusJsonWriter::StatusJsonWriter(const StatusReport& report) : report_(report) {
  std::string frame;
  write(frame_of(report), frame);
  // The key holds no character that a string would need escaped, so it
  // stands bare only as the document's own key.
  constexpr std::string_view kPorts = "\"ports\": [";
  // text_ takes everything up to and including the ports array's opening bracket. tail_ takes its
  // closing bracket, the remaining fields and the line feed.
  const std::size_t at = frame.find(kPorts);
  text_ = frame.substr(0, at + kPorts.size());
  tail_ = frame.substr(at + kPorts.size()) + "\n";
}

std::optional<std::string> StatusJsonWriter::step() {
  // Each call writes at most kPortsPerShare ports. With 501 ports, the first call writes ports 0
  // to 499 and returns nullopt; the second writes port 500 and returns the document. With no
  // ports, the first call returns it at once.
  const std::size_t end = std::min(report_.ports.size(), next_ + kPortsPerShare);
  for (; next_ < end; ++next_) {
    // next_ persists across calls, so the comma goes before every port except the very first,
    // whichever share it falls in.
    if (next_ > 0) text_ += ", ";
    write(Json(report_.ports[next_]), text_);
  }
  if (next_ < report_.ports.size()) return std::nullopt;
  text_ += tail_;
  // Moving text_ out leaves it unspecified, so a further call would build on an empty or
  // unspecified string.
  return std::move(text_);
}

// Syntax errors, missing keys and wrong types all throw a Json::exception, and each becomes one
// runtime Error with this prefix.
std::expected<StatusReport, Error> parse_status_json(std::string_view text) {
  try {
    return Json::parse(text).get<StatusReport>();
  } catch (const Json::exception& e) {
    return std::unexpected(
        Error::runtime(fmt::format("the daemon's status cannot be read: {}", e.what())));
  }
}

}  // namespace brimvale

// The status report: its JSON document read back as written, its lines for
// people and its Prometheus text, and the reader that checks that text.
#include "status/report.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "status/text.h"
#include "support/prometheus.h"

namespace brimvale {
namespace {

using testing::parse_prometheus;
using testing::prom_value;

// Other settings are left at their defaults, which the exact-text test spells out as period 30,
// tolerance 10, guess limit 10, guess ban 0. The daemon has reload pending and unreadable knock
// records, so each flag shows its less usual value.
StatusReport sample_report() {
  StatusReport report;
  report.daemon = DaemonFacts{.pid = 812,
                              .version = "0.4.1",
                              .config_path = "/etc/brimvale-nftables/config.yaml",
                              .loaded_at = 1765800000,
                              .reload_pending = true,
                              .reload_reason = "the file on disk differs from the running configuration",
                              .records_unavailable = "nflog group 2701: group taken"};
  // One key name carries a quote, a backslash and a line feed, to test escaping in the JSON, the
  // text and the Prometheus labels. Every counter is nonzero and distinct, so a swapped field
  // would show.
  PortReport first{.settings = {.port = 22, .guess_exempt = {*AddressPrefix::parse("192.0.2.0/24")}, .psk_count = 2},
                   .keys = {"alice", "bob \"the\" \\ builder\nsecond line"},
                   .fingerprints = {"4af325c819", "61cf36056e"},
                   .status = {.state = nft::PortState::Protected,
                              .valid_values = 2,
                              .used_values = 1,
                              .banned_sources = 1,
                              .knocks_accepted = 7,
                              .replays_refused = 1,
                              .unknocked_refused = 12,
                              .banned_attempts = 3,
                              .limited_attempts = 4},
                   .counting_since = 1765800000,
                   .last_knock = LastKnock{.epoch_secs = 1765800042, .source = "192.0.2.7", .key = "alice"}};
  // Drifted, with zero counters and no counting_since or last_knock. It makes all_protected false
  // and tests that unknown fields are left out. Its empty fingerprint string is a present but
  // empty entry.
  PortReport second{.settings = {.port = 2222, .guess_exempt = {}, .psk_count = 1},
                    .keys = {"#1"},
                    .fingerprints = {""},
                    .status = {.state = nft::PortState::Drifted},
                    .counting_since = std::nullopt,
                    .last_knock = std::nullopt};
  report.ports = {first, second};
  // The second ban has no expiry, so its entry has no "expires_in".
  report.banned = {{.port = 22, .source = "198.51.100.9", .expires = 50},
                   {.port = 22, .source = "2001:db8:1:2::", .expires = std::nullopt}};
  return report;
}

TEST(StatusReportTest, JsonReadsBackAsWritten) {
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon);
    StatusReport report = sample_report();
    // This mirrors status with no daemon answering and without --banned: no ban list, and no
    // per-port banned count.
    if (!with_daemon) {
      // Nor were the ban sets read.
      report.daemon.reset();
      report.config_read = "/etc/brimvale-nftables/config.yaml";
      report.banned.reset();
      for (PortReport& port : report.ports) port.status.banned_sources.reset();
    }
    const std::string json = status_json(report);
    // Port 2222 is drifted, hence false at the end of the document.
    EXPECT_TRUE(json.ends_with("\"all_protected\": false}\n")) << json;
    // Checks the key order. With a daemon, pid follows daemon_running. Without one, config_path
    // follows it and ports comes right after.
    EXPECT_TRUE(json.starts_with(with_daemon ? "{\"daemon_running\": true, \"pid\": 812"
                                             : "{\"daemon_running\": false, \"config_path\": "
                                               "\"/etc/brimvale-nftables/config.yaml\", \"ports\""))
        << json;
    if (with_daemon) {
      // A non-empty records_unavailable makes "knock_records_available" false, with the reason
      // beside it.
      EXPECT_NE(json.find("\"knock_records_available\": false, \"knock_records_error\": "
                          "\"nflog group 2701: group taken\""),
                std::string::npos)
          << json;
    }
    // What was not read is left out, not written as none.
    EXPECT_EQ(json.find("\"banned\": ") != std::string::npos, with_daemon) << json;
    EXPECT_EQ(json.find("\"sources_banned\": ") != std::string::npos, with_daemon) << json;
    auto back = parse_status_json(json);
    ASSERT_TRUE(back) << back.error().display();
    // Comparing the rewritten bytes checks every written field and its order in one go.
    EXPECT_EQ(status_json(*back), json);
    EXPECT_EQ(back->banned.has_value(), with_daemon);
  }
  // daemon_running is true but pid is missing, so at() throws. The caller sees an Error with the
  // fixed prefix, not an exception.
  auto broken = parse_status_json("{\"daemon_running\": true}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("the daemon's status cannot be read: "));
}

TEST(StatusReportTest, JsonWrittenInSharesIsTheSameBytes) {
  struct Case {
    const char* what;
    std::size_t ports;
    bool daemon;
  };
  // The cases are 0 ports (one share), 2 ports, 501 ports (two shares) and 1500 ports (three
  // shares). The last, with no daemon, puts the text "ports": [ inside config_path; once escaped
  // it no longer matches the bare key, so the splice still finds the document's own.
  const std::vector<Case> cases = {
      {"no port", 0, true},
      {"two ports", 2, true},
      {"a share and one", StatusJsonWriter::kPortsPerShare + 1, true},
      {"three shares, no daemon", 3 * StatusJsonWriter::kPortsPerShare, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusReport report = sample_report();
    const std::vector<PortReport> two = report.ports;
    report.ports.clear();
    // The ports alternate between the two sample ports, so every share holds both kinds.
    for (std::size_t i = 0; i < c.ports; ++i) report.ports.push_back(two[i % 2]);
    if (!c.daemon) {
      report.daemon.reset();
      report.config_read = "/etc/brimvale-nftables/\"ports\": [config].yaml";
    }
    StatusJsonWriter writer(report);
    std::optional<std::string> document;
    std::size_t shares = 1;
    while (!(document = writer.step())) ++shares;
    EXPECT_EQ(*document, status_json(report));
    // Rounds the port count up to whole shares, with at least one: 501 gives (501 + 499) / 500 =
    // 2, 1500 gives 1999 / 500 = 3, and 0 gives 0, raised to 1.
    EXPECT_EQ(shares, std::max<std::size_t>(1, (c.ports + StatusJsonWriter::kPortsPerShare - 1) /
                                                   StatusJsonWriter::kPortsPerShare));
  }
}

TEST(StatusReportTest, JsonIsOneLineWithItsFieldsInTheirOrder) {
  // Scripts read the document as text too: the fields' order and the blank
  // after each colon and comma stay as they are.
  StatusReport report = sample_report();
  // One port with one key keeps the expected string short while still showing every port field.
  report.ports.resize(1);
  report.ports[0].keys = {"alice"};
  report.ports[0].fingerprints = {"4af325c819"};
  // 0xff is not UTF-8; the expected text has the U+FFFD bytes in its place.
  report.daemon->config_path = "/etc/brimvale-nftables/\xff.yaml";
  // Keeps the first ban, the one with expires_in. With only port 22 left, which is protected,
  // all_protected is now true.
  report.banned->resize(1);
  EXPECT_EQ(status_json(report),
            "{\"daemon_running\": true, \"pid\": 812, \"version\": \"0.4.1\", "
            "\"config_path\": \"/etc/brimvale-nftables/\xef\xbf\xbd.yaml\", \"loaded_at\": 1765800000, "
            "\"reload_pending\": true, \"reload_reason\": \"the file on disk differs from the running "
            "configuration\", \"knock_records_available\": false, \"knock_records_error\": \"nflog "
            "group 2701: group taken\", \"ports\": [{\"port\": 22, \"state\": \"protected\", "
            "\"period\": 30, \"tolerance\": 10, \"reject\": false, \"guess_limit\": 10, "
            "\"guess_ban\": 0, \"guess_exempt\": [\"192.0.2.0/24\"], \"psks\": 2, \"keys\": "
            "[\"alice\"], \"key_fingerprints\": [\"4af325c819\"], \"values_valid\": 2, "
            "\"values_used\": 1, \"sources_banned\": 1, "
            "\"knocks_accepted\": 7, \"replays_refused\": 1, \"unknocked_refused\": 12, "
            "\"banned_attempts\": 3, \"limited_attempts\": 4, \"counting_since\": 1765800000, "
            "\"last_knock\": {\"at\": 1765800042, \"source\": \"192.0.2.7\", \"key\": \"alice\"}}], "
            "\"banned\": [{\"port\": 22, \"source\": \"198.51.100.9\", \"expires_in\": 50}], "
            "\"all_protected\": true}\n");
  // The smallest document: no daemon fields, no config_path since config_read is empty, no banned
  // list. all_protected is true because there are no ports.
  report.daemon.reset();
  report.ports.clear();
  report.banned.reset();
  EXPECT_EQ(status_json(report), "{\"daemon_running\": false, \"ports\": [], \"all_protected\": true}\n");
  // Once config_read is set, config_path appears between daemon_running and ports.
  report.config_read = "/etc/b.yaml";
  EXPECT_EQ(status_json(report), "{\"daemon_running\": false, \"config_path\": \"/etc/b.yaml\", "
                                 "\"ports\": [], \"all_protected\": true}\n");
}

// An older daemon sends no fingerprints: its keys show by name alone.
TEST(StatusReportTest, ReadsADocumentWithoutFingerprints) {
  StatusReport report = sample_report();
  std::string json = status_json(report);
  // The trailing comma and blank are removed along with the field, so what remains is still valid
  // JSON.
  const std::string field = "\"key_fingerprints\": [\"4af325c819\", \"61cf36056e\"], ";
  const std::size_t at = json.find(field);
  ASSERT_NE(at, std::string::npos) << json;
  json.erase(at, field.size());
  auto back = parse_status_json(json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->ports[0].fingerprints.empty());
  // With no fingerprints, the key names show without the parenthesized fingerprint that follows
  // them in the full sample.
  EXPECT_NE(status_text(*back, false).find("  keys alice, bob"), std::string::npos);
}

TEST(StatusReportTest, TextShowsTheDaemonThePortsAndOnAskingTheBans) {
  const StatusReport report = sample_report();
  // true asks for the ban lines.
  const std::string text = status_text(report, true);
  // Each fragment may appear anywhere in the text. The load and last-knock epochs show as UTC
  // timestamps 42 seconds apart. The key with a line feed is printed raw. Only the start of port
  // 2222's line is checked.
  const std::vector<std::string> lines = {
      "brimvale-nftables 0.4.1 running as pid 812; configuration "
      "'/etc/brimvale-nftables/config.yaml' loaded 2025-12-15T12:00:00Z\n",
      "reload pending: the file on disk differs from the running configuration\n",
      "knock records: unavailable (nflog group 2701: group taken), retrying\n",
      "port 22: protected; period 30 s, tolerance 10 s, 2 PSKs; 2 values valid, 1 used, 1 source "
      "banned; knocks accepted 7, replayed SYNs refused 1, unknocked SYNs refused 12, SYNs of "
      "banned sources 3, SYNs over the guess limit 4\n",
      "  keys alice (4af325c819), bob \"the\" \\ builder\nsecond line (61cf36056e); counting "
      "since 2025-12-15T12:00:00Z; last "
      "knock 2025-12-15T12:00:42Z from 192.0.2.7 with key alice\n",
      "port 2222: drifted;",
      "  keys #1\n",
      "banned: port 22, 198.51.100.9, 50 s left\n",
      "banned: port 22, 2001:db8:1:2::\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
  }
  // Without the flag, no ban lines appear even though the report holds bans.
  EXPECT_EQ(status_text(report, false).find("banned: "), std::string::npos);
  EXPECT_EQ(text.find("not running"), std::string::npos) << text;
}

TEST(StatusReportTest, TextWithoutADaemonSaysSoAndNamesTheFileRead) {
  StatusReport report = sample_report();
  report.daemon.reset();
  report.config_read = "/etc/brimvale-nftables/config.yaml";
  // Checks that the no-daemon sentence, the file read instead and the first port line come in this
  // order at the very start.
  EXPECT_TRUE(status_text(report, false)
                  .starts_with("brimvale-nftables is not running: no daemon answers in this "
                               "network namespace; configuration file "
                               "'/etc/brimvale-nftables/config.yaml' read instead\nport 22: "))
      << status_text(report, false);
}

TEST(StatusReportTest, PrometheusTextHasEveryCounterOnceWithItsLabels) {
  const std::string text = status_prometheus(sample_report());
  auto families = parse_prometheus(text);
  ASSERT_TRUE(families) << families.error() << "\n" << text;
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
  };
  // The drifted port 2222 gives protected 0 but still has its counters, at 0. Key info has one
  // sample per key, escaped names included. The last knock is labelled by port and key, never by
  // source.
  const std::vector<Case> cases = {
      {"brimvale_daemon_running", {}, 1},
      {"brimvale_config_loaded_timestamp_seconds", {}, 1765800000},
      {"brimvale_reload_pending", {}, 1},
      {"brimvale_knock_records_available", {}, 0},
      {"brimvale_build_info", {{"version", "0.4.1"}}, 1},
      {"brimvale_port_protected", {{"port", "22"}}, 1},
      {"brimvale_port_protected", {{"port", "2222"}}, 0},
      {"brimvale_values_valid", {{"port", "22"}}, 2},
      {"brimvale_values_used", {{"port", "22"}}, 1},
      {"brimvale_sources_banned", {{"port", "22"}}, 1},
      {"brimvale_knocks_accepted_total", {{"port", "22"}}, 7},
      {"brimvale_replays_refused_total", {{"port", "22"}}, 1},
      {"brimvale_unknocked_refused_total", {{"port", "22"}}, 12},
      {"brimvale_banned_attempts_total", {{"port", "22"}}, 3},
      {"brimvale_limited_attempts_total", {{"port", "22"}}, 4},
      {"brimvale_knocks_accepted_total", {{"port", "2222"}}, 0},
      {"brimvale_counters_since_timestamp_seconds", {{"port", "22"}}, 1765800000},
      {"brimvale_port_key_info", {{"port", "22"}, {"key", "alice"}}, 1},
      {"brimvale_port_key_info", {{"port", "22"}, {"key", "bob \"the\" \\ builder\nsecond line"}}, 1},
      {"brimvale_port_key_info", {{"port", "2222"}, {"key", "#1"}}, 1},
      {"brimvale_last_knock_timestamp_seconds", {{"port", "22"}, {"key", "alice"}}, 1765800042},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prom_value(*families, c.name, c.labels), std::optional<double>(c.value));
  }
  // The type is counter exactly for names ending in _total, and gauge-like families never end so.
  for (const testing::PromFamily& family : *families) {
    EXPECT_EQ(family.type == "counter", family.name.ends_with("_total")) << family.name;
  }

  // Without a daemon, daemon_running is 0 and the daemon-only families are absent. prom_value
  // gives nullopt for a missing sample.
  StatusReport without = sample_report();
  without.daemon.reset();
  auto fallback = parse_prometheus(status_prometheus(without));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(prom_value(*fallback, "brimvale_daemon_running", {}), std::optional<double>(0));
  EXPECT_EQ(prom_value(*fallback, "brimvale_reload_pending", {}), std::nullopt);
  EXPECT_EQ(prom_value(*fallback, "brimvale_build_info", {{"version", "0.4.1"}}), std::nullopt);

  StatusReport reading = sample_report();
  // An empty records_unavailable turns the availability gauge to 1.
  reading.daemon->records_unavailable.clear();
  auto read = parse_prometheus(status_prometheus(reading));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(prom_value(*read, "brimvale_knock_records_available", {}), std::optional<double>(1));
}

// A fleet's series: labels that the configuration bounds (port, key) and the
// version, never one that grows with traffic (a source) or names the host,
// which the scraper adds as its instance.
TEST(StatusReportTest, PrometheusLabelsAreBoundedByTheConfiguration) {
  StatusReport report = sample_report();
  // Collects every source address the report holds: the last knock and both bans.
  std::set<std::string> sources = {report.ports[0].last_knock->source};
  for (const nft::BannedSource& b : *report.banned) sources.insert(b.source);
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon);
    // The second pass reuses the same report with only the daemon removed, so the ports and bans
    // still hold their sources.
    if (!with_daemon) report.daemon.reset();
    auto families = parse_prometheus(status_prometheus(report));
    ASSERT_TRUE(families) << families.error();
    for (const testing::PromFamily& family : *families) {
      for (const testing::PromSample& sample : family.samples) {
        for (const auto& [name, value] : sample.labels) {
          EXPECT_TRUE(name == "port" || name == "key" || name == "version")
              << family.name << " has label " << name;
          // Checks label values too, not only names, so a source cannot slip in under an allowed
          // label.
          EXPECT_FALSE(sources.contains(value)) << family.name << " names source " << value;
        }
      }
    }
  }
}

// What the metrics unit writes when status gives no figures (the daemon
// refused, or the file could not be read): the same family, at 0.
TEST(StatusReportTest, PrometheusTextOfNothingIsTheDaemonNotRunning) {
  // An empty report yields exactly the daemon_running family at 0, with its HELP and TYPE lines.
  EXPECT_EQ(status_prometheus(StatusReport{}),
            "# HELP brimvale_daemon_running Whether a brimvale-nftables daemon answered in this "
            "network namespace.\n"
            "# TYPE brimvale_daemon_running gauge\n"
            "brimvale_daemon_running 0\n");
}

TEST(StatusReportTest, PrometheusTextPassesPromtool) {
  StatusReport report = sample_report();
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon);
    if (!with_daemon) report.daemon.reset();
    const std::string text = status_prometheus(report);
    // promtool_check_metrics runs the external checker on the text. Both passes and the empty
    // report must pass it.
    const auto checked = testing::promtool_check_metrics(text);
    EXPECT_TRUE(checked) << checked.error() << "\n" << text;
  }
  const auto nothing = testing::promtool_check_metrics(status_prometheus(StatusReport{}));
  EXPECT_TRUE(nothing) << nothing.error();
}

TEST(PrometheusReaderTest, RefusesWhatBreaksTheFormat) {
  // Each case breaks exactly one rule of the text format, so any rejection comes from that rule.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no help", "# TYPE a gauge\na 1\n"},
      {"no type", "# HELP a x\na 1\n"},
      {"sample of another family", "# HELP a x\n# TYPE a gauge\nb 1\n"},
      {"family twice", "# HELP a x\n# TYPE a gauge\na 1\n# HELP a x\n# TYPE a gauge\n"},
      {"unquoted label", "# HELP a x\n# TYPE a gauge\na{port=22} 1\n"},
      {"bad escape", "# HELP a x\n# TYPE a gauge\na{k=\"\\t\"} 1\n"},
      {"not a number", "# HELP a x\n# TYPE a gauge\na one\n"},
      {"negative counter", "# HELP a_total x\n# TYPE a_total counter\na_total -1\n"},
      {"sample twice", "# HELP a x\n# TYPE a gauge\na{p=\"1\"} 1\na{p=\"1\"} 2\n"},
      {"no final line feed", "# HELP a x\n# TYPE a gauge\na 1"},
      {"bad name", "# HELP 1a x\n# TYPE 1a gauge\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(parse_prometheus(text));
  }
  // A valid sample with two labels, one holding an escaped quote, and a fractional value. The
  // reader unescapes \" to a plain quote, and the value comes back as 1.5.
  auto good = parse_prometheus("# HELP a x\n# TYPE a gauge\na{p=\"1\",q=\"\\\"\"} 1.5\n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(prom_value(*good, "a", {{"p", "1"}, {"q", "\""}}), std::optional<double>(1.5));
}

}  // namespace
}  // namespace brimvale

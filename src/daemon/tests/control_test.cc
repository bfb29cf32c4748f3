// The daemon's answers on its control socket (against a fake firewall), the
// status report's three renderings, and the reader that checks the
// Prometheus text.
#include "daemon/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "daemon/status_report.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/log_capture.h"
#include "support/prometheus.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::LogCapture;
using testing::parse_prometheus;
using testing::prom_value;
using testing::TempDir;

constexpr std::string_view kConfig =
    "ports:\n"
    "  22:\n"
    "    psk: \"control-test-psk-of-sixteen-bytes\"\n"
    "  2222:\n"
    "    psk: [\"control-test-psk-one-sixteen-bytes\", \"control-test-psk-two-sixteen-bytes\"]\n"
    "    guess_ban: 60\n";

StatusReport sample_report() {
  StatusReport report;
  report.daemon = DaemonFacts{.pid = 812,
                              .version = "0.4.1",
                              .config_path = "/etc/brimvale-nftables/config.yaml",
                              .loaded_at = 1765800000,
                              .reload_pending = true,
                              .reload_reason = "the file on disk differs from the running configuration",
                              .records_unavailable = "nflog group 2701: group taken"};
  PortReport first{.settings = {.port = 22, .guess_exempt = {*AddressPrefix::parse("192.0.2.0/24")}, .psk_count = 2},
                   .keys = {"alice", "bob \"the\" \\ builder\nsecond line"},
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
                   .last_knock = KnockSeen{.epoch_secs = 1765800042, .source = "192.0.2.7", .key = "alice"}};
  PortReport second{.settings = {.port = 2222, .guess_exempt = {}, .psk_count = 1},
                    .keys = {"#1"},
                    .status = {.state = nft::PortState::Drifted},
                    .counting_since = std::nullopt,
                    .last_knock = std::nullopt};
  report.ports = {first, second};
  report.banned = {{.port = 22, .source = "198.51.100.9", .expires = 50},
                   {.port = 22, .source = "2001:db8:1:2::", .expires = std::nullopt}};
  return report;
}

TEST(StatusReportTest, JsonReadsBackAsWritten) {
  for (bool with_daemon : {true, false}) {
    SCOPED_TRACE(with_daemon);
    StatusReport report = sample_report();
    if (!with_daemon) {
      // Nor were the ban sets read.
      report.daemon.reset();
      report.banned.reset();
      for (PortReport& port : report.ports) port.status.banned_sources.reset();
    }
    const std::string json = status_json(report);
    EXPECT_TRUE(json.ends_with("\"all_protected\": false}\n")) << json;
    EXPECT_TRUE(json.starts_with(with_daemon ? "{\"daemon_running\": true, \"pid\": 812"
                                             : "{\"daemon_running\": false, \"ports\""))
        << json;
    if (with_daemon) {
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
    EXPECT_EQ(status_json(*back), json);
    EXPECT_EQ(back->banned.has_value(), with_daemon);
  }
  auto broken = parse_status_json("{\"daemon_running\": true}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("the daemon's status cannot be read: "));
}

TEST(StatusReportTest, TextShowsTheDaemonThePortsAndOnAskingTheBans) {
  const StatusReport report = sample_report();
  const std::string text = status_text(report, true);
  const std::vector<std::string> lines = {
      "brimvale-nftables 0.4.1 running as pid 812; configuration "
      "'/etc/brimvale-nftables/config.yaml' loaded 2025-12-15T12:00:00Z\n",
      "reload pending: the file on disk differs from the running configuration\n",
      "knock records: unavailable (nflog group 2701: group taken), retrying\n",
      "port 22: protected; period 30 s, tolerance 10 s, 2 PSKs; 2 values valid, 1 used, 1 source "
      "banned; knocks accepted 7, replays refused 1, unknocked attempts refused 12, banned "
      "attempts 3, attempts over the guess limit 4\n",
      "  keys alice, bob \"the\" \\ builder\nsecond line; counting since 2025-12-15T12:00:00Z; last "
      "knock 2025-12-15T12:00:42Z from 192.0.2.7 with key alice\n",
      "port 2222: drifted;",
      "  keys #1\n",
      "banned: port 22, 198.51.100.9, 50 s left\n",
      "banned: port 22, 2001:db8:1:2::\n",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
  }
  EXPECT_EQ(status_text(report, false).find("banned: "), std::string::npos);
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
  const std::vector<Case> cases = {
      {"brimvale_daemon_running", {}, 1},
      {"brimvale_config_loaded_timestamp_seconds", {}, 1765800000},
      {"brimvale_reload_pending", {}, 1},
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
  for (const testing::PromFamily& family : *families) {
    EXPECT_EQ(family.type == "counter", family.name.ends_with("_total")) << family.name;
  }

  StatusReport without = sample_report();
  without.daemon.reset();
  auto fallback = parse_prometheus(status_prometheus(without));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(prom_value(*fallback, "brimvale_daemon_running", {}), std::optional<double>(0));
  EXPECT_EQ(prom_value(*fallback, "brimvale_reload_pending", {}), std::nullopt);
}

TEST(PrometheusReaderTest, RefusesWhatBreaksTheFormat) {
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
  auto good = parse_prometheus("# HELP a x\n# TYPE a gauge\na{p=\"1\",q=\"\\\"\"} 1.5\n");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(prom_value(*good, "a", {{"p", "1"}, {"q", "\""}}), std::optional<double>(1.5));
}

constexpr std::uint64_t kNow = 1765800015;

class ControlAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = dir_.write("config.yaml", kConfig);
    auto loaded = load_config(path.string());
    ASSERT_TRUE(loaded) << loaded.error().display();
    state_ = testing::state_of(*loaded, path.string());
    state_.loaded_at = 1765800000;
    ASSERT_TRUE(apply_config(firewall_, state_, state_.resolved, 1765800000));
    firewall_.clear();
    note_counters_restart(state_, nullptr, 1765800000);
  }

  ControlReply ask(const ControlRequest& request, const PeerCredentials& peer) {
    return answer_request(request, peer, firewall_, state_, now_, bans_);
  }

  TempDir dir_;
  FakeFirewall firewall_;
  DaemonState state_;
  std::uint64_t now_ = kNow;
  ListedBans bans_;
};

const PeerCredentials kRoot{.pid = 10, .uid = 0, .gid = 0, .groups = {}};

TEST_F(ControlAnswerTest, StatusForRootAndTheGroupOnly) {
  struct Case {
    const char* what;
    std::optional<std::string> group;
    PeerCredentials peer;
    ControlReply::Verdict verdict;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"root", std::nullopt, kRoot, ControlReply::Verdict::Ok, ""},
      {"user, no group", std::nullopt, {.pid = 11, .uid = 1000, .gid = 1000, .groups = {}},
       ControlReply::Verdict::Refused,
       "uid 1000 is not root, and no status_group lets others ask\n"},
      {"user in the group", "4242", {.pid = 11, .uid = 1000, .gid = 1000, .groups = {4242}},
       ControlReply::Verdict::Ok, ""},
      {"user outside the group", "4242", {.pid = 11, .uid = 1000, .gid = 1000, .groups = {27}},
       ControlReply::Verdict::Refused,
       "uid 1000 is neither root nor a member of the group '4242'\n"},
      {"a group that does not exist", "no-such-group-of-brimvale",
       {.pid = 11, .uid = 1000, .gid = 1000, .groups = {}}, ControlReply::Verdict::Refused,
       "uid 1000 is neither root nor a member of the group 'no-such-group-of-brimvale'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_.config.status_group = c.group;
    state_.resolved.status_group = c.group;
    // The file on disk is what the daemon runs, but for status_group.
    const ControlReply reply = ask(ControlRequest{}, c.peer);
    EXPECT_EQ(reply.verdict, c.verdict) << reply.body;
    if (c.verdict != ControlReply::Verdict::Ok) {
      EXPECT_EQ(reply.body, c.body);
      continue;
    }
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(report->daemon);
    EXPECT_EQ(report->daemon->pid, getpid());
    EXPECT_EQ(report->daemon->loaded_at, 1765800000u);
    ASSERT_EQ(report->ports.size(), 2u);
    EXPECT_EQ(report->ports[1].keys, (std::vector<std::string>{"#1", "#2"}));
    EXPECT_EQ(report->ports[1].settings.guess_ban, 60u);
    EXPECT_EQ(report->ports[0].counting_since, std::optional<std::uint64_t>(1765800000));
  }
}

TEST_F(ControlAnswerTest, ReloadPendingWhenTheFileOnDiskDiffersOrIsBroken) {
  struct Case {
    const char* what;
    std::string file;
    bool pending;
    std::string reason_starts;
  };
  const std::vector<Case> cases = {
      {"unchanged", std::string(kConfig), false, ""},
      {"a port more", std::string(kConfig) + "  80:\n    psk: \"control-test-psk-of-sixteen-bytes\"\n",
       true, "the file on disk differs from the running configuration"},
      {"broken", "ports: [", true, "the file on disk does not load: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("config.yaml", c.file);
    const ControlReply reply = ask(ControlRequest{}, kRoot);
    ASSERT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report && report->daemon);
    EXPECT_EQ(report->daemon->reload_pending, c.pending);
    EXPECT_TRUE(report->daemon->reload_reason.starts_with(c.reason_starts))
        << report->daemon->reload_reason;
    // The running configuration is what is reported.
    EXPECT_EQ(report->ports.size(), 2u);
  }
}

TEST_F(ControlAnswerTest, UnbanIsForRootAndLiftsTheMatchingBans) {
  nft::TableReport table;
  table.banned = {{.port = 22, .source = "192.0.2.7", .expires = 10},
                  {.port = 2222, .source = "192.0.2.7", .expires = 10},
                  {.port = 22, .source = "2001:db8:1:2::", .expires = 10}};
  struct Case {
    const char* what;
    ControlRequest request;
    PeerCredentials peer;
    ControlReply::Verdict verdict;
    std::string body;
  };
  const auto unban = [](std::string address, std::optional<std::uint16_t> port) {
    return ControlRequest{.kind = ControlRequest::Kind::Unban, .address = std::move(address),
                          .port = port};
  };
  const std::vector<Case> cases = {
      {"not root", unban("192.0.2.7", std::nullopt),
       {.pid = 11, .uid = 1000, .gid = 4242, .groups = {4242}}, ControlReply::Verdict::Refused,
       "uid 1000 is not root: only root may lift a ban\n"},
      {"one port", unban("192.0.2.7", 2222), kRoot, ControlReply::Verdict::Ok,
       "1 ban lifted for 192.0.2.7 on port 2222\n"},
      {"every port", unban("192.0.2.7", std::nullopt), kRoot, ControlReply::Verdict::Ok,
       "1 ban lifted for 192.0.2.7 on every port\n"},
      {"an IPv6 address of the /64", unban("2001:db8:1:2:aaaa::1", std::nullopt), kRoot,
       ControlReply::Verdict::Ok, "1 ban lifted for 2001:db8:1:2::/64 on every port\n"},
      {"not banned", unban("192.0.2.8", std::nullopt), kRoot, ControlReply::Verdict::Ok,
       "192.0.2.8 is not banned on every port\n"},
      {"a prefix", unban("192.0.2.0/24", std::nullopt), kRoot, ControlReply::Verdict::Failed,
       "'192.0.2.0/24' is not an IPv4 or IPv6 address\n"},
      {"not an address", unban("example.org", std::nullopt), kRoot, ControlReply::Verdict::Failed,
       "'example.org' is not an IPv4 or IPv6 address\n"},
  };
  firewall_.set_report(table);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ControlReply reply = ask(c.request, c.peer);
    EXPECT_EQ(reply.verdict, c.verdict);
    EXPECT_EQ(reply.body, c.body);
  }
  firewall_.fail(FakeFirewall::Op::Unban, Error::nftables("No such file or directory"));
  const ControlReply failed = ask(unban("192.0.2.7", std::nullopt), kRoot);
  EXPECT_EQ(failed.verdict, ControlReply::Verdict::Failed);
  EXPECT_EQ(failed.body, "Unable to lift the ban: nftables error: No such file or directory\n");
}

TEST_F(ControlAnswerTest, CountersRestartForPortsWhoseRulesAreMadeAnew) {
  const ResolvedConfig before = state_.resolved;
  auto changed = load_config(dir_.write("changed.yaml",
                                        "ports:\n"
                                        "  22:\n"
                                        "    psk: \"control-test-psk-of-sixteen-bytes\"\n"
                                        "  2222:\n"
                                        "    psk: \"control-test-psk-one-sixteen-bytes\"\n"
                                        "  80:\n"
                                        "    psk: \"control-test-psk-one-sixteen-bytes\"\n")
                                 .string());
  ASSERT_TRUE(changed) << changed.error().display();
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(*changed), 1765800100));
  state_.config = std::move(*changed);
  note_counters_restart(state_, &before, 1765800100);
  const std::map<std::uint16_t, std::uint64_t> expected = {
      {22, 1765800000}, {80, 1765800100}, {2222, 1765800100}};
  EXPECT_EQ(testing::counting_since_of(state_), expected);
  note_counters_restart(state_, nullptr, 1765800200);
  for (const auto& [port, since] : testing::counting_since_of(state_)) {
    EXPECT_EQ(since, 1765800200u) << port;
  }
}

TEST_F(ControlAnswerTest, StatusReadsNoSetAFloodFillsAndTheBansOnlyWhenAsked) {
  ASSERT_TRUE(apply_config(firewall_, state_, state_.resolved, kNow));
  nft::TableReport table;
  table.ports = {nft::PortStatus{.state = nft::PortState::Protected},
                 nft::PortStatus{.state = nft::PortState::Protected}};
  table.banned = {{.port = 2222, .source = "192.0.2.7", .expires = 10}};
  table.ports[1].banned_sources = 1;
  firewall_.set_report(table);
  // Port 22: one used value still held, one let go already.
  state_.ports.at(22).used = {{1111, kNow + 5}, {2222, kNow}};
  for (bool banned : {false, true}) {
    SCOPED_TRACE(banned);
    const ControlRequest request{.kind = ControlRequest::Kind::Status, .address = {}, .port = {},
                                 .banned = banned};
    const ControlReply reply = ask(request, kRoot);
    ASSERT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    ASSERT_FALSE(firewall_.report_scopes().empty());
    // The valid and used sets are not listed (their counts are the
    // daemon's own), the ban sets only when asked for.
    EXPECT_FALSE(firewall_.report_scopes().back().values);
    EXPECT_EQ(firewall_.report_scopes().back().bans, banned);
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->ports.size(), 2u);
    // One PSK on 22, two on 2222; 15 s into a 30 s period with a 10 s
    // tolerance only the current period's values are valid.
    EXPECT_EQ(report->ports[0].status.valid_values, 1u);
    EXPECT_EQ(report->ports[1].status.valid_values, 2u);
    EXPECT_EQ(report->ports[0].status.used_values, 1u);
    EXPECT_EQ(report->ports[1].status.used_values, 0u);
    EXPECT_EQ(report->banned.has_value(), banned);
    EXPECT_EQ(report->ports[1].status.banned_sources,
              banned ? std::optional<std::uint64_t>(1) : std::nullopt);
  }
}

TEST_F(ControlAnswerTest, ABanListingAnswersStatusBannedForTenSecondsAndAnUnbanEndsIt) {
  nft::TableReport table;
  table.banned = {{.port = 2222, .source = "192.0.2.7", .expires = 30},
                  {.port = 2222, .source = "192.0.2.8", .expires = 5}};
  firewall_.set_report(table);
  const ControlRequest banned{.kind = ControlRequest::Kind::Status, .address = {}, .port = {},
                              .banned = true};
  const ControlRequest unban{.kind = ControlRequest::Kind::Unban, .address = "192.0.2.9",
                             .port = {}, .banned = false};
  // At each moment: whether the ban sets are listed, and the bans told.
  struct Step {
    std::uint64_t at;
    ControlRequest request;
    bool listed;
    std::vector<std::pair<std::string, std::uint64_t>> bans;
  };
  const std::vector<Step> steps = {
      {kNow, banned, true, {{"192.0.2.7", 30}, {"192.0.2.8", 5}}},
      // Aged since, and one ran out meanwhile.
      {kNow + 6, banned, false, {{"192.0.2.7", 24}}},
      {kNow + 9, banned, false, {{"192.0.2.7", 21}}},
      {kNow + 10, banned, true, {{"192.0.2.7", 30}, {"192.0.2.8", 5}}},
      // An unban (of anything) sends the next ask to the kernel.
      {kNow + 11, unban, false, {}},
      {kNow + 12, banned, true, {{"192.0.2.7", 30}, {"192.0.2.8", 5}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at - kNow);
    now_ = step.at;
    const std::size_t asked = firewall_.report_scopes().size();
    const ControlReply reply = ask(step.request, kRoot);
    ASSERT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    if (step.request.kind == ControlRequest::Kind::Unban) continue;
    ASSERT_EQ(firewall_.report_scopes().size(), asked + 1);
    EXPECT_EQ(firewall_.report_scopes().back().bans, step.listed);
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report && report->banned) << reply.body;
    std::vector<std::pair<std::string, std::uint64_t>> told;
    for (const nft::BannedSource& b : *report->banned) told.emplace_back(b.source, b.expires.value_or(0));
    EXPECT_EQ(told, step.bans);
    EXPECT_EQ(report->ports[1].status.banned_sources, step.bans.size());
  }
}

/// The service on a real socket in a directory of the test's own, on a
/// clock the test moves; peers of another user connect from a child.
class ControlServiceTest : public ControlAnswerTest {
 protected:
  void SetUp() override {
    ControlAnswerTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: connects as another user";
    auto listener = ControlListener::open((run_.path() / "run").string());
    ASSERT_TRUE(listener) << listener.error().display();
    path_ = listener->path();
    service_ = std::make_unique<ControlService>(
        std::move(*listener), [this] { return clock_ms_; }, [] { return kNow; },
        ConnectionLimits{.max_waiting = 8, .max_per_uid = 3});
  }

  /// A connection of root's (this process) that sent request.
  UniqueFd connect_root(std::string_view request) {
    auto connections = testing::connect_unix_as(path_, 0, 0, 1, request);
    EXPECT_TRUE(connections) << connections.error();
    return connections ? std::move(connections->front()) : UniqueFd();
  }

  /// What the daemon wrote on fd before closing it; "open" while it keeps
  /// the connection.
  static std::string reply_on(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return text.empty() ? std::string("closed") : text;
      return "open";
    }
  }

  TempDir run_{0755};
  std::string path_;
  std::uint64_t clock_ms_ = 1'000'000;
  std::unique_ptr<ControlService> service_;
};

TEST_F(ControlServiceTest, IdleConnectionsOfOneUserNeitherStayNorKeepRootOut) {
  auto idle = testing::connect_unix_as(path_, 65534, 65534, 10);
  ASSERT_TRUE(idle) << idle.error();
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n{\"daemon_running\": true")) << reply_on(root.get());
  // Three places are the user's; the rest were refused at once.
  std::size_t open = 0, refused = 0;
  for (const UniqueFd& fd : *idle) {
    const std::string reply = reply_on(fd.get());
    open += reply == "open";
    refused += reply == "refused\nuid 65534 has too many connections waiting for an answer\n";
  }
  EXPECT_EQ(open, 3u);
  EXPECT_EQ(refused, 7u);
  // Those that send nothing go after a short while.
  clock_ms_ += 1499;
  service_->serve(firewall_, state_);
  EXPECT_EQ(reply_on(idle->front().get()), "open");
  clock_ms_ += 1;
  service_->serve(firewall_, state_);
  for (const UniqueFd& fd : *idle) EXPECT_NE(reply_on(fd.get()), "open");
}

TEST_F(ControlServiceTest, RootIsAnsweredFirstAndEachServeAnswersAShare) {
  state_.config.status_group = "65534";
  state_.resolved.status_group = "65534";
  auto members = testing::connect_unix_as(path_, 65534, 65534, 3, "status\n");
  ASSERT_TRUE(members) << members.error();
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n")) << reply_on(root.get());
  std::vector<std::string> replies(members->size());
  const auto answered = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (!replies[i].starts_with("ok\n")) replies[i] = reply_on((*members)[i].get());
      count += replies[i].starts_with("ok\n");
    }
    return count;
  };
  EXPECT_EQ(answered() + 1, ControlService::kAnswersPerServe);
  // The rest, a share at each serve, as long as work is left.
  std::size_t serves = 0;
  while (service_->has_work() && serves < members->size()) {
    service_->serve(firewall_, state_);
    ++serves;
  }
  EXPECT_EQ(answered(), members->size());
  EXPECT_FALSE(service_->has_work());
  const std::size_t left = members->size() + 1 - ControlService::kAnswersPerServe;
  EXPECT_EQ(serves, (left + ControlService::kAnswersPerServe - 1) / ControlService::kAnswersPerServe);
}

TEST_F(ControlServiceTest, RefusalsAreLoggedOnceAMinutePerUid) {
  LogCapture log;
  std::vector<UniqueFd> all;
  for (int round = 0; round < 5; ++round) {
    auto flood = testing::connect_unix_as(path_, 65534, 65534, 3, "status\n");
    ASSERT_TRUE(flood) << flood.error();
    service_->serve(firewall_, state_);
    for (UniqueFd& fd : *flood) {
      EXPECT_EQ(reply_on(fd.get()),
                "refused\nuid 65534 is not root, and no status_group lets others ask\n");
      all.push_back(std::move(fd));
    }
    clock_ms_ += 1000;
  }
  auto refused_lines = [&] {
    std::vector<std::string> lines;
    for (const std::string& m : log.messages()) {
      if (m.starts_with("Refused")) lines.push_back(m);
    }
    return lines;
  };
  ASSERT_EQ(refused_lines().size(), 1u);
  EXPECT_TRUE(refused_lines()[0].starts_with("Refused a status request of uid 65534, pid "))
      << refused_lines()[0];
  clock_ms_ += kRefusalReportMs;
  service_->serve(firewall_, state_);
  ASSERT_EQ(refused_lines().size(), 2u);
  EXPECT_EQ(refused_lines()[1], "Refused 14 requests from uid 65534 in the last minute");
  // Root is never refused, and never counted.
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n"));
  EXPECT_EQ(refused_lines().size(), 2u);
}

}  // namespace
}  // namespace brimvale

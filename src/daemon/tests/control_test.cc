// The daemon's answers on its control socket (against a fake firewall).
#include "daemon/control.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "daemon/tick.h"
#include "daemon/used_values.h"
#include "status/report.h"
#include "support/config_builder.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/fake_journal.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::LogCapture;
using testing::YamlConfig;
using testing::YamlPort;

using testing::ControlAnswerTest;
using testing::control_config;
using testing::kNow;
using testing::kPsk;
using testing::kPskOne;

// The root peer used as the privileged asker throughout; its uid 0 and pid 10 are what the unban
// journal line reports as "asked by uid 0, pid 10".
const PeerCredentials kRoot{.pid = 10, .uid = 0, .gid = 0, .groups = {}};

// Root is answered whatever status_group holds. Any other uid is answered only when status_group
// is set and the peer's groups include it, and the refusal text says which of the two conditions
// failed. A name that no group has refuses everyone but root rather than failing the request.
TEST_F(ControlAnswerTest, StatusForRootAndTheGroupOnly) {
  struct Case {
    const char* what;
    std::optional<std::string> group;
    PeerCredentials peer;
    ControlReply::Verdict verdict;
    std::string body;
  };
  // The cases share one fixture state, so each pass sets status_group afresh before asking. The
  // last two numeric-group cases differ only in whether the peer's groups hold 4242.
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
    // Both the loaded configuration and its resolved form carry the group, so whichever of them
    // the control code reads, the case's value is the one in force.
    state_.config.status_group = c.group;
    state_.resolved.status_group = c.group;
    // The file on disk is what the daemon runs, but for status_group.
    const ControlReply reply = ask(ControlRequest{}, c.peer);
    EXPECT_EQ(reply.verdict, c.verdict) << reply.body;
    // A refusal carries only its text, so the JSON checks below are reached for Ok replies alone.
    if (c.verdict != ControlReply::Verdict::Ok) {
      EXPECT_EQ(reply.body, c.body);
      continue;
    }
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_TRUE(report->daemon);
    // The fixture's daemon state lives in this process, so the reported pid is the test's own.
    EXPECT_EQ(report->daemon->pid, getpid());
    EXPECT_EQ(report->daemon->loaded_at, 1765800000u);
    ASSERT_EQ(report->ports.size(), 2u);
    // The second port's two PSKs are reported as the ordinal labels "#1" and "#2", not as the
    // secrets themselves.
    EXPECT_EQ(report->ports[1].keys, (std::vector<std::string>{"#1", "#2"}));
    EXPECT_EQ(report->ports[1].settings.guess_ban, 60u);
    // The first port has counted since the fixture's load time, 1765800000, because no restart has
    // been noted.
    EXPECT_EQ(report->ports[0].counting_since, std::optional<std::uint64_t>(1765800000));
  }
}

// Each status compares config.yaml with the running configuration. An identical file leaves
// nothing pending. An added port 80, or an unparsable file, sets reload_pending with a reason
// whose prefix tells which.
TEST_F(ControlAnswerTest, ReloadPendingWhenTheFileOnDiskDiffersOrIsBroken) {
  struct Case {
    const char* what;
    std::string file;
    bool pending;
    std::string reason_starts;
  };
  const std::vector<Case> cases = {
      {"unchanged", control_config().text(), false, ""},
      {"a port more", control_config().port(80, YamlPort().psk(kPsk)).text(), true,
       "the file on disk differs from the running configuration"},
      {"broken", "ports: [", true, "the file on disk does not load: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Overwrites the fixture's file in place while the running state is untouched, so only the
    // outcome of the comparison changes.
    dir_.write("config.yaml", c.file);
    const ControlReply reply = ask(ControlRequest{}, kRoot);
    ASSERT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report && report->daemon);
    EXPECT_EQ(report->daemon->reload_pending, c.pending);
    // Only the prefix is checked, because for the broken file the load error's own text follows
    // the colon.
    EXPECT_TRUE(report->daemon->reload_reason.starts_with(c.reason_starts))
        << report->daemon->reload_reason;
    // The running configuration is what is reported.
    EXPECT_EQ(report->ports.size(), 2u);
  }
}

TEST_F(ControlAnswerTest, TheBytesTheConfigurationWasLoadedFromAreNotParsedAgain) {
  const std::string path = state_.config_path;
  // file_identity describes the file as it now is on disk. Recording it as loaded_file lets a
  // status skip reading the file while the two still compare equal.
  auto loaded = file_identity(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  state_.loaded_file = *loaded;
  // A parse would find the file differs from this running configuration:
  // a status that says nothing is pending did not parse the file.
  state_.config.ports.erase(22);
  // Asks for a status as root and returns its reload_pending. It also returns false when the reply
  // does not parse, and that case is flagged by the expectations inside.
  const auto pending = [&] {
    const ControlReply reply = ask(ControlRequest{}, kRoot);
    EXPECT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    auto report = parse_status_json(reply.body);
    EXPECT_TRUE(report && report->daemon);
    return report && report->daemon && report->daemon->reload_pending;
  };
  EXPECT_FALSE(pending());
  // A second ask checks that the skip holds on repeat, not only on the first status after loading.
  EXPECT_FALSE(pending());
  // Other bytes are parsed and compared, and so are the same bytes written
  // again: the file is no longer the one loaded.
  dir_.write("config.yaml", control_config().port(80, YamlPort().psk(kPsk)).text());
  EXPECT_TRUE(pending());
  dir_.write("config.yaml", control_config().text());
  // The rewritten file is parsed, and the running configuration, which lacks port 22, is found to
  // differ from it.
  EXPECT_TRUE(pending());
  auto now = file_identity(path);
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now == *loaded);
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
  // The cases run in order on one fake firewall whose report loses each lifted ban. "every port"
  // therefore lifts 1, not 2, because the "one port" case before it already took the 2222 ban. A
  // prefix or a hostname is Failed, while an address with no ban is Ok with a "not banned" text.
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
       "192.0.2.8 is not banned on any port\n"},
      {"not banned on one port", unban("192.0.2.8", 2222), kRoot, ControlReply::Verdict::Ok,
       "192.0.2.8 is not banned on port 2222\n"},
      {"a port not configured", unban("192.0.2.7", 2223), kRoot, ControlReply::Verdict::Failed,
       "port 2223 is not protected: give one of the configured ports, or no --port for all of "
       "them\n"},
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
  // From here every unban fails in the fake firewall, and the reply wraps the nftables error text
  // in a Failed verdict.
  firewall_.fail(FakeFirewall::Op::Unban, Error::nftables("No such file or directory"));
  const ControlReply failed = ask(unban("192.0.2.7", std::nullopt), kRoot);
  EXPECT_EQ(failed.verdict, ControlReply::Verdict::Failed);
  EXPECT_EQ(failed.body, "Unable to lift the ban: nftables error: No such file or directory\n");
}

// Under the journal an unban's line carries what was asked and how many
// bans it lifted; one on every port names no port.
TEST_F(ControlAnswerTest, UnbanLinesCarryTheirFieldsToTheJournal) {
  using Fields = std::map<std::string, std::string>;
  nft::TableReport table;
  table.banned = {{.port = 2222, .source = "192.0.2.7", .expires = 10}};
  firewall_.set_report(table);
  const auto unban = [](std::optional<std::uint16_t> port) {
    return ControlRequest{.kind = ControlRequest::Kind::Unban, .address = "192.0.2.7",
                          .port = port};
  };
  // A LogCapture and a RecordingJournal live only for one ask, so each call sees exactly the lines
  // that ask wrote.
  const auto entry_of = [&](const ControlRequest& request) {
    LogCapture log;
    testing::RecordingJournal journal;
    (void)ask(request, kRoot);
    EXPECT_EQ(journal.entries().size(), 1u);
    // An empty entry is returned when nothing was recorded, so the size expectation fails without
    // indexing an empty list.
    return journal.entries().empty() ? testing::JournalEntry{} : journal.entries()[0];
  };
  const testing::JournalEntry one = entry_of(unban(2222));
  // An unban on one port adds BRIMVALE_PORT, and the count of lifted bans travels as a decimal
  // string.
  EXPECT_EQ(testing::brimvale_fields(one),
            (Fields{{"BRIMVALE_EVENT", "unbanned"}, {"BRIMVALE_PORT", "2222"},
                    {"BRIMVALE_SOURCE", "192.0.2.7"}, {"BRIMVALE_LIFTED", "1"}}));
  EXPECT_EQ(testing::strip_timestamp(testing::fields_of(one).at("MESSAGE")),
            "INFO brimvale_nftables - Unban of 192.0.2.7 on port 2222 asked by uid 0, pid 10: 1 "
            "ban lifted");
  // The one ban was lifted by the first.
  EXPECT_EQ(testing::brimvale_fields(entry_of(unban(std::nullopt))),
            (Fields{{"BRIMVALE_EVENT", "unbanned"}, {"BRIMVALE_SOURCE", "192.0.2.7"},
                    {"BRIMVALE_LIFTED", "0"}}));
  // A failed unban is journaled as unban_failed, with no lifted count and no port.
  firewall_.fail(FakeFirewall::Op::Unban, Error::nftables("No such file or directory"));
  const testing::JournalEntry failed = entry_of(unban(std::nullopt));
  EXPECT_EQ(testing::brimvale_fields(failed),
            (Fields{{"BRIMVALE_EVENT", "unban_failed"}, {"BRIMVALE_SOURCE", "192.0.2.7"}}));
  // PRIORITY 3 is the syslog error level, so the failure is journaled as an error while the
  // successes above are INFO.
  EXPECT_EQ(testing::fields_of(failed).at("PRIORITY"), "3");
}

// note_counters_restart compares the ports with the configuration given as before. It moves
// counting_since to the new time only for ports that are new or whose settings changed.
TEST_F(ControlAnswerTest, CountersRestartForPortsWhoseRulesAreMadeAnew) {
  const ResolvedConfig before = state_.resolved;
  // Port 22 keeps its PSK, 2222 goes from two PSKs to one, and 80 is new.
  auto changed = load_config(YamlConfig()
                                 .port(22, YamlPort().psk(kPsk))
                                 .port(2222, YamlPort().psk(kPskOne))
                                 .port(80, YamlPort().psk(kPskOne))
                                 .write(dir_, "changed.yaml")
                                 .string());
  ASSERT_TRUE(changed) << changed.error().display();
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(*changed), 1765800100));
  state_.config = std::move(*changed);
  note_counters_restart(state_, &before, 1765800100);
  // Port 22 keeps the fixture's 1765800000, while 80 and 2222 count from 1765800100, the apply
  // time.
  const std::map<std::uint16_t, std::uint64_t> expected = {
      {22, 1765800000}, {80, 1765800100}, {2222, 1765800100}};
  EXPECT_EQ(testing::counting_since_of(state_), expected);
  // Without a previous configuration every port restarts at the given time.
  note_counters_restart(state_, nullptr, 1765800200);
  for (const auto& [port, since] : testing::counting_since_of(state_)) {
    EXPECT_EQ(since, 1765800200u) << port;
  }
}

// The status asks the firewall not to list the valid and used sets, whose counts come from the
// daemon's own keys and used values. It lists the ban sets only for a request with banned set.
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
    // report_scopes records what each report call asked the fake to list, and its last entry
    // belongs to this ask.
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
    // The per-port banned count is known only when the ban sets were listed, and is absent
    // otherwise.
    EXPECT_EQ(report->ports[1].status.banned_sources,
              banned ? std::optional<std::uint64_t>(1) : std::nullopt);
  }
}

// A listing of bans is kept for ten seconds. Asks within that time reuse it, lowering each expiry
// by the time passed and dropping bans that ran out. Any unban discards it.
TEST_F(ControlAnswerTest, ABanListingAnswersStatusBannedForTenSecondsAndAnUnbanEndsIt) {
  nft::TableReport table;
  // The second ban runs out 5 s after the listing, so it is gone from the remembered copy by kNow
  // + 6.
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
  // At kNow + 10 the ten seconds are up and the kernel is asked again, and the fake still reports
  // the original expiries of 30 and 5.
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
    // now_ is the fixture clock that ask passes to the control code, so each step sets the moment
    // of its request.
    now_ = step.at;
    const std::size_t asked = firewall_.report_scopes().size();
    const ControlReply reply = ask(step.request, kRoot);
    ASSERT_EQ(reply.verdict, ControlReply::Verdict::Ok) << reply.body;
    // An unban's reply is not a status, so only its effect on the next step is checked.
    if (step.request.kind == ControlRequest::Kind::Unban) continue;
    // Every status still calls the firewall once, for the port counters; only whether the bans are
    // in its scope changes.
    ASSERT_EQ(firewall_.report_scopes().size(), asked + 1);
    EXPECT_EQ(firewall_.report_scopes().back().bans, step.listed);
    auto report = parse_status_json(reply.body);
    ASSERT_TRUE(report && report->banned) << reply.body;
    std::vector<std::pair<std::string, std::uint64_t>> told;
    for (const nft::BannedSource& b : *report->banned) told.emplace_back(b.source, b.expires.value_or(0));
    EXPECT_EQ(told, step.bans);
    // The per-port banned count follows the bans told, whether they are cached or fresh.
    EXPECT_EQ(report->ports[1].status.banned_sources, step.bans.size());
  }
}

/// One share at each step: what a serve on a busy loop makes.
bool one_share() { return false; }

// StatusAnswer builds the status over several steps while the daemon goes on between them. The
// document it ends with must match one built at once from the final state.
TEST_F(ControlAnswerTest, AStatusInSharesShowsWhatATickARepairAndARecordBetweenThemLeft) {
  nft::TableReport table;
  table.table_exists = true;
  table.ports = {nft::PortStatus{.state = nft::PortState::Protected, .knocks_accepted = 3},
                 nft::PortStatus{.state = nft::PortState::Protected}};
  firewall_.set_report(table);
  // The fake needs five shares to finish its report, so the answer cannot end before the fifth
  // step.
  firewall_.set_report_shares(5);
  StatusMemory memory;
  StatusAnswer answer(false);
  int shares = 0;
  // Stays empty while the answer is unfinished; once set, it holds the JSON text or the error.
  std::optional<std::expected<std::string, Error>> document;
  const auto step = [&] {
    ++shares;
    document = answer.step(firewall_, state_, now_, memory, one_share);
  };
  step();
  ASSERT_FALSE(document);
  // A tick of the next period publishes its values.
  now_ += 30;
  EXPECT_TRUE(run_tick(firewall_, state_.ports, now_));
  step();
  ASSERT_FALSE(document);
  // A repair made the rules anew, and the kernel counted a knock since.
  firewall_.set_differs(true);
  ASSERT_TRUE(apply_config(firewall_, state_, state_.resolved, now_, Commit::IfDifferent));
  // The repair with differs set remakes the rules, so counting restarts at now_ on every port, as
  // checked for port 22 below.
  note_counters_restart(state_, nullptr, now_);
  table.ports[0].knocks_accepted = 4;
  firewall_.set_report(table);
  step();
  ASSERT_FALSE(document);
  // A knock record: a used value of port 22.
  remember_used(state_, 22, 1234, now_ + 60);
  while (!document && shares < 100) step();
  ASSERT_TRUE(document && *document) << (document ? document->error().debug() : "unfinished");
  EXPECT_GE(shares, 5);
  // The very bytes of the answer made at once, after all of it.
  auto at_once = daemon_status(firewall_, state_, false, now_, bans_, reload_);
  ASSERT_TRUE(at_once) << at_once.error().debug();
  // Byte equality shows that the tick, the repair, the new knock count and the used value are all
  // reflected, with none taken from an earlier share.
  EXPECT_EQ(**document, status_json(*at_once));
  auto report = parse_status_json(**document);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->ports.size(), 2u);
  EXPECT_EQ(report->ports[0].status.knocks_accepted, 4u);
  EXPECT_EQ(report->ports[0].status.used_values, 1u);
  EXPECT_EQ(report->ports[0].counting_since, std::optional<std::uint64_t>(now_));
}

// StatusJob notices a reload between its steps and starts over on the new ports, counting the
// restart.
TEST_F(ControlAnswerTest, AReloadBetweenSharesStartsTheStatusOverForTheNewPorts) {
  // Three shares per report, two of them taken before the reload, so the job is mid-report when
  // the ports change.
  firewall_.set_report_shares(3);
  StatusMemory memory;
  StatusJob job(false);
  ASSERT_FALSE(job.step(firewall_, state_, now_, memory, one_share));
  ASSERT_FALSE(job.step(firewall_, state_, now_, memory, one_share));
  // A reload to port 2222 alone, which stood second in the table compared.
  const auto path =
      YamlConfig().port(2222, YamlPort().psk(kPskOne).guess_ban(60)).write(dir_, "reloaded.yaml");
  auto loaded = load_config(path.string());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(*loaded), now_));
  // The loaded configuration replaces the running one, as a reload would, after apply_config has
  // set the new port states.
  state_.config = *loaded;
  std::optional<std::expected<StatusReport, Error>> report;
  for (int i = 0; i < 100 && !report; ++i) {
    report = job.step(firewall_, state_, now_, memory, one_share);
  }
  ASSERT_TRUE(report && *report) << (report ? report->error().debug() : "unfinished");
  // Exactly one restart: the job began again once and then finished on the new configuration.
  EXPECT_EQ(job.restarts(), 1);
  ASSERT_EQ((*report)->ports.size(), 1u);
  // The report holds only 2222, with nothing left over from the old ports' partial report.
  EXPECT_EQ((*report)->ports[0].settings.port, 2222);
}

// WantedTables remembers the wanted table per resolved configuration and hands back the same one
// while it is asked with that configuration.
TEST_F(ControlAnswerTest, TheWantedTableIsMadeOncePerConfiguration) {
  WantedTables tables;
  const auto first = tables.of(state_.resolved);
  // Equal handles show that the second ask reused the first table rather than building another.
  EXPECT_EQ(tables.of(state_.resolved), first);
  // A reload replaces the port records: the table is made anew.
  ResolvedConfig reloaded = resolve(state_.config);
  EXPECT_NE(tables.of(reloaded), first);
  // The table made anew still covers the fixture's two ports.
  EXPECT_EQ(tables.of(reloaded)->want.ports.size(), 2u);
}

/// The service on a real socket in a directory of the test's own, on a
/// clock the test moves; peers of another user connect from a child.
}  // namespace
}  // namespace brimvale

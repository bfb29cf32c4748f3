// What the firewall sends, against a recording runner: one listing and one
// transaction per change, nothing after a failure. What the commands mean
// is checked on the real kernel in firewall_kernel_test.cc; what they are,
// in planner_test.cc.
#include "firewall/firewall.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "firewall/layout.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace brimvale::nft {
namespace {

using testing::RecordingRunner;
using Commands = std::vector<std::string>;

// Scripted answers are matched by the start of a command, so this prefix catches only the listing
// of the whole ruleset. The listings of single sets and maps begin differently.
constexpr const char* kListing = "terse json: list ruleset";
// A listing that holds no table at all. The firewall then plans the table from nothing, and a
// repair or a held-values read finds nothing in it.
constexpr const char* kNoTable = R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})";

// The one-port protection that the tests copy and vary: port 22, one valid value 42 held for 40 s,
// room for one PSK's values, a guess limit of 10 and nothing used or exempt.
const Protection kOnePort{
    .ports = {PortProtection{
        .settings = PortSettings{.port = 22, .period = 30, .tolerance = 10, .reject = false,
                                 .guess_limit = 10, .guess_ban = 0, .guess_exempt = {},
                                 .psk_count = 1},
        .valid = {{42, 40}},
        .used = {}}},
    .retired = {},
    .global_exempt = {},
    .keep_closed = false};

/// A table of the daemon's with what else the test gives it, as the
/// structure listing shows it.
std::string table_listing(std::string_view items) {
  // The caller's items follow the table object inside the array, so each must begin with a comma.
  // The doubled braces are fmt's escapes for literal braces.
  return fmt::format(R"({{"nftables": [{{"table": {{"family": "inet", "name": "brimvale"}}}}{}]}})",
                     items);
}

// firewall_ is built from nft_, and members are initialised in declaration order, so nft_ must
// stay declared first. log_ collects the log messages that the warning test checks.
class FirewallTest : public ::testing::Test {
 protected:
  RecordingRunner nft_;
  NftFirewall firewall_{nft_};
  testing::LogCapture log_;
};

TEST_F(FirewallTest, AMissingTableIsPlannedFromNothingInOneCommand) {
  // With no table listed, the plan starts from nothing: the listing and one transaction make
  // exactly two commands. The published value appears as "value . port timeout" in the shared
  // valid set.
  nft_.script(kListing, std::string(kNoTable));
  ASSERT_TRUE(firewall_.apply(kOnePort));
  ASSERT_EQ(nft_.commands().size(), 2u);
  EXPECT_EQ(nft_.commands()[0], kListing);
  EXPECT_TRUE(nft_.commands()[1].starts_with("add table inet brimvale\n"));
  EXPECT_NE(nft_.commands()[1].find("add element inet brimvale valid_seq { 42 . 22 timeout 40s }"),
            std::string::npos);
}

// nft_.renewals() counts how often the library context was let go of and made anew. Here the
// expected count goes 0, 1, 2 across the three steps.
TEST_F(FirewallTest, TheLibrarysMemoryIsLetGoOfAfterLargeWorkOnly) {
  // One port's start-up text is small: a fresh context would fetch the
  // ruleset again for the next command, for nothing.
  nft_.script(kListing, std::string(kNoTable));
  ASSERT_TRUE(firewall_.apply(kOnePort));
  EXPECT_EQ(nft_.renewals(), 0);

  // Five hundred ports make a start-up text that the library holds many times
  // over while it runs.
  Protection want = kOnePort;
  want.ports.clear();
  // Ports 1000 to 1499 make 500 copies of the one port, enough text to cause a renewal during
  // apply.
  for (std::uint16_t port = 1000; port < 1500; ++port) {
    PortProtection protection = kOnePort.ports[0];
    protection.settings.port = port;
    want.ports.push_back(protection);
  }
  ASSERT_TRUE(firewall_.apply(want));
  EXPECT_EQ(nft_.renewals(), 1);

  // And so does a large listing, even when nothing is committed after it.
  nft_.script(kListing, table_listing(fmt::format(
                            R"(, {{"chain": {{"family": "inet", "table": "brimvale", "name": "x", "comment": "{}"}}}})",
                            std::string(300 << 10, 'x'))));
  // The chain comment is 300 << 10 = 307200 characters. counters() only reads that listing, and
  // the renewal count still rises to 2.
  ASSERT_TRUE(firewall_.counters(kOnePort));
  EXPECT_EQ(nft_.renewals(), 2);
}

TEST_F(FirewallTest, FailuresStopBeforeAnythingIsSent) {
  // commands holds the number of commands expected. The value 0 is a marker for the bad-JSON case,
  // where the answer itself comes from the second script and the count checked is 1.
  struct Case {
    const char* what;
    const char* prefix;
    Error error;
    std::size_t commands;
  };
  const std::vector<Case> cases = {
      {"listing fails", kListing, Error::nftables("Error: Operation not permitted"), 1},
      {"listing is not JSON", kListing, Error::nftables("unused"), 0},
      {"transaction fails", "add table", Error::nftables("Error: Could not process rule"), 2},
      {"listing of the map fails", "json: list map", Error::nftables("Error: Interrupted"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner nft;
    NftFirewall firewall(nft);
    // Only the map case needs an existing table with the ports map, so that the firewall goes on
    // to list the map's elements. The other cases start from a missing table.
    nft.script(kListing, c.prefix == std::string_view("json: list map")
                             ? table_listing(R"(, {"map": {"family": "inet", "table": "brimvale", "name": "ports", "type": "inet_service", "map": "verdict"}})")
                             : std::string(kNoTable));
    if (c.commands == 0) {
      // Scripted after the earlier listing answer, this later one wins. The firewall must fail on
      // parsing, after the listing alone, and the case's error is never used.
      nft.script(kListing, std::string("not json"));
    } else {
      nft.script(c.prefix, c.error);
    }
    auto applied = firewall.apply(kOnePort);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), Error::Kind::Nftables);
    // Listing failure stops at 1 command. A failed transaction or a failed map listing stops at 2,
    // so nothing follows the failing command.
    EXPECT_EQ(nft.commands().size(), c.commands == 0 ? 1 : c.commands);
  }
}

TEST_F(FirewallTest, ARefusedCommandsErrorDoesNotQuoteKnockValues) {
  nft_.script(kListing, std::string(kNoTable));
  // The kernel's error quotes the refused element. The firewall's message must keep the error line
  // and the caret line but show the braces' contents as "{ ... }".
  nft_.script("add table", Error::nftables(
                               "Error: Could not process rule: No such file or directory\n"
                               "add element inet brimvale valid_seq_22 { 42 timeout 40s }\n"
                               "                                       ^^\n"));
  auto applied = firewall_.apply(kOnePort);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().msg(),
            "Error: Could not process rule: No such file or directory\n"
            "add element inet brimvale valid_seq_22 { ... }\n"
            "                                       ^^\n");

  nft_.script("add element", Error::nftables(
                                 "Error: Could not process rule: No such file or directory\n"
                                 "add element inet brimvale valid_seq_22 { 7 timeout 5s }\n"));
  // The same must hold for publishing: the value 7 from the refused add element must not reach the
  // error message.
  const std::vector<Allowance> one = {{.seq = 7, .port = 22, .timeout = 5}};
  auto published = firewall_.publish(one);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().msg().find("{ 7 "), std::string::npos) << published.error().msg();
}

TEST_F(FirewallTest, WhatOthersPutIntoTheTableIsNamedAtWarnAndRemoved) {
  // The listing holds the daemon's input chain plus a rule that no plan of the daemon's contains
  // (tcp dport 80 accept). Apply must warn once with the rule's text and chain, and flush that
  // chain in its transaction.
  nft_.script(kListing, table_listing(R"(,
    {"chain": {"family": "inet", "table": "brimvale", "name": "input", "handle": 1, "type": "filter",
               "hook": "input", "prio": 20, "policy": "accept"}},
    {"rule": {"family": "inet", "table": "brimvale", "chain": "input", "handle": 4,
              "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
                       {"accept": null}]}})"));
  ASSERT_TRUE(firewall_.apply(kOnePort));
  EXPECT_EQ(log_.messages(log::Level::Warn),
            Commands{"Removing from table inet brimvale what the daemon did not put there: rule "
                     "\"tcp dport 80 accept\" in chain input"});
  EXPECT_NE(nft_.commands().back().find("flush chain inet brimvale input\n"), std::string::npos);
}

TEST_F(FirewallTest, ARepairReadsNoElementsButThoseItCompares) {
  // A table with the map, an exempt set, the guess sets and port 22's sets,
  // structure only: the elements read are the map's and the exempt set's.
  std::string items;
  for (const char* set : {"guess4", "banned4", "valid_seq_22", "invalidated_seq_22"}) {
    items += fmt::format(R"(, {{"set": {{"family": "inet", "table": "brimvale", "name": "{}", "type": "integer"}}}})", set);
  }
  items += R"(, {"set": {"family": "inet", "table": "brimvale", "name": "exempt4", "type": "ipv4_addr", "flags": ["interval"]}})";
  items += R"(, {"map": {"family": "inet", "table": "brimvale", "name": "ports", "type": "inet_service", "map": "verdict"}})";
  // Every other json listing (sets, maps) answers with no table. kListing is scripted later, so
  // the full listing gets the table instead.
  nft_.script("json: list", std::string(kNoTable));
  nft_.script(kListing, table_listing(items));
  ASSERT_TRUE(firewall_.repair(kOnePort));
  Commands listings;
  for (const std::string& command : nft_.commands()) {
    if (command.find("json: ") != std::string::npos) listings.push_back(command);
  }
  // Every set here is declared otherwise and replaced; the bans and the
  // used values move into the new sets, so those two are listed too, and
  // the guess set's sources are not. The sets of sequence numbers are read
  // first, together.
  EXPECT_EQ(listings, (Commands{kListing, "json: list set inet brimvale exempt4",
                                "json: list map inet brimvale ports",
                                "json: list set inet brimvale invalidated_seq_22",
                                "json: list set inet brimvale banned4"}));
}

TEST_F(FirewallTest, AReportListsSetsOneAtATimeAndNeverTheGuessLimitsOwn) {
  // Twenty ports: more sets than were once listed with the whole table.
  Protection want = kOnePort;
  want.ports.clear();
  std::string items;
  for (const char* set : {"guess4", "guess6", "banned4", "banned6"}) {
    items += fmt::format(R"(, {{"set": {{"family": "inet", "table": "brimvale", "name": "{}", "type": "integer"}}}})", set);
  }
  items += R"(, {"map": {"family": "inet", "table": "brimvale", "name": "ports", "type": "inet_service", "map": "verdict"}})";
  for (std::uint16_t port = 1000; port < 1020; ++port) {
    PortProtection protection = kOnePort.ports[0];
    protection.settings.port = port;
    want.ports.push_back(protection);
  }
  for (std::string_view set : {kValidSet, kInvalidatedSet}) {
    items += fmt::format(R"(, {{"set": {{"family": "inet", "table": "brimvale", "name": "{}", "type": ["integer", "inet_service"]}}}})", set);
  }
  nft_.script("json: list", std::string(kNoTable));
  nft_.script(kListing, table_listing(items));
  struct Case {
    const char* what;
    // The scope decides which element listings a report may send. It is matched here against
    // whether values and bans were listed and whether report->banned is filled.
    ReportScope scope;
    bool values_listed;
    bool bans_listed;
  };
  const std::vector<Case> cases = {
      {"the daemon's status", {.values = false, .bans = false}, false, false},
      {"the daemon's status --banned", {.values = false, .bans = true}, false, true},
      {"status without a daemon", {.values = true, .bans = false}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recording is cleared for each case, so the expected list holds only that report's commands.
    // The scripts stay in place across cases.
    nft_.clear_recording();
    auto report = firewall_.report(want, c.scope);
    ASSERT_TRUE(report) << report.error().display();
    // Every report reads the structure and the ports map. The value sets are listed only with
    // scope.values, the ban sets only with scope.bans, and guess4/guess6 never.
    Commands expected = {kListing, "json: list map inet brimvale ports"};
    if (c.values_listed) {
      // The values of every port are in two sets.
      expected.push_back("json: list set inet brimvale valid_seq");
      expected.push_back("json: list set inet brimvale invalidated_seq");
    }
    if (c.bans_listed) {
      expected.push_back("json: list set inet brimvale banned4");
      expected.push_back("json: list set inet brimvale banned6");
    }
    EXPECT_EQ(nft_.commands(), expected);
    EXPECT_EQ(report->banned.has_value(), c.bans_listed);
    ASSERT_EQ(report->ports.size(), want.ports.size());
  }
}

TEST_F(FirewallTest, PublishingSendsOneCommandAndNothingWhenThereIsNothing) {
  // An empty list and a value whose timeout is 0 both send nothing: a zero timeout is treated as
  // already expired and dropped before any command is built.
  ASSERT_TRUE(firewall_.publish({}));
  const std::vector<Allowance> expired = {{.seq = 1, .port = 22, .timeout = 0}};
  ASSERT_TRUE(firewall_.publish(expired));
  EXPECT_TRUE(nft_.commands().empty());
  const std::vector<Allowance> two = {{.seq = 1, .port = 22, .timeout = 5},
                                      {.seq = 2, .port = 443, .timeout = 6}};
  ASSERT_TRUE(firewall_.publish(two));
  // Every port's values in one command: the kernel finds the set once.
  EXPECT_EQ(nft_.commands(),
            Commands{"add element inet brimvale valid_seq { 1 . 22 timeout 5s, 2 . 443 timeout 6s }"});
}

TEST_F(FirewallTest, HeldValuesOfAMissingTableAreNone) {
  nft_.script("json: list set", std::string(kNoTable));
  // A set listing from a missing table yields an empty result rather than an error.
  auto held = firewall_.held_values({22});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
}

TEST_F(FirewallTest, HeldValuesReadTheInvalidatedSetAloneWithTheirTimeLeft) {
  // Two held elements: 7 . 22 with 31 s left, and 8 . 80. Only port 22 of the asked ports 22 and
  // 443 has one, so a single entry with remaining 31 is expected.
  nft_.script("json: list set inet brimvale invalidated_seq", table_listing(R"(,
    {"set": {"family": "inet", "name": "invalidated_seq", "table": "brimvale",
             "type": ["integer", "inet_service"], "handle": 4, "size": 800000,
             "flags": ["timeout", "dynamic"],
             "elem": [{"elem": {"val": {"concat": [7, 22]}, "timeout": 50, "expires": 31}},
                      {"elem": {"val": {"concat": [8, 80]}, "timeout": 50, "expires": 20}}]}})"));
  auto held = firewall_.held_values({22, 443});
  ASSERT_TRUE(held);
  // The value of port 80, which is not asked for, is left out.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].port, 22);
  EXPECT_EQ((*held)[0].value, 7u);
  EXPECT_EQ((*held)[0].remaining, 31u);
  // No listing of the structure: at thousands of ports it costs the library
  // a copy of every rule; and one set for every port.
  EXPECT_EQ(nft_.commands(), (Commands{"json: list set inet brimvale invalidated_seq"}));
}

// The guess limit's IPv4 sets as a listing shows them, with elements.
std::string guess_sets(std::string_view banned, std::string_view guess) {
  // Builds one set as the listing shows it. The elem key is left out entirely when no elements are
  // given, which is how an empty set appears.
  const auto set = [](std::string_view name, int handle, std::string_view elements) {
    return fmt::format(
        R"(, {{"set": {{"family": "inet", "name": "{}", "table": "brimvale", "type": ["inet_service", "ipv4_addr"], "handle": {}, "size": 65536, "flags": ["timeout"], "timeout": 60{}}}}})",
        name, handle, elements.empty() ? "" : fmt::format(R"(, "elem": [{}])", elements));
  };
  // guess4 and banned4 get handles 2 and 3, both keyed by port . IPv4 source.
  return set("guess4", 2, guess) + set("banned4", 3, banned);
}

std::string element(std::uint16_t port, std::string_view source) {
  // One element of a guess or ban set: port . source, with a 60 s timeout of which 50 s remain.
  return fmt::format(R"({{"elem": {{"val": {{"concat": [{}, "{}"]}}, "timeout": 60, "expires": 50}}}})",
                     port, source);
}

TEST_F(FirewallTest, UnbanDeletesTheSourcesElementsInOneTransaction) {
  const std::string banned =
      element(22, "192.0.2.7") + ", " + element(2222, "192.0.2.7") + ", " + element(22, "192.0.2.8");
  const std::string guess = element(22, "192.0.2.7") + ", " + element(443, "192.0.2.9");
  nft_.script(kListing, table_listing(guess_sets("", "")));
  nft_.script("json: list set inet brimvale banned4", table_listing(guess_sets(banned, "")));
  nft_.script("json: list set inet brimvale guess4", table_listing(guess_sets("", guess)));

  struct Case {
    const char* what;
    std::optional<std::uint16_t> port;
    std::size_t lifted;
    std::string transaction;
  };
  const std::vector<Case> cases = {
      {"every port", std::nullopt, 2,
       "delete element inet brimvale banned4 { 22 . 192.0.2.7, 2222 . 192.0.2.7 }\n"
       "delete element inet brimvale guess4 { 22 . 192.0.2.7 }"},
      {"one port", 2222, 1, "delete element inet brimvale banned4 { 2222 . 192.0.2.7 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nft_.clear_recording();
    auto lifted = firewall_.unban(*AddressPrefix::parse("192.0.2.7"), c.port);
    ASSERT_TRUE(lifted) << lifted.error().display();
    EXPECT_EQ(*lifted, c.lifted);
    EXPECT_EQ(nft_.commands(), (Commands{kListing, "json: list set inet brimvale banned4",
                                         "json: list set inet brimvale guess4", c.transaction}));
  }

  // Nothing of the source: nothing is sent.
  nft_.clear_recording();
  // A source with no element anywhere still costs the three listings, but no delete is sent.
  auto none = firewall_.unban(*AddressPrefix::parse("198.51.100.1"), std::nullopt);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(nft_.commands().size(), 3u);
}

TEST_F(FirewallTest, UnbanLooksAgainOnceWhenAnElementWentMeanwhile) {
  nft_.script(kListing, table_listing(guess_sets("", "")));
  nft_.script("json: list set inet brimvale banned4",
              table_listing(guess_sets(element(22, "192.0.2.7"), "")));
  nft_.script("json: list set inet brimvale guess4", table_listing(guess_sets("", "")));
  // Every delete fails as if an element had expired in between. The firewall lists once more and
  // tries once more, then passes the error on unchanged.
  nft_.script("delete element", Error::nftables("Could not process rule: No such file or directory"));
  auto lifted = firewall_.unban(*AddressPrefix::parse("192.0.2.7"), std::nullopt);
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().display(),
            "nftables error: Could not process rule: No such file or directory");
  // Two looks, two attempts.
  EXPECT_EQ(std::count_if(nft_.commands().begin(), nft_.commands().end(),
                          [](const std::string& c) { return c.starts_with("delete element"); }),
            2);

  nft_.clear_recording();
  // The latest script answers first: one failure, then success.
  nft_.script("delete element", std::string(), -1);
  nft_.script("delete element", Error::nftables("No such file or directory"), 1);
  auto second = firewall_.unban(*AddressPrefix::parse("192.0.2.7"), std::nullopt);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 1u);
}

}  // namespace
}  // namespace brimvale::nft

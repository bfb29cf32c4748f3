// What the firewall sends, against a recording runner: one listing and one
// transaction per change, nothing after a failure. What the commands mean
// is checked on the real kernel in firewall_kernel_test.cc; what they are,
// in planner_test.cc.
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace brimvale::nft {
namespace {

using testing::RecordingRunner;
using Commands = std::vector<std::string>;

constexpr const char* kListing = "json: list table inet brimvale";

const Protection kOnePort{
    {PortProtection{.port = 22, .set_timeout = 50, .set_size = 8, .action = Action::Drop,
                    .guess = {}, .valid = {{42, 40}}, .used = {}}},
    {}};

class FirewallTest : public ::testing::Test {
 protected:
  RecordingRunner nft_;
  NftFirewall firewall_{nft_};
  testing::LogCapture log_;
};

TEST_F(FirewallTest, AMissingTableIsPlannedFromNothingInOneCommand) {
  nft_.script(kListing, Error::nftables("Error: No such file or directory\nlist table inet brimvale\n"));
  ASSERT_TRUE(firewall_.apply(kOnePort));
  ASSERT_EQ(nft_.commands().size(), 2u);
  EXPECT_EQ(nft_.commands()[0], kListing);
  EXPECT_TRUE(nft_.commands()[1].starts_with("add table inet brimvale\n"));
  EXPECT_NE(nft_.commands()[1].find("add element inet brimvale valid_seq_22 { 42 timeout 40s }"),
            std::string::npos);
}

TEST_F(FirewallTest, FailuresStopBeforeAnythingIsSent) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner nft;
    NftFirewall firewall(nft);
    nft.script(kListing, Error::nftables("Error: No such file or directory"));
    if (c.commands == 0) {
      nft.script(kListing, std::string("not json"));
    } else {
      nft.script(c.prefix, c.error);
    }
    auto applied = firewall.apply(kOnePort);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), Error::Kind::Nftables);
    EXPECT_EQ(nft.commands().size(), c.commands == 0 ? 1 : c.commands);
  }
}

TEST_F(FirewallTest, ARefusedCommandsErrorDoesNotQuoteKnockValues) {
  nft_.script(kListing, Error::nftables("Error: No such file or directory"));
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
  const std::vector<Allowance> one = {{.seq = 7, .port = 22, .timeout = 5}};
  auto published = firewall_.publish(one);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().msg().find("{ 7 "), std::string::npos) << published.error().msg();
}

TEST_F(FirewallTest, ForeignRulesInTheBaseChainAreNamedAtWarn) {
  nft_.script(kListing, std::string(R"({"nftables": [
    {"chain": {"family": "inet", "table": "brimvale", "name": "input", "handle": 1, "hook": "input"}},
    {"rule": {"family": "inet", "table": "brimvale", "chain": "input", "handle": 4,
              "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 80}},
                       {"accept": null}]}}]})"));
  ASSERT_TRUE(firewall_.apply(kOnePort));
  EXPECT_EQ(log_.messages(log::Level::Warn),
            Commands{R"(Rule in input chain contained unexpected value: [{"match":{"left":{"payload":{"field":"dport","protocol":"tcp"}},"op":"==","right":80}},{"accept":null}])"});
}

TEST_F(FirewallTest, PublishingSendsOneCommandAndNothingWhenThereIsNothing) {
  ASSERT_TRUE(firewall_.publish({}));
  const std::vector<Allowance> expired = {{.seq = 1, .port = 22, .timeout = 0}};
  ASSERT_TRUE(firewall_.publish(expired));
  EXPECT_TRUE(nft_.commands().empty());
  const std::vector<Allowance> two = {{.seq = 1, .port = 22, .timeout = 5},
                                      {.seq = 2, .port = 443, .timeout = 6}};
  ASSERT_TRUE(firewall_.publish(two));
  EXPECT_EQ(nft_.commands(), Commands{"add element inet brimvale valid_seq_22 { 1 timeout 5s }\n"
                                      "add element inet brimvale valid_seq_443 { 2 timeout 6s }"});
}

TEST_F(FirewallTest, HeldValuesOfAMissingTableAreNone) {
  nft_.script(kListing, Error::nftables("Error: No such file or directory"));
  auto held = firewall_.held_values({22});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
}

}  // namespace
}  // namespace brimvale::nft

// The command sequences of the firewall operations, checked against a
// recording runner. What the commands mean is checked on the real kernel in
// firewall_kernel_test.cc.
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>

#include <string>
#include <vector>

#include "firewall/commands.h"
#include "support/recording_runner.h"

namespace brimvale::nft {
namespace {

using testing::RecordingFactory;
using Commands = std::vector<std::string>;

std::string set_listing(std::string_view name, std::uint64_t size, std::uint64_t timeout) {
  return "table inet brimvale {\n\tset " + std::string(name) +
         " {\n\t\ttypeof tcp sequence\n\t\tsize " + std::to_string(size) + "\n\t\ttimeout " +
         std::to_string(timeout) + "s\n\t\tgc-interval " + std::to_string(2 * timeout) +
         "s\n\t\telements = { 42 timeout 40s expires 39s }\n\t}\n}\n";
}

std::string chain_listing(const std::vector<std::string>& rules) {
  std::string text =
      "table inet brimvale {\n\tchain input { # handle 1\n"
      "\t\ttype filter hook input priority 20; policy accept;\n";
  for (const std::string& rule : rules) text += "\t\t" + rule + "\n";
  return text + "\t}\n}\n";
}

const std::string kBaseChain =
    "add chain inet brimvale input { type filter hook input priority filter + 20; policy "
    "accept; }";

std::string creation(std::string_view name, bool replace, std::uint64_t timeout = 50) {
  return create_set_command(name, 16, timeout, 2 * timeout, replace);
}

// The ruleset as a previous set-up of port 22 (size 16, timeout 50) left it.
void script_port_22_present(RecordingFactory& nft) {
  nft.script("list set inet brimvale valid_seq_22", set_listing("valid_seq_22", 16, 50));
  nft.script("list set inet brimvale invalidated_seq_22",
             set_listing("invalidated_seq_22", 16, 50));
  nft.script("list chain inet brimvale input",
             chain_listing({"tcp dport 22 jump port_22 # handle 4"}));
}

struct SequenceCase {
  const char* what;
  std::function<void(RecordingFactory&)> ruleset;
  std::uint64_t timeout;
  bool reject;
  Commands commands;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.what; }

class SetupPortTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SetupPortTest, RunsItsStepsInOrderOnOneRunner) {
  const SequenceCase& c = GetParam();
  RecordingFactory nft;
  c.ruleset(nft);
  Firewall firewall(nft);
  auto done = firewall.setup_port(22, c.timeout, c.reject, 16);
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(nft.commands(), c.commands);
  EXPECT_EQ(nft.runners_created(), 1u);
  EXPECT_EQ(nft.runners_alive(), 0u);
  // Sets are listed before handle output is on; the base chain after.
  for (const auto& r : nft.recorded()) {
    SCOPED_TRACE(r.text);
    if (r.text.starts_with("list set")) {
      EXPECT_TRUE(r.numeric_time_output);
      EXPECT_FALSE(r.handle_output);
    }
    if (r.text.starts_with("list chain")) {
      EXPECT_TRUE(r.handle_output);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SetupPortTest,
    ::testing::Values(
        SequenceCase{"first set-up on an empty ruleset",
                     [](RecordingFactory& nft) {
                       nft.script("list set", Error::nftables("Error: No such file or directory"));
                       nft.script("list chain", chain_listing({}));
                     },
                     50, false,
                     Commands{"add table inet brimvale", "add chain inet brimvale port_22",
                              "list set inet brimvale valid_seq_22", creation("valid_seq_22", false),
                              "list set inet brimvale invalidated_seq_22",
                              creation("invalidated_seq_22", false),
                              "flush set inet brimvale valid_seq_22",
                              "flush set inet brimvale invalidated_seq_22", rule_batch(22, false),
                              kBaseChain, "list chain inet brimvale input",
                              "add rule inet brimvale input tcp dport 22 jump port_22"}},
        // The invalidated set keeps the values already used in this period.
        SequenceCase{"repeated with unchanged arguments", script_port_22_present, 50, false,
                     Commands{"add table inet brimvale", "add chain inet brimvale port_22",
                              "list set inet brimvale valid_seq_22",
                              "list set inet brimvale invalidated_seq_22",
                              "flush set inet brimvale valid_seq_22", rule_batch(22, false),
                              kBaseChain, "list chain inet brimvale input"}},
        SequenceCase{"changed timeout, reject", script_port_22_present, 70, true,
                     Commands{"add table inet brimvale", "add chain inet brimvale port_22",
                              "list set inet brimvale valid_seq_22",
                              "list set inet brimvale invalidated_seq_22", closing_batch(22, true),
                              "list set inet brimvale valid_seq_22",
                              creation("valid_seq_22", true, 70),
                              "list set inet brimvale invalidated_seq_22",
                              creation("invalidated_seq_22", true, 70),
                              "flush set inet brimvale valid_seq_22",
                              "flush set inet brimvale invalidated_seq_22", rule_batch(22, true),
                              kBaseChain, "list chain inet brimvale input"}},
        SequenceCase{"only the valid set differs",
                     [](RecordingFactory& nft) {
                       script_port_22_present(nft);
                       nft.script("list set inet brimvale valid_seq_22",
                                  set_listing("valid_seq_22", 8, 50));
                     },
                     50, false,
                     Commands{"add table inet brimvale", "add chain inet brimvale port_22",
                              "list set inet brimvale valid_seq_22",
                              "list set inet brimvale invalidated_seq_22", closing_batch(22, false),
                              "list set inet brimvale valid_seq_22",
                              creation("valid_seq_22", true),
                              "flush set inet brimvale valid_seq_22", rule_batch(22, false),
                              kBaseChain, "list chain inet brimvale input"}},
        SequenceCase{"only the invalidated set missing, jump of another port",
                     [](RecordingFactory& nft) {
                       script_port_22_present(nft);
                       nft.script("list set inet brimvale invalidated_seq_22",
                                  Error::nftables("Error: No such file or directory"));
                       nft.script("list chain", chain_listing({"tcp dport 23 jump port_22 # handle 4"}));
                     },
                     50, false,
                     Commands{"add table inet brimvale", "add chain inet brimvale port_22",
                              "list set inet brimvale valid_seq_22",
                              "list set inet brimvale invalidated_seq_22",
                              creation("invalidated_seq_22", false),
                              "flush set inet brimvale valid_seq_22",
                              "flush set inet brimvale invalidated_seq_22", rule_batch(22, false),
                              kBaseChain, "list chain inet brimvale input",
                              "add rule inet brimvale input tcp dport 22 jump port_22"}}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        else if (!name.empty() && name.back() != '_') name += '_';
      }
      return name;
    });

// Fails each command of a set-up in turn: the operation returns that error,
// runs nothing after it and still frees its runner.
TEST(FirewallFailureTest, SetupPortStopsAtTheFirstFailure) {
  Commands full;
  {
    RecordingFactory nft;
    script_port_22_present(nft);
    Firewall firewall(nft);
    ASSERT_TRUE(firewall.setup_port(22, 70, false, 16).has_value());
    full = nft.commands();
  }
  ASSERT_EQ(full.size(), 14u);
  for (std::size_t k = 0; k < full.size(); ++k) {
    SCOPED_TRACE(full[k]);
    RecordingFactory nft;
    script_port_22_present(nft);
    // A failed set listing counts as a missing set unless it is not an
    // Nftables error.
    const Error error = full[k].starts_with("list set")
                            ? Error::utf8_error({0, 1}, full[k])
                            : Error::nftables("Error: step " + std::to_string(k));
    nft.fail_command(k, error);
    Firewall firewall(nft);
    auto done = firewall.setup_port(22, 70, false, 16);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().debug(), error.debug());
    EXPECT_EQ(nft.commands(), Commands(full.begin(), full.begin() + k + 1));
    EXPECT_EQ(nft.runners_alive(), 0u);
  }
}

TEST(FirewallFailureTest, RemovePortStopsAtTheFirstFailure) {
  for (bool leave : {false, true}) {
    Commands full;
    {
      RecordingFactory nft;
      script_port_22_present(nft);
      Firewall firewall(nft);
      ASSERT_TRUE(firewall.remove_port(22, leave, false).has_value());
      full = nft.commands();
    }
    for (std::size_t k = 0; k < full.size(); ++k) {
      SCOPED_TRACE(full[k]);
      RecordingFactory nft;
      script_port_22_present(nft);
      nft.fail_command(k, Error::nftables("Error: No such file or directory"));
      Firewall firewall(nft);
      auto done = firewall.remove_port(22, leave, false);
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().msg(), "Error: No such file or directory");
      EXPECT_EQ(nft.commands(), Commands(full.begin(), full.begin() + k + 1));
    }
  }
}

TEST(RemovePortTest, Sequences) {
  struct Case {
    const char* what;
    bool leave_policy;
    bool reject;
    Commands commands;
  };
  const std::vector<Case> cases = {
      {"remove everything, two jump rules", false, true,
       {"list chain inet brimvale input", "delete rule inet brimvale input handle 8",
        "delete rule inet brimvale input handle 11", "delete chain inet brimvale port_22",
        "delete set inet brimvale valid_seq_22", "delete set inet brimvale invalidated_seq_22"}},
      {"leave closed, drop", true, false,
       {closing_batch(22, false), "delete set inet brimvale valid_seq_22",
        "delete set inet brimvale invalidated_seq_22"}},
      {"leave closed, reject", true, true,
       {closing_batch(22, true), "delete set inet brimvale valid_seq_22",
        "delete set inet brimvale invalidated_seq_22"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFactory nft;
    nft.script("list chain", chain_listing({"tcp dport 22 jump port_22 # handle 8",
                                            "tcp dport 80 accept # handle 9",
                                            "tcp dport 8080 jump port_8080 # handle 10",
                                            "tcp dport 22 jump port_22 # handle 11"}));
    Firewall firewall(nft);
    auto done = firewall.remove_port(22, c.leave_policy, c.reject);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    EXPECT_EQ(nft.commands(), c.commands);
    EXPECT_EQ(nft.runners_created(), 1u);
    EXPECT_EQ(nft.runners_alive(), 0u);
  }
}

TEST(RemovePortTest, MissingChainStopsBeforeTheSets) {
  RecordingFactory nft;
  nft.script("list chain", chain_listing({}));
  nft.script("delete chain", Error::nftables("Error: No such file or directory\n"));
  Firewall firewall(nft);
  auto done = firewall.remove_port(22, false, false);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(nft.commands(),
            (Commands{"list chain inet brimvale input", "delete chain inet brimvale port_22"}));
}

TEST(SingleCommandOperationsTest, Sequences) {
  struct Case {
    const char* what;
    std::function<std::expected<void, Error>(Firewall&)> operation;
    Commands commands;
  };
  const std::vector<Allowance> allowances = {{.seq = 42, .port = 22, .timeout = 50},
                                             {.seq = 9, .port = 443, .timeout = 0},
                                             {.seq = 4294967295u, .port = 443, .timeout = 20},
                                             {.seq = 7, .port = 22, .timeout = 50}};
  const std::vector<Allowance> expired = {{.seq = 42, .port = 22, .timeout = 0}};
  const std::vector<Case> cases = {
      {"delete table", [](Firewall& f) { return f.delete_table(); },
       {"delete table inet brimvale"}},
      {"allow, timeout 0", [](Firewall& f) { return f.allow_sequence(42, 22, 0); }, {}},
      {"allow, timeout 50", [](Firewall& f) { return f.allow_sequence(42, 22, 50); },
       {"add element inet brimvale valid_seq_22 { 42 timeout 50s }"}},
      {"allow several", [&](Firewall& f) { return f.allow_sequences(allowances); },
       {"add element inet brimvale valid_seq_22 { 42 timeout 50s }\n"
        "add element inet brimvale valid_seq_443 { 4294967295 timeout 20s }\n"
        "add element inet brimvale valid_seq_22 { 7 timeout 50s }"}},
      {"allow several, all expired", [&](Firewall& f) { return f.allow_sequences(expired); },
       {}},
      {"allow several, none", [](Firewall& f) { return f.allow_sequences({}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFactory nft;
    Firewall firewall(nft);
    auto done = c.operation(firewall);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
    EXPECT_EQ(nft.commands(), c.commands);
    // Nothing to run means no runner at all.
    EXPECT_EQ(nft.runners_created(), c.commands.empty() ? 0u : 1u);
    EXPECT_EQ(nft.runners_alive(), 0u);
  }
}

TEST(SingleCommandOperationsTest, FailuresAreReturnedUnchanged) {
  RecordingFactory nft;
  nft.script("", Error::nftables("Error: Could not process rule: No such file or directory"));
  Firewall firewall(nft);
  const std::vector<Allowance> allowances = {{.seq = 1, .port = 22, .timeout = 5},
                                             {.seq = 2, .port = 23, .timeout = 5}};
  for (auto done : {firewall.delete_table(), firewall.allow_sequence(1, 22, 5),
                    firewall.allow_sequences(allowances)}) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(),
              "nftables error: Error: Could not process rule: No such file or directory");
  }
  EXPECT_EQ(nft.runners_created(), 3u);
}

TEST(SingleCommandOperationsTest, RunnerThatCannotBeCreatedFailsEveryOperation) {
  RecordingFactory nft;
  nft.fail_creation(Error::nftables("Unable to create an nftables context"));
  Firewall firewall(nft);
  const std::vector<Allowance> allowances = {{.seq = 1, .port = 22, .timeout = 5}};
  for (auto done : {firewall.setup_port(22, 50, false, 16), firewall.remove_port(22, true, false),
                    firewall.remove_port(22, false, false), firewall.delete_table(),
                    firewall.allow_sequence(1, 22, 5), firewall.allow_sequences(allowances)}) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().msg(), "Unable to create an nftables context");
  }
  EXPECT_TRUE(nft.commands().empty());
}

}  // namespace
}  // namespace brimvale::nft

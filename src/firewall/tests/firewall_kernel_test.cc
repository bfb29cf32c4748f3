// The firewall operations against the real kernel.
//
// Every test moves the test process into a network namespace of its own
// (unshare(CLONE_NEWNET)), checks that it is a fresh one, and goes back to
// the namespace it started in afterwards, which destroys the private one
// with its ruleset. Nothing here ever touches the host's ruleset.
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +------------------------------------+
//   | test binary | --------> | lo up, table inet brimvale, raw    |
//   +-------------+  <------  | SYNs to 127.0.0.1 and ::1 only     |
//                    setns    +------------------------------------+
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/nft_context.h"
#include "firewall/reconcile.h"
#include "support/log_capture.h"
#include "support/netns_test.h"
#include "support/nft.h"

namespace brimvale::nft {
namespace {

using testing::LogCapture;
using testing::nft_debug;
using namespace std::string_literals;

class KernelTest : public brimvale::testing::PrivateNetnsTest {
 protected:
  /// Runs one command on a fresh context and returns its output; records a
  /// failure (and returns "") when the command fails.
  static std::string list(std::string_view cmd, bool handles = false, bool numeric_time = true) {
    auto output = brimvale::testing::nft(cmd, {.handles = handles, .numeric_time = numeric_time});
    EXPECT_TRUE(output.has_value()) << cmd << ": " << output.error();
    return output.value_or("");
  }

  /// The element values of a set, in listing order.
  static std::vector<std::string> elements(std::string_view set) {
    return brimvale::testing::set_elements(list("list set inet brimvale "s + std::string(set)));
  }

  /// The "# handle N" of a set, which changes when the set is replaced.
  static std::string set_handle(std::string_view set) {
    const std::string listing = list("list set inet brimvale "s + std::string(set), true);
    const std::size_t at = listing.find("# handle ");
    if (at == std::string::npos) return "";
    return listing.substr(at, listing.find('\n', at) - at);
  }

  /// Sends one bare SYN with the given sequence number to a loopback port,
  /// the way a knocking client's first packet arrives.
  static void send_syn(int family, std::uint16_t port, std::uint32_t seq) {
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct tcphdr tcp {};
    tcp.source = htons(40000);
    tcp.dest = htons(port);
    tcp.seq = htonl(seq);
    tcp.doff = 5;
    tcp.syn = 1;
    tcp.window = htons(65535);
    ssize_t sent = -1;
    if (family == AF_INET) {
      // Checksum over the pseudo header 127.0.0.1 -> 127.0.0.1.
      std::uint32_t sum = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + IPPROTO_TCP + sizeof tcp;
      const auto* words = reinterpret_cast<const std::uint16_t*>(&tcp);
      for (std::size_t i = 0; i < sizeof tcp / 2; ++i) sum += ntohs(words[i]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      tcp.check = htons(static_cast<std::uint16_t>(~sum));
      struct sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sent = sendto(fd, &tcp, sizeof tcp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      const int offset = offsetof(struct tcphdr, check);
      ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset), 0);
      struct sockaddr_in6 to {};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      sent = sendto(fd, &tcp, sizeof tcp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    EXPECT_EQ(sent, static_cast<ssize_t>(sizeof tcp)) << std::strerror(errno);
    close(fd);
  }

  Firewall firewall_{libnftables_factory()};
};

// What two set-ups leave (numeric time): port 22 with drop, port 8080 with
// reject. The inet table serves IPv4 and IPv6 alike.
constexpr std::string_view kSets22 =
    "\tset valid_seq_22 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "\n"
    "\tset invalidated_seq_22 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "\n";
constexpr std::string_view kSets8080 =
    "\tset valid_seq_8080 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 24\n"
    "\t\ttimeout 70s\n"
    "\t\tgc-interval 140s\n"
    "\t}\n"
    "\n"
    "\tset invalidated_seq_8080 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 24\n"
    "\t\ttimeout 70s\n"
    "\t\tgc-interval 140s\n"
    "\t}\n"
    "\n";
constexpr std::string_view kChain22 =
    "\tchain port_22 {\n"
    "\t\tct state established accept\n"
    "\t\ttcp sequence @invalidated_seq_22 drop\n"
    "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept\n"
    "\t\tdrop\n"
    "\t}\n"
    "\n";
constexpr std::string_view kChain8080 =
    "\tchain port_8080 {\n"
    "\t\tct state established accept\n"
    "\t\ttcp sequence @invalidated_seq_8080 reject\n"
    "\t\ttcp sequence @valid_seq_8080 add @invalidated_seq_8080 { tcp sequence } accept\n"
    "\t\treject\n"
    "\t}\n";
constexpr std::string_view kBaseChainHead =
    "\tchain input {\n"
    "\t\ttype filter hook input priority 20; policy accept;\n";

std::string ruleset(std::initializer_list<std::string_view> parts) {
  std::string text = "table inet brimvale {\n";
  for (std::string_view part : parts) text += part;
  return text + "}\n";
}

const std::string kTwoPorts =
    ruleset({kSets22, kSets8080, kChain22, kBaseChainHead,
             "\t\ttcp dport 22 jump port_22\n\t\ttcp dport 8080 jump port_8080\n\t}\n\n",
             kChain8080});

class SetupTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(firewall_.setup_port(22, 50, false, 16).has_value());
    ASSERT_TRUE(firewall_.setup_port(8080, 70, true, 24).has_value());
  }
};

TEST_F(SetupTest, BuildsTheLayout) {
  EXPECT_EQ(list("list ruleset"), kTwoPorts);
}

TEST_F(SetupTest, RepeatedSetupAddsNoJumpAndKeepsTheSets) {
  const std::string valid_handle = set_handle("valid_seq_22");
  const std::string invalidated_handle = set_handle("invalidated_seq_22");
  ASSERT_NE(valid_handle, "");
  list("add element inet brimvale valid_seq_22 { 5 timeout 50s }");
  list("add element inet brimvale invalidated_seq_22 { 6 }");

  ASSERT_TRUE(firewall_.setup_port(22, 50, false, 16).has_value());

  EXPECT_EQ(set_handle("valid_seq_22"), valid_handle);
  EXPECT_EQ(set_handle("invalidated_seq_22"), invalidated_handle);
  // The published values go (the main loop publishes again), the used one
  // stays used.
  EXPECT_EQ(elements("valid_seq_22"), std::vector<std::string>{});
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"6"});
  list("flush set inet brimvale invalidated_seq_22");
  EXPECT_EQ(list("list ruleset"), kTwoPorts);
}

TEST_F(SetupTest, ChangedTimeoutRecreatesBothSets) {
  const std::string valid_handle = set_handle("valid_seq_22");
  const std::string invalidated_handle = set_handle("invalidated_seq_22");
  list("add element inet brimvale invalidated_seq_22 { 6 }");

  ASSERT_TRUE(firewall_.setup_port(22, 60, false, 16).has_value());

  EXPECT_NE(set_handle("valid_seq_22"), valid_handle);
  EXPECT_NE(set_handle("invalidated_seq_22"), invalidated_handle);
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{});
  std::string sets(kSets22);
  for (auto [from, to] : {std::pair{"timeout 50s", "timeout 60s"},
                          std::pair{"gc-interval 100s", "gc-interval 120s"}}) {
    for (std::size_t at = sets.find(from); at != std::string::npos; at = sets.find(from))
      sets.replace(at, std::strlen(from), to);
  }
  // Recreated sets are listed after the others; the rules are rebuilt.
  EXPECT_EQ(list("list ruleset"),
            ruleset({kSets8080, sets, kChain22, kBaseChainHead,
                     "\t\ttcp dport 22 jump port_22\n\t\ttcp dport 8080 jump port_8080\n\t}\n\n",
                     kChain8080}));
}

TEST_F(SetupTest, RemovePortWithoutLeavePolicyRemovesEveryJumpAndObject) {
  list("add rule inet brimvale input tcp dport 22 jump port_22");
  ASSERT_TRUE(firewall_.remove_port(22, false, false).has_value());
  EXPECT_EQ(list("list ruleset"),
            ruleset({kSets8080, kBaseChainHead, "\t\ttcp dport 8080 jump port_8080\n\t}\n\n",
                     kChain8080}));
}

TEST_F(SetupTest, RemovePortWithLeavePolicyLeavesThePortClosed) {
  ASSERT_TRUE(firewall_.remove_port(22, true, true).has_value());
  EXPECT_EQ(list("list ruleset"),
            ruleset({kSets8080, "\tchain port_22 {\n\t\treject\n\t}\n\n", kBaseChainHead,
                     "\t\ttcp dport 22 jump port_22\n\t\ttcp dport 8080 jump port_8080\n\t}\n\n",
                     kChain8080}));
  // A later set-up brings the port back from the closed state.
  ASSERT_TRUE(firewall_.setup_port(22, 50, false, 16).has_value());
  EXPECT_EQ(list("list ruleset"),
            ruleset({kSets8080, kSets22, kChain22, kBaseChainHead,
                     "\t\ttcp dport 22 jump port_22\n\t\ttcp dport 8080 jump port_8080\n\t}\n\n",
                     kChain8080}));
}

TEST_F(SetupTest, RemovePortOfAnAbsentPortFailsAtTheChain) {
  auto removed = firewall_.remove_port(23, false, false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind(), Error::Kind::Nftables);
  EXPECT_NE(removed.error().msg().find("delete chain inet brimvale port_23"), std::string::npos)
      << removed.error().msg();
  EXPECT_EQ(list("list ruleset"), kTwoPorts);
}

TEST_F(SetupTest, DeleteTableRemovesEverything) {
  ASSERT_TRUE(firewall_.delete_table().has_value());
  EXPECT_EQ(list("list ruleset"), "");
  // With the table gone there is nothing left to delete.
  auto again = firewall_.delete_table();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Error::Kind::Nftables);
}

TEST_F(SetupTest, AllowSequencePutsTheValueWithItsTimeout) {
  ASSERT_TRUE(firewall_.allow_sequence(42, 22, 40).has_value());
  ASSERT_TRUE(firewall_.allow_sequence(43, 22, 0).has_value());
  const std::string listing = list("list set inet brimvale valid_seq_22");
  EXPECT_NE(listing.find("elements = { 42 timeout 40s expires "), std::string::npos) << listing;
  EXPECT_EQ(elements("valid_seq_22"), std::vector<std::string>{"42"});
}

TEST_F(SetupTest, AllowSequencesAddsSeveralPortsInOneCommand) {
  const std::vector<Allowance> allowances = {{.seq = 1, .port = 22, .timeout = 40},
                                             {.seq = 4294967295u, .port = 8080, .timeout = 60},
                                             {.seq = 3, .port = 22, .timeout = 0},
                                             {.seq = 2, .port = 22, .timeout = 40}};
  LogCapture logs;
  ASSERT_TRUE(firewall_.allow_sequences(allowances).has_value());
  EXPECT_EQ(logs.messages_at(log::Level::Debug),
            (std::vector<std::string>{
                "Running nft command: add element inet brimvale valid_seq_22 { 1 timeout 40s }\n"
                "add element inet brimvale valid_seq_8080 { 4294967295 timeout 60s }\n"
                "add element inet brimvale valid_seq_22 { 2 timeout 40s }",
                "Command gave output: "}));
  std::vector<std::string> port22 = elements("valid_seq_22");
  std::sort(port22.begin(), port22.end());
  EXPECT_EQ(port22, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(elements("valid_seq_8080"), std::vector<std::string>{"4294967295"});
}

// A knock opens the port once; the value it used stays used across a
// reload's set-up, over IPv4 and IPv6 alike.
TEST_F(SetupTest, UsedKnockStaysUsedAcrossRepeatedSetup) {
  ASSERT_TRUE(firewall_.allow_sequence(1000, 22, 50).has_value());
  ASSERT_TRUE(firewall_.allow_sequence(2000, 22, 50).has_value());
  send_syn(AF_INET, 22, 1000);
  send_syn(AF_INET6, 22, 2000);
  send_syn(AF_INET, 22, 3000);  // not a knock value: dropped, not recorded
  std::vector<std::string> used = elements("invalidated_seq_22");
  std::sort(used.begin(), used.end());
  ASSERT_EQ(used, (std::vector<std::string>{"1000", "2000"}));

  ASSERT_TRUE(firewall_.setup_port(22, 50, false, 16).has_value());
  used = elements("invalidated_seq_22");
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<std::string>{"1000", "2000"}));
  EXPECT_EQ(elements("valid_seq_22"), std::vector<std::string>{});
}

TEST_F(KernelTest, ContextRunsCommandsAndKeepsItsFlags) {
  auto context = NftContext::create();
  ASSERT_TRUE(context.has_value()) << context.error().debug();
  NftContext& nft = **context;
  EXPECT_EQ(nft.output_flags() & (NftContext::kHandleOutput | NftContext::kNumericTimeOutput), 0u);
  nft.enable_handle_output();
  nft.enable_numeric_time_output();
  nft.enable_handle_output();
  EXPECT_EQ(nft.output_flags(), NftContext::kHandleOutput | NftContext::kNumericTimeOutput);

  LogCapture logs;
  auto added = nft.run_command("add table inet brimvale");
  ASSERT_TRUE(added.has_value()) << added.error().debug();
  EXPECT_EQ(*added, "");
  auto listed = nft.run_command("list table inet brimvale");
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_EQ(*listed, "table inet brimvale { # handle 1\n}\n");
  auto failed = nft.run_command("delete chain inet brimvale port_22");
  ASSERT_FALSE(failed.has_value());
  const std::string message =
      "Error: Could not process rule: No such file or directory\n"
      "delete chain inet brimvale port_22\n"
      "                           ^^^^^^^\n";
  EXPECT_EQ(failed.error().debug(), Error::nftables(message).debug());
  EXPECT_EQ(logs.records(),
            (std::vector<testing::LogRecord>{
                nft_debug("Running nft command: add table inet brimvale"),
                nft_debug("Command gave output: "),
                nft_debug("Running nft command: list table inet brimvale"),
                nft_debug("Command gave output: table inet brimvale { # handle 1\n}\n"),
                nft_debug("Running nft command: delete chain inet brimvale port_22"),
                nft_debug("Command errored with output: " + message)}));
}

TEST_F(KernelTest, CommandWithNulIsRefusedBeforeTheLibrary) {
  const std::string cmd = "add table inet brimvale\0 delete table inet brimvale"s;
  LogCapture logs;
  for (auto* factory : {&libnftables_factory()}) {
    auto runner = factory->create();
    ASSERT_TRUE(runner.has_value());
    auto result = (*runner)->run_command(cmd);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::NulError);
    EXPECT_EQ(result.error().cmd(), cmd);
    ASSERT_NE(result.error().nul_source(), nullptr);
    EXPECT_EQ(result.error().nul_source()->position, 23u);
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(list("list ruleset"), "");
}

TEST_F(KernelTest, OutputThatIsNotUtf8IsRefusedButTheChangeStands) {
  auto context = NftContext::create();
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE((*context)->run_command("add table inet brimvale { comment \"a\xff" "b\"; }"));
  LogCapture logs;
  auto listed = (*context)->run_command("list table inet brimvale");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), Error::Kind::Utf8Error);
  EXPECT_EQ(listed.error().cmd(), "list table inet brimvale");
  ASSERT_NE(listed.error().utf8_source(), nullptr);
  EXPECT_EQ(listed.error().utf8_source()->error_len, std::optional<std::size_t>(1));
  EXPECT_EQ(logs.records(), (std::vector<testing::LogRecord>{
                                nft_debug("Running nft command: list table inet brimvale")}));
  EXPECT_TRUE(firewall_.delete_table().has_value());
}

}  // namespace
}  // namespace brimvale::nft

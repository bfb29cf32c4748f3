// The firewall's transactions against the real kernel, each test in a fresh
// network namespace of its own (nothing here touches the host's ruleset).
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +--------------------------------------+
//   | test binary | --------> | lo up, table inet brimvale, SYNs to  |
//   +-------------+  <------  | 127.0.0.1 only                       |
//                    setns    +--------------------------------------+
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "firewall/nft_context.h"
#include "support/netns_test.h"
#include "support/nft.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace brimvale::nft {
namespace {

using namespace std::chrono_literals;

PortProtection port22(std::uint64_t timeout, std::vector<TimedValue> valid) {
  return {.port = 22, .set_timeout = timeout, .set_size = 8, .action = Action::Drop,
          .guess = {}, .valid = std::move(valid), .used = {}};
}

class FirewallKernelTest : public brimvale::testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto context = NftContext::create();
    ASSERT_TRUE(context) << context.error().debug();
    context_ = std::move(*context);
    firewall_ = std::make_unique<NftFirewall>(*context_);
  }

  /// The whole ruleset as nft lists it, less the time each element has
  /// left, which moves on by itself.
  static std::string ruleset() {
    auto listing = brimvale::testing::nft("list ruleset");
    EXPECT_TRUE(listing) << listing.error();
    static const std::regex expires(R"( expires [0-9hms]+)");
    return std::regex_replace(listing.value_or(""), expires, "");
  }

  static std::vector<std::string> elements(const std::string& set) {
    auto listing = brimvale::testing::nft("list set inet brimvale " + set);
    EXPECT_TRUE(listing) << listing.error();
    return listing ? brimvale::testing::set_elements(*listing) : std::vector<std::string>{};
  }

  std::unique_ptr<NftContext> context_;
  std::unique_ptr<NftFirewall> firewall_;
};

TEST_F(FirewallKernelTest, ARefusedTransactionLeavesTheRulesetByteForByte) {
  ASSERT_TRUE(firewall_->apply(Protection{{port22(50, {{1111, 40}})}, {}}));
  // Someone else's set, in use, under a name the next change must replace.
  ASSERT_TRUE(brimvale::testing::nft(
      "add set inet brimvale valid_seq_443 { type ipv4_addr; }\n"
      "add chain inet brimvale someone_else\n"
      "add rule inet brimvale someone_else ip saddr @valid_seq_443 accept"));
  const std::string before = ruleset();

  PortProtection port443 = port22(50, {{2222, 40}});
  port443.port = 443;
  // Port 22 changes too (a new timeout replaces its sets): none of it may
  // happen when port 443's part fails.
  auto applied = firewall_->apply(Protection{{port22(70, {{1111, 60}}), port443}, {}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), Error::Kind::Nftables);
  EXPECT_EQ(ruleset(), before);
}

TEST_F(FirewallKernelTest, ReplacedSetsKeepTheUsedValuesAndRefuseThem) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(firewall_->apply(Protection{{port22(50, {{1111, 40}, {2222, 40}})}, {}}));

  // A knock with 1111 opens and is recorded as used by the kernel.
  auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 2s);
  ASSERT_TRUE(knock) << knock.error();
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});

  // A longer timeout replaces both sets in one change.
  ASSERT_TRUE(firewall_->apply(Protection{{port22(70, {{1111, 60}, {3333, 60}})}, {}}));
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});
  auto valid = elements("valid_seq_22");
  std::sort(valid.begin(), valid.end());
  EXPECT_EQ(valid, (std::vector<std::string>{"1111", "3333"}));
  EXPECT_NE(ruleset().find("timeout 1m10s"), std::string::npos);

  // The used value stays refused; the fresh one opens.
  EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 800ms));
  EXPECT_TRUE(brimvale::testing::connect_with_sequence(AF_INET, 22, 3333, 2s));
}

TEST_F(FirewallKernelTest, AnUnchangedTableNeedsNoRepair) {
  const Protection want{{port22(50, {{1111, 40}})}, {}};
  ASSERT_TRUE(firewall_->apply(want));
  auto repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_FALSE(*repaired);

  ASSERT_TRUE(brimvale::testing::nft("flush chain inet brimvale input"));
  repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_TRUE(*repaired);
  EXPECT_NE(ruleset().find("tcp dport 22 jump port_22"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::nft

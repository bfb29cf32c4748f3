// The fixture of the firewall's tests against the real kernel: a fresh
// network namespace, a firewall on a context of its own, and the ruleset as
// nft lists it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/nft_context.h"
#include "firewall/ruleset.h"
#include "support/netns_test.h"

namespace brimvale::nft::testing {

/// Port 22 (or port) with one PSK, period 30, the given tolerance (the
/// value sets' timeout is 30 + 2 * tolerance) and the default guess limit.
PortProtection port22(std::uint64_t tolerance, std::vector<TimedValue> valid,
                      std::uint16_t port = 22);

/// Those ports protected, nothing retired, no exempt list.
Protection only(std::vector<PortProtection> ports);

/// The whole ruleset as nft lists it, less the time each element has left,
/// which moves on by itself.
std::string listed_ruleset();

/// The elements of set of the daemon's table, as nft lists them.
std::vector<std::string> listed_elements(const std::string& set);

/// The context reads the table and the value sets as the daemon's does:
/// straight from the kernel over netlink, not through the library.
void read_straight_from_kernel(NftContext& context);

class FirewallKernelTest : public brimvale::testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto context = NftContext::create();
    ASSERT_TRUE(context) << context.error().debug();
    context_ = std::move(*context);
    read_straight_from_kernel(*context_);
    firewall_ = std::make_unique<NftFirewall>(*context_);
  }

  static std::string ruleset() { return listed_ruleset(); }
  static std::vector<std::string> elements(const std::string& set) {
    return listed_elements(set);
  }

  std::unique_ptr<NftContext> context_;
  std::unique_ptr<NftFirewall> firewall_;
};

}  // namespace brimvale::nft::testing

// The fixture of a test that runs in a fresh network namespace of its own.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "support/netns.h"
#include "support/sockets.h"

namespace brimvale::testing {

/// Moves the test thread into a fresh network namespace (NetnsScope) before
/// the test, and back to where it came from afterwards, which ends the
/// private namespace with its ruleset. Skipped without root.
class PrivateNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    auto scope = NetnsScope::enter();
    ASSERT_TRUE(scope) << scope.error();
    netns_ = std::move(*scope);
  }

  void TearDown() override {
    if (!netns_) return;
    auto left = netns_->leave();
    EXPECT_TRUE(left) << left.error();
  }

 private:
  std::unique_ptr<NetnsScope> netns_;
};

/// syn_retransmissions as a step of a test: a count that cannot be read
/// fails the test (and counts as 0).
inline std::uint64_t syn_retransmissions_so_far() {
  auto count = syn_retransmissions();
  EXPECT_TRUE(count) << count.error();
  return count.value_or(0);
}

}  // namespace brimvale::testing

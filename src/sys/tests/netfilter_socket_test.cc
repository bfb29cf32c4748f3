// The netfilter socket the nflog reader and the event stream share, against
// the real kernel in a private network namespace: the ruleset's
// notifications (the test's own nft commands) are drained batch by batch,
// and a batch its reader refuses counts as lost.
#include "sys/netfilter_socket.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/netns_test.h"
#include "support/nft.h"

namespace brimvale {
namespace {

class NetfilterSocketTest : public testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = NetfilterSocket::open("test socket", 1 << 20, 64 * 1024);
    ASSERT_TRUE(opened) << opened.error().display();
    socket_.emplace(std::move(*opened));
    const int group = NFNLGRP_NFTABLES;
    ASSERT_EQ(setsockopt(socket_->fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group),
              0);
  }

  // Runs command and waits (generously) until its notifications are queued.
  void change(const std::string& command) {
    ASSERT_EQ(testing::nft_step(command), "");
    pollfd p{.fd = socket_->fd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "no notification of " << command;
  }

  std::optional<NetfilterSocket> socket_;
};

TEST_F(NetfilterSocketTest, DrainsEveryQueuedBatchWithoutWaiting) {
  std::size_t batches = 0;
  std::size_t bytes = 0;
  const auto count = [&](std::span<const std::uint8_t> batch) {
    ++batches;
    bytes += batch.size();
    return true;
  };
  auto none = socket_->drain(count);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  EXPECT_EQ(batches, 0u);

  change("add table inet netfilter_socket_test");
  auto some = socket_->drain(count);
  ASSERT_TRUE(some) << some.error().display();
  EXPECT_FALSE(*some);
  EXPECT_GE(batches, 1u);
  EXPECT_GT(bytes, 0u);
  // All of it was taken: the next drain finds nothing.
  batches = 0;
  auto after = socket_->drain(count);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(batches, 0u);
}

TEST_F(NetfilterSocketTest, ABatchItsReaderRefusesIsLost) {
  change("add table inet netfilter_socket_test");
  auto lost = socket_->drain([](std::span<const std::uint8_t>) { return false; });
  ASSERT_TRUE(lost) << lost.error().display();
  EXPECT_TRUE(*lost);
}

TEST_F(NetfilterSocketTest, ItsErrorsNameTheSocketAndTheStep) {
  errno = EBUSY;
  const std::string text = socket_->error("binding to the group").display();
  EXPECT_NE(text.find("test socket: binding to the group failed: "), std::string::npos) << text;
}

}  // namespace
}  // namespace brimvale

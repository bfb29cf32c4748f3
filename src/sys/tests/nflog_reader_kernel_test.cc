// The records of an nflog group against the real kernel, in a network
// namespace of the test's own: a rule of the output hook logs the test's
// own SYNs to the group, and the reader reads them.
//
//   test thread (private netns) ── SYN to 127.0.0.1:9 ──▶ output hook
//                                                          │ log group 77
//   NflogReader ◀── one record per SYN ────────────────────┘
#include "sys/nflog_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "support/netns_test.h"
#include "support/nft.h"
#include "support/sockets.h"

namespace brimvale {
namespace {

constexpr std::uint16_t kGroup = 77;
constexpr std::uint16_t kPort = 9;

class NflogReaderKernelTest : public testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto opened = NflogReader::open(kGroup);
    ASSERT_TRUE(opened) << opened.error().display();
    reader_.emplace(std::move(*opened));
    auto made = testing::nft(
        "add table inet t\n"
        "add chain inet t out { type filter hook output priority 0; }\n"
        "add rule inet t out tcp dport 9 tcp flags syn log prefix \"brimvale knock 9\" group 77\n");
    ASSERT_TRUE(made) << made.error();
  }

  std::optional<NflogReader> reader_;
};

/// The group's line of /proc/net/netfilter/nfnetlink_log: group, port id,
/// queue length, copy mode, copy range, flush timeout, references.
std::vector<unsigned long> group_line(std::uint16_t group) {
  std::ifstream in("/proc/net/netfilter/nfnetlink_log");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<unsigned long> numbers;
    for (unsigned long n = 0; fields >> n;) numbers.push_back(n);
    if (!numbers.empty() && numbers[0] == group) return numbers;
  }
  return {};
}

/// A SYN from a connect to 127.0.0.1:kPort, where no one listens: the
/// output hook has seen it by the time connect returns.
void connect_once() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
}

TEST_F(NflogReaderKernelTest, TheGroupSendsEachRecordAtOnce) {
  const std::vector<unsigned long> line = group_line(kGroup);
  ASSERT_EQ(line.size(), 7u) << "no line for group 77";
  EXPECT_EQ(line[4], NflogReader::kCopyBytes);
  EXPECT_EQ(line[5], NflogReader::kFlushTimeout);
  // A batching group would hold the record back for up to a second (or
  // 100 records); one that sends at once has it in the socket before the
  // SYN's connect returns, so a read that does not wait finds it.
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(connect_once());
    auto read = reader_->read_pending();
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->records.size(), 1u);
    EXPECT_EQ(read->records[0].prefix, "brimvale knock 9");
    EXPECT_EQ(address_text(read->records[0].headers), "127.0.0.1");
    EXPECT_EQ(read->records[0].group_sequence, i);
    EXPECT_FALSE(read->overflowed);
  }
}

// A burst far beyond what a second of knocks on a large configuration
// brings, all queued before the first read: none is lost.
TEST_F(NflogReaderKernelTest, TheSocketHoldsABurstOfRecordsUnread) {
  constexpr std::size_t kBurst = 20'000;
  auto sent = testing::send_random_syns("127.0.0.1", "127.0.0.1", kPort, kBurst);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(*sent, kBurst);
  auto read = reader_->read_pending();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->overflowed);
  ASSERT_EQ(read->records.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(read->records[i].group_sequence, i);
  }
}

}  // namespace
}  // namespace brimvale

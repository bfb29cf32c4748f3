// The real sink against a socket where the journal would listen, in a
// mount namespace of the test's own (a forked child): what goes over the
// wire is what systemd-journald would read.
#include "sys/journal_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_journal.h"

namespace brimvale {
namespace {

using testing::JournalEntry;

class JournalSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  }
};

TEST_F(JournalSinkTest, SendsEachFieldAsItsAssignmentInOneDatagram) {
  const auto child = testing::run_in_child([]() -> std::string {
    auto run = testing::PrivateRunSystemd::enter();
    if (!run) return run.error();
    auto socket = testing::bind_journal_socket();
    if (!socket) return socket.error();
    auto journal = native_journal();
    if (!journal) return "no sink although the socket is there";
    const std::vector<log::JournalField> entry = {
        {"MESSAGE", "2024-03-05T14:07:09+01:00 INFO brimvale_nftables - Knock accepted"},
        {"PRIORITY", "6"},
        {"SYSLOG_IDENTIFIER", "brimvale-nftables"},
        {"BRIMVALE_SOURCE", "2001:db8::1"},
        {"BRIMVALE_KEY", "two\nlines"},
    };
    if (auto sent = journal->send(entry); !sent) return "send: " + sent.error().display();
    std::string datagram(65536, '\0');
    const ssize_t got = recv(socket->get(), datagram.data(), datagram.size(), 0);
    if (got < 0) return "nothing received";
    datagram.resize(static_cast<std::size_t>(got));
    const auto parsed = testing::parse_native_entry(datagram);
    if (!parsed) return "malformed: " + datagram;
    std::string said;
    for (const auto& [name, value] : *parsed) said += "[" + name + "]=[" + value + "]\n";
    return said;
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;
  EXPECT_EQ(child.output,
            "[MESSAGE]=[2024-03-05T14:07:09+01:00 INFO brimvale_nftables - Knock accepted]\n"
            "[PRIORITY]=[6]\n"
            "[SYSLOG_IDENTIFIER]=[brimvale-nftables]\n"
            "[BRIMVALE_SOURCE]=[2001:db8::1]\n"
            "[BRIMVALE_KEY]=[two\nlines]\n");
}

// libsystemd drops an entry without a word when the socket is missing:
// then there must be no sink, and the records stay on the stream.
TEST_F(JournalSinkTest, NoSinkWithoutTheJournalsSocket) {
  const auto child = testing::run_in_child([]() -> std::string {
    auto run = testing::PrivateRunSystemd::enter();
    if (!run) return run.error();
    return native_journal() == nullptr ? "none" : "a sink";
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;
  EXPECT_EQ(child.output, "none");
}

}  // namespace
}  // namespace brimvale

// The daemon under the journal's stream, with a socket of the test's own
// where the journal takes entries: the knock and unban lines arrive there
// once each, with their fields, and not on standard output as well.
//
//   private network namespace, lo: 127.0.0.1
//   private mount namespace: /run/systemd an empty tmpfs
//
//   test ── knock ──> 127.0.0.1:2222 (echo server)
//   test ── unban ──> control socket
//   brimvale-nftables ── stdout, named by JOURNAL_STREAM ──> test: "<6>..." lines
//                     ── /run/systemd/journal/socket ─────> test: entries

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fixture.h"
#include "support/fake_journal.h"

namespace brimvale::e2e {
namespace {
namespace journal_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 30;
const std::string kPsk = "e2e-journal-psk-of-the-named-key";

using Fields = std::map<std::string, std::string>;

class JournalTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto scope = testing::PrivateRunSystemd::enter();
    ASSERT_TRUE(scope) << scope.error();
    scope_ = std::move(*scope);
    auto socket = testing::bind_journal_socket();
    ASSERT_TRUE(socket) << socket.error();
    socket_ = std::move(*socket);
  }

  void TearDown() override {
    DaemonTest::TearDown();
    socket_ = UniqueFd();
    scope_.reset();
  }

  /// The next entry the daemon sends (the socket waits up to 60 s).
  std::optional<testing::JournalEntry> next_entry() {
    std::string datagram(65536, '\0');
    const ssize_t got = recv(socket_.get(), datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    return testing::parse_native_entry(datagram);
  }

  std::unique_ptr<testing::PrivateRunSystemd> scope_;
  UniqueFd socket_;
};

TEST_F(JournalTest, KnockAndUnbanLinesAreEntriesWithTheirFieldsOnceEach) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig()
          .port(kPort, testing::YamlPort().named_key("alice", kPsk).period(kPeriod).tolerance(10))
          .text(),
      Log::Info, Daemon::Output::JournalStream));
  const std::uint32_t value = settled_knock_value(kPsk, kPort, kPeriod);
  Attempt knock = try_connect_from("127.0.0.1", kPort, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knock.outcome), outcome_name(Outcome::kConnected)) << knock.detail;

  const auto accepted = next_entry();
  ASSERT_TRUE(accepted) << "no journal entry for the knock";
  EXPECT_EQ(testing::brimvale_fields(*accepted),
            (Fields{{"BRIMVALE_EVENT", "knock_accepted"},
                    {"BRIMVALE_PORT", std::to_string(kPort)},
                    {"BRIMVALE_SOURCE", "127.0.0.1"},
                    {"BRIMVALE_KEY", "alice"}}));
  const Fields all = testing::fields_of(*accepted);
  EXPECT_EQ(testing::strip_timestamp(all.at("MESSAGE")),
            fmt::format("INFO brimvale_nftables - Knock accepted on port {} from 127.0.0.1, key "
                        "alice",
                        kPort));
  EXPECT_EQ(all.at("PRIORITY"), "6");
  EXPECT_EQ(all.at("SYSLOG_IDENTIFIER"), "brimvale-nftables");
  for (const auto& [name, text] : *accepted) {
    EXPECT_EQ(text.find(std::to_string(value)), std::string::npos) << name;
    EXPECT_EQ(text.find(kPsk), std::string::npos) << name;
  }

  const auto unbanned = command({"unban", "192.0.2.7"});
  EXPECT_EQ(unbanned.status, 0) << unbanned.err;
  const auto unban = next_entry();
  ASSERT_TRUE(unban) << "no journal entry for the unban";
  EXPECT_EQ(testing::brimvale_fields(*unban),
            (Fields{{"BRIMVALE_EVENT", "unbanned"},
                    {"BRIMVALE_SOURCE", "192.0.2.7"},
                    {"BRIMVALE_LIFTED", "0"}}));

  // Every other line still comes on standard output, with its priority in
  // front (which the records leave out); these two do not come there too.
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(count_messages([](const std::string& m) {
              return m.starts_with("Knock accepted") || m.starts_with("Unban of");
            }),
            0u);
  for (const Record& r : daemon().records()) EXPECT_NE(r.level, "RAW") << r.message;
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
}

}  // namespace journal_test
}  // namespace
}  // namespace brimvale::e2e

// brimvale-knock against the real brimvale-nftables, each test in a network
// namespace of its own:
//
//   brimvale-knock connect 127.0.0.1|::1 PORT ──SYN(seq = knock)──▶ lo
//        │  stdin/stdout (pipes)                     │ table inet brimvale
//   test process ◀───────────────────────────────────┤ (brimvale-nftables)
//                                                     ▼
//                                   TestServer thread on PORT

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <random>

#include "base/secret.h"
#include "protocol/clock.h"
#include "protocol/fingerprint.h"
#include "netns_harness.h"
#include "support/receive_fd.h"
#include "support/test_support.h"

namespace brimvale::knock::testing {
namespace {
namespace knock_e2e_test {

// /proc/PID/status of a client that holds no capability at all.
constexpr const char* kNoCapabilities =
    "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
    "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\n";

constexpr std::uint16_t kPort = 2222;
// Long, so that the knocks of one test fall in one period.
constexpr std::uint64_t kPeriod = 3600;
const char* const kPsk = "e2e-first-secret";
const char* const kSecondPsk = "e2e-second-secret";

class KnockClientE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto entered = enter_fresh_netns();
    ASSERT_TRUE(entered) << entered.error();
    stay_inside_one_period(kPeriod, 60);
    psk_file_ = dir_.write("psks", fmt::format("{}\n{}\n", kPsk, kSecondPsk));
    auto daemon = start_daemon(dir_, kPort, {kPsk, kSecondPsk}, kPeriod);
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
  }

  void TearDown() override {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(10s), 0) << daemon_->transcript();
  }

  std::unique_ptr<TestServer> serve(const std::string& address, TestServer::Mode mode,
                                    bool hold = false) {
    auto server = TestServer::start(address, kPort, mode, hold);
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
  }

  std::vector<std::string> client(const std::string& host,
                                  std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{BRIMVALE_KNOCK_PATH, "connect",    host,
                                  std::to_string(kPort), "--period", std::to_string(kPeriod),
                                  "--psk-file",          psk_file_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir dir_;
  std::filesystem::path psk_file_;
  std::unique_ptr<Child> daemon_;
};

// The whole relay through a protected port: data goes up, the end of standard
// input reaches the server as EOF (so the client half-closed), the reply
// comes back after it, and the client holds no capability while it relays.
TEST_F(KnockClientE2e, RelaysBothWaysWithHalfCloseAndWithoutCapabilities) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof, /*hold=*/true);
  ASSERT_TRUE(server);
  auto knock = Child::spawn(client("127.0.0.1"), ChildIo{.input = "hello through the knock\n"});
  ASSERT_TRUE(knock) << knock.error();

  // wait_until feeds the client's standard input while it waits.
  ASSERT_TRUE((*knock)->wait_until([&](const Child&) { return server->saw_eof() == 1; }, 10s))
      << "the server never saw the end of the client's input\n"
      << (*knock)->transcript();
  // The server holds its reply, so the client is in its relay right now.
  EXPECT_EQ(capability_lines((*knock)->pid()), kNoCapabilities);
  server->release();

  EXPECT_EQ((*knock)->wait(10s), 0) << (*knock)->transcript();
  EXPECT_EQ((*knock)->out(), "got 24: HELLO THROUGH THE KNOCK\n");
  EXPECT_EQ((*knock)->err(), "");
  EXPECT_EQ(server->accepted(), 1);
}

// Both directions at once with more data than any socket buffer holds: a
// relay that blocks on one direction deadlocks here.
TEST_F(KnockClientE2e, RelaysBulkDataInBothDirectionsAtOnce) {
  auto server = serve("127.0.0.1", TestServer::Mode::kEcho);
  ASSERT_TRUE(server);
  std::string data(4 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());

  auto knock = Child::spawn(client("127.0.0.1"), ChildIo{.input = data});
  ASSERT_TRUE(knock) << knock.error();
  ASSERT_EQ((*knock)->wait(30s), 0) << (*knock)->err();
  EXPECT_EQ((*knock)->out().size(), data.size());
  EXPECT_TRUE((*knock)->out() == data) << "the echo differs from what was sent";
}

// With -v the client says the fingerprint of the key it knocks with and
// which value it sends for which period, and never the PSK.
TEST_F(KnockClientE2e, ReachesAnIpv6OnlyServer) {
  auto server = serve("::1", TestServer::Mode::kReplyAfterEof);
  ASSERT_TRUE(server);
  auto knock = Child::spawn(client("::1", {"-v"}), ChildIo{.input = "six"});
  ASSERT_TRUE(knock) << knock.error();
  EXPECT_EQ((*knock)->wait(10s), 0) << (*knock)->transcript();
  EXPECT_EQ((*knock)->out(), "got 3: SIX");
  const auto now = read_epoch_secs();
  ASSERT_TRUE(now);
  const std::uint64_t counter = *now / kPeriod;
  const auto fingerprint = key_fingerprint(Secret(std::string_view(kPsk)).bytes());
  ASSERT_TRUE(fingerprint);
  const std::string& err = (*knock)->err();
  EXPECT_TRUE(err.starts_with(fmt::format("brimvale-knock: knocking with PSK 1: fingerprint {}\n"
                                          "brimvale-knock: sending knock value ",
                                          *fingerprint)))
      << err;
  EXPECT_TRUE(err.ends_with(fmt::format(" for period {} (unix time {} to {}, {} s): the current "
                                        "period\n",
                                        counter, counter * kPeriod, (counter + 1) * kPeriod - 1,
                                        kPeriod)))
      << err;
  EXPECT_EQ(err.find(kPsk), std::string::npos) << err;
}

// Each knock value opens one connection; the second PSK has a value of its
// own in the same period.
TEST_F(KnockClientE2e, AUsedValueIsRefusedWithinTheTimeout) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof);
  ASSERT_TRUE(server);
  auto first = Child::spawn(client("127.0.0.1"), ChildIo{.input = "one"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->wait(10s), 0) << (*first)->transcript();

  // The client itself knows the value is spent and would not send it again.
  auto remembered =
      Child::spawn(client("127.0.0.1", {"--no-wait"}), ChildIo{.input = "not sent"});
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_EQ((*remembered)->wait(10s), 1) << (*remembered)->transcript();
  EXPECT_TRUE((*remembered)->err().starts_with(fmt::format(
      "brimvale-knock: this period's knock for 127.0.0.1 port {} is used; the next period "
      "begins in ",
      kPort)))
      << (*remembered)->err();

  // A client without that memory (another user, another machine) sends it:
  // the server refuses.
  TempDir other_user;
  std::optional<brimvale::testing::ScopedEnv> forgetful;
  forgetful.emplace("XDG_RUNTIME_DIR", other_user.path().c_str());
  auto started = std::chrono::steady_clock::now();
  auto replay = Child::spawn(client("127.0.0.1", {"--timeout", "2"}), ChildIo{.input = "two"});
  forgetful.reset();
  ASSERT_TRUE(replay) << replay.error();
  // It gives up after its own timeout, not before, and not never.
  EXPECT_EQ((*replay)->wait(30s), 1) << (*replay)->transcript();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2s);
  EXPECT_EQ((*replay)->err(),
            fmt::format("brimvale-knock: connecting to 127.0.0.1 port {} timed out after 2 s: "
                        "the knock may have been refused (wrong PSK, port or period, or its "
                        "value already used) or the clocks may differ; your address may be "
                        "limited or banned after too many refused attempts\n",
                        kPort));
  EXPECT_EQ((*replay)->out(), "");

  auto second_psk =
      Child::spawn(client("127.0.0.1", {"--psk-index", "2"}), ChildIo{.input = "three"});
  ASSERT_TRUE(second_psk) << second_psk.error();
  EXPECT_EQ((*second_psk)->wait(10s), 0) << (*second_psk)->transcript();
  EXPECT_EQ((*second_psk)->out(), "got 5: THREE");
  EXPECT_EQ(server->accepted(), 2);
}

TEST_F(KnockClientE2e, AWrongPskIsRefused) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof);
  ASSERT_TRUE(server);
  auto wrong = dir_.write("wrong", "e2e-first-secreT\n");
  std::vector<std::string> argv{BRIMVALE_KNOCK_PATH, "connect",  "127.0.0.1",
                                std::to_string(kPort), "--period", std::to_string(kPeriod),
                                "--psk-file",          wrong.string(), "--timeout", "2"};
  auto knock = Child::spawn(argv, ChildIo{.input = "x"});
  ASSERT_TRUE(knock) << knock.error();
  EXPECT_EQ((*knock)->wait(10s), 1) << (*knock)->transcript();
  EXPECT_NE((*knock)->err().find("timed out after 2 s: the knock may have been refused"),
            std::string::npos)
      << (*knock)->err();
  EXPECT_EQ(server->accepted(), 0);
}

// What ssh's ProxyUseFdpass does: stdin and stdout are one end of a unix
// socket pair, and a connected socket comes back over it.
TEST_F(KnockClientE2e, FdpassHandsOverAWorkingConnection) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof);
  ASSERT_TRUE(server);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);

  auto knock = Child::spawn(client("127.0.0.1", {"--fdpass"}),
                            ChildIo{.stdin_fd = theirs.get(), .stdout_fd = theirs.get(), .input = ""});
  ASSERT_TRUE(knock) << knock.error();
  theirs = UniqueFd();
  ASSERT_EQ((*knock)->wait(10s), 0) << (*knock)->transcript();
  EXPECT_EQ((*knock)->err(), "");

  UniqueFd connection = brimvale::testing::receive_fd(ours.get());
  ASSERT_TRUE(connection) << "no descriptor came over the channel";

  ASSERT_EQ(::send(connection.get(), "passed", 6, MSG_NOSIGNAL), 6);
  ASSERT_EQ(::shutdown(connection.get(), SHUT_WR), 0);
  std::string reply;
  char buffer[256];
  timeval timeout{10, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(reply, "got 6: PASSED");
}

// Without CAP_NET_ADMIN nothing is sent at all.
TEST_F(KnockClientE2e, WithoutNetAdminItSaysWhatItNeeds) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof);
  ASSERT_TRUE(server);
  std::vector<std::string> argv{"/usr/bin/setpriv", "--inh-caps=-all",
                                "--bounding-set=-net_admin"};
  auto rest = client("127.0.0.1");
  argv.insert(argv.end(), rest.begin(), rest.end());
  auto knock = Child::spawn(argv, ChildIo{.input = "x"});
  ASSERT_TRUE(knock) << knock.error();
  EXPECT_EQ((*knock)->wait(10s), 1) << (*knock)->transcript();
  EXPECT_EQ((*knock)->err(),
            "brimvale-knock: needs CAP_NET_ADMIN: run as root or install with setcap "
            "cap_net_admin+ep\n");
  EXPECT_EQ(server->accepted(), 0);
}

// The installation the error text recommends: an unprivileged user with the
// file capability gets through, and has dropped it while relaying.
TEST_F(KnockClientE2e, AnUnprivilegedUserGetsThroughWithTheFileCapability) {
  auto server = serve("127.0.0.1", TestServer::Mode::kReplyAfterEof, /*hold=*/true);
  ASSERT_TRUE(server);
  TempDir install(0755);
  auto binary = install.path() / "brimvale-knock";
  std::filesystem::copy_file(BRIMVALE_KNOCK_PATH, binary);
  auto setcap = Child::spawn({"/usr/sbin/setcap", "cap_net_admin+ep", binary.string()});
  ASSERT_TRUE(setcap) << setcap.error();
  if ((*setcap)->wait(10s) != 0) {
    GTEST_SKIP() << "file capabilities are not supported here: " << (*setcap)->err();
  }
  auto psks = install.write("psks", fmt::format("{}\n", kPsk), 0600);
  ASSERT_EQ(::chown(psks.c_str(), 65534, 65534), 0);

  auto knock = Child::spawn(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       "--inh-caps=-all", binary.string(), "connect", "127.0.0.1", std::to_string(kPort),
       "--period", std::to_string(kPeriod), "--psk-file", psks.string()},
      ChildIo{.input = "nobody"});
  ASSERT_TRUE(knock) << knock.error();
  ASSERT_TRUE((*knock)->wait_until([&](const Child&) { return server->saw_eof() == 1; }, 10s))
      << (*knock)->transcript();
  EXPECT_EQ(capability_lines((*knock)->pid()), kNoCapabilities);
  server->release();
  EXPECT_EQ((*knock)->wait(10s), 0) << (*knock)->transcript();
  EXPECT_EQ((*knock)->out(), "got 6: NOBODY");
}

// The client and the daemon derive the same value (the daemon's own debug
// line names what it published).
TEST_F(KnockClientE2e, ValueCommandPrintsWhatTheDaemonPublished) {
  auto value = Child::spawn({BRIMVALE_KNOCK_PATH, "value", "--port", std::to_string(kPort),
                             "--period", std::to_string(kPeriod), "--psk-file",
                             psk_file_.string()});
  ASSERT_TRUE(value) << value.error();
  ASSERT_EQ((*value)->wait(10s), 0) << (*value)->transcript();
  std::istringstream lines((*value)->out());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(daemon_->out().find(fmt::format("Allowing sequence {} for port {}", line, kPort)),
              std::string::npos)
        << line << "\n"
        << daemon_->transcript();
  }
  EXPECT_EQ(count, 2);
}

}  // namespace knock_e2e_test
}  // namespace
}  // namespace brimvale::knock::testing

// A host keyed from a user key: the daemon's configuration holds only the
// PSK that `brimvale-knock derive` printed for the host's name, and the
// client derives the same PSK on the fly from the user key.
//
//   user key (the test's file only) ──derive --host NAME──▶ host PSK
//                                                              │ {name: alice, key: ...}
//   brimvale-knock connect 127.0.0.1 PORT --derive NAME ──SYN──▶ lo ─ table inet brimvale
//        │ stdin/stdout (pipes)                                 │  (brimvale-nftables)
//   test process ◀──────────────────────────────────────────────┤
//                                                               ▼
//                                              TestServer thread on PORT

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/secret.h"
#include "netns_harness.h"
#include "protocol/fingerprint.h"
#include "support/config_builder.h"

namespace brimvale::knock::testing {
namespace {
namespace derive_e2e_test {

constexpr std::uint16_t kPort = 2222;
// Long, so that the knocks of one test fall in one period.
constexpr std::uint64_t kPeriod = 3600;
const std::string kUserKey = "e2e-user-key-of-alice-for-every-host";
const std::string kHostName = "knock-host.example.org";

class DerivedKeyE2e : public ClientE2eTest {
 protected:
  DerivedKeyE2e() : ClientE2eTest(kPeriod) {}

  /// What `brimvale-knock derive --host host` prints for the user key.
  std::string derived_for(const std::string& host) const {
    auto derive = Child::spawn(
        {BRIMVALE_KNOCK_PATH, "derive", "--host", host, "--psk-file", user_key_file_.string()});
    EXPECT_TRUE(derive) << derive.error();
    if (!derive) return {};
    EXPECT_EQ((*derive)->wait(10s), 0) << (*derive)->transcript();
    std::string psk = (*derive)->out();
    EXPECT_TRUE(psk.ends_with('\n')) << psk;
    if (!psk.empty()) psk.pop_back();
    return psk;
  }

  /// The server, and the daemon with the one key derived for host, as a
  /// named key, pasted from derive's output as it stands.
  void start_host(const std::string& host) {
    user_key_file_ = dir_.write("user.key", kUserKey + "\n");
    auto server = TestServer::start("127.0.0.1", kPort, TestServer::Mode::kReplyAfterEof);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    host_psk_ = derived_for(host);
    ASSERT_EQ(host_psk_.size(), 64u) << host_psk_;
    auto daemon = start_daemon(
        dir_, kPort, brimvale::testing::YamlPort().period(kPeriod).named_key("alice", host_psk_),
        1);
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
  }

  std::unique_ptr<Child> knock(const std::vector<std::string>& extra, const std::string& input) {
    std::vector<std::string> argv{BRIMVALE_KNOCK_PATH, "connect",   "127.0.0.1",
                                  std::to_string(kPort), "--period", std::to_string(kPeriod),
                                  "--psk-file",          user_key_file_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = Child::spawn(argv, ChildIo{.input = input});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  /// A knock the daemon refuses: the client gives up after its timeout.
  void expect_refused(const std::vector<std::string>& extra) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--timeout", "2"});
    auto refused = knock(args, "not for this host");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->wait(30s), 1) << refused->transcript();
    EXPECT_NE(refused->err().find("timed out after 2 s: the knock may have been refused"),
              std::string::npos)
        << refused->err();
    EXPECT_EQ(server_->accepted(), 0);
  }

  TempDir dir_;
  std::filesystem::path user_key_file_;
  std::string host_psk_;
  std::unique_ptr<TestServer> server_;
};

// The client knocks with the key derived for the name given to --derive,
// names that key by its fingerprint (the one the server shows beside alice)
// and shows neither key.
TEST_F(DerivedKeyE2e, KnocksWithTheKeyDerivedForTheNamedHost) {
  ASSERT_NO_FATAL_FAILURE(start_host(kHostName));
  auto knocked = knock({"--derive", kHostName, "-v"}, "derived");
  ASSERT_TRUE(knocked);
  EXPECT_EQ(knocked->wait(10s), 0) << knocked->transcript();
  EXPECT_EQ(knocked->out(), "got 7: DERIVED");
  const auto fingerprint = key_fingerprint(Secret(std::string_view(host_psk_)).bytes());
  ASSERT_TRUE(fingerprint);
  const std::string& err = knocked->err();
  EXPECT_TRUE(err.starts_with(fmt::format(
      "brimvale-knock: knocking with PSK 1: fingerprint {} (derived for {})\n", *fingerprint,
      kHostName)))
      << err;
  EXPECT_EQ(err.find(kUserKey), std::string::npos) << err;
  EXPECT_EQ(err.find(host_psk_), std::string::npos) << err;
  EXPECT_EQ(server_->accepted(), 1);
}

// Without NAME the key is derived for HOST as given on the command line.
TEST_F(DerivedKeyE2e, WithoutANameDerivesForTheHostAsGiven) {
  ASSERT_NO_FATAL_FAILURE(start_host("127.0.0.1"));
  auto knocked = knock({"--derive"}, "bare");
  ASSERT_TRUE(knocked);
  EXPECT_EQ(knocked->wait(10s), 0) << knocked->transcript();
  EXPECT_EQ(knocked->out(), "got 4: BARE");
  EXPECT_EQ(server_->accepted(), 1);
}

// A key derived for another host opens nothing here, and the daemon says
// why: no key of its own has that value.
TEST_F(DerivedKeyE2e, AKeyDerivedForAnotherHostIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_host(kHostName));
  ASSERT_NO_FATAL_FAILURE(expect_refused({"--derive", "other-host.example.org"}));
  // How far the daemon looks depends on the period; what it says does not.
  const std::string refusal = fmt::format(
      "INFO brimvale_nftables - Knock refused on port {} from 127.0.0.1: no key's value within ",
      kPort);
  const std::string reason = " s of now: a wrong PSK, port or period\n";
  EXPECT_TRUE(daemon_->wait_until(
      [&](const Child& child) {
        const std::size_t at = child.out().find(refusal);
        return at != std::string::npos && child.out().find(reason, at) != std::string::npos;
      },
      60s))
      << daemon_->transcript();
}

// Nor does the user key itself, nor a key derived for another spelling of
// the host's name: a host holds no key that opens another.
TEST_F(DerivedKeyE2e, TheUserKeyAndAnotherSpellingAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start_host(kHostName));
  ASSERT_NO_FATAL_FAILURE(expect_refused({}));
  ASSERT_NO_FATAL_FAILURE(expect_refused({"--derive", "Knock-Host.example.org"}));
  ASSERT_NO_FATAL_FAILURE(expect_refused({"--derive", kHostName + "."}));
}

}  // namespace derive_e2e_test
}  // namespace
}  // namespace brimvale::knock::testing

// OpenSSH through brimvale-knock, in a network namespace of its own:
//
//   ssh ─ProxyCommand─▶ brimvale-knock connect %h %p ──SYN(knock)──▶ lo:2222
//   ssh ─ProxyUseFdpass─▶ brimvale-knock connect --fdpass (socket handed back)
//   ssh (plain) ──SYN(random ISN)──▶ dropped by table inet brimvale
//                                                       │
//                          sshd -D -e -f {tmp}/sshd_config on 127.0.0.1:2222
//
// sshd gets its own configuration, host key and authorized key in a private
// temporary directory; nothing of the machine's own ssh set-up is used.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include "netns_harness.h"

namespace brimvale::knock::testing {
namespace {
namespace ssh_e2e_test {

// Runs OpenSSH end to end in a fresh network namespace, with the knock daemon guarding sshd's
// port. It makes host and client keys, an sshd configuration and a two-line PSK file in a
// temporary directory, then starts the daemon and sshd. Three logins follow: a plain ssh that must
// time out, one through brimvale-knock as a ProxyCommand, and one with ProxyUseFdpass. sshd's
// stderr is then checked for exactly two accepted logins before both processes are stopped with
// SIGTERM.
constexpr std::uint16_t kPort = 2222;
// The same period goes to the daemon and to every brimvale-knock invocation, so both sides derive
// values from the same period.
constexpr std::uint64_t kPeriod = 3600;

// sshd refuses to start without its privilege separation directory. It is
// made only when missing, and removed again only then.
class PrivsepDir {
 public:
  PrivsepDir() {
    // If mkdir fails, for example because the directory already exists, created_ stays false and
    // the destructor leaves the directory alone.
    if (::mkdir(kPath, 0755) == 0) created_ = true;
  }
  ~PrivsepDir() {
    if (created_) ::rmdir(kPath);
  }
  // Copying is deleted so that two owners can never both remove the directory.
  PrivsepDir(const PrivsepDir&) = delete;
  PrivsepDir& operator=(const PrivsepDir&) = delete;

 private:
  static constexpr const char* kPath = "/run/sshd";
  bool created_ = false;
};

// Returns nullptr only when spawning fails. A non-zero exit or a timeout records a non-fatal
// failure but still returns the child, so ASSERT_TRUE on the result checks only that the process
// started.
std::unique_ptr<Child> run_to_end(const std::vector<std::string>& argv) {
  auto child = Child::spawn(argv);
  EXPECT_TRUE(child) << child.error();
  if (!child) return nullptr;
  EXPECT_EQ((*child)->wait(30s), 0) << (*child)->transcript();
  return std::move(*child);
}

TEST(KnockClientSsh, LogsInThroughProxyCommandAndFdpassButNotWithoutTheKnock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and sshd";
  auto entered = enter_fresh_netns();
  ASSERT_TRUE(entered) << entered.error();
  stay_inside_one_period(kPeriod, 120);

  TempDir dir;
  const auto host_key = dir.path() / "host_ed25519";
  const auto client_key = dir.path() / "client_ed25519";
  for (const auto& key : {host_key, client_key}) {
    // -N with an empty argument gives the key no passphrase, so ssh in BatchMode can use it
    // without a prompt.
    ASSERT_TRUE(run_to_end({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                            "brimvale-knock-test", "-f", key.string()}));
  }
  // The client's public key becomes the only authorized key, at the path the sshd configuration
  // names below.
  std::filesystem::copy_file(client_key.string() + ".pub", dir.path() / "authorized_keys");
  auto config = dir.write("sshd_config", fmt::format(R"(Port {port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile none
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PrintMotd no
LogLevel VERBOSE
)",
                                                     fmt::arg("port", kPort),
                                                     fmt::arg("host_key", host_key.string()),
                                                     fmt::arg("dir", dir.path().string())));
  // The proxied logins pass indices 1 and 2 into this file, and the daemon is given the same two
  // PSKs in the same order.
  auto psks = dir.write("psks", "ssh-proxy-command-psk\nssh-fdpass-psk\n");

  auto daemon = start_daemon(dir, kPort, {"ssh-proxy-command-psk", "ssh-fdpass-psk"}, kPeriod);
  ASSERT_TRUE(daemon) << daemon.error();

  // Created before sshd starts and destroyed when the test's scope ends.
  PrivsepDir privsep;
  auto sshd = Child::spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
  ASSERT_TRUE(sshd) << sshd.error();
  // sshd -e logs to stderr; waiting for its listening line keeps the first ssh attempt from racing
  // sshd's start-up.
  ASSERT_TRUE((*sshd)->wait_until(
      [](const Child& c) {
        return c.err().find(fmt::format("Server listening on 127.0.0.1 port {}", kPort)) !=
               std::string::npos;
      },
      10s))
      << (*sshd)->transcript();

  // -F /dev/null and the explicit known-hosts options keep the machine's own ssh configuration
  // out. accept-new takes the freshly made host key on first sight. Returns nullptr if spawning
  // fails.
  auto ssh = [&](std::vector<std::string> options, const std::string& command) {
    std::vector<std::string> argv{"/usr/bin/ssh",
                                  "-F",
                                  "/dev/null",
                                  "-i",
                                  client_key.string(),
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "UserKnownHostsFile=" + (dir.path() / "known_hosts").string(),
                                  "-o",
                                  "GlobalKnownHostsFile=/dev/null",
                                  "-o",
                                  "StrictHostKeyChecking=accept-new",
                                  "-p",
                                  std::to_string(kPort)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("root@127.0.0.1");
    argv.push_back(command);
    auto child = Child::spawn(argv);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  };
  auto proxy = [&](int psk_index, bool fdpass) {
    // ssh expands %h and %p itself; --fdpass is appended only for the login that also sets
    // ProxyUseFdpass.
    return fmt::format("ProxyCommand={} connect %h %p --period {} --psk-file {} --psk-index {} "
                       "--timeout 5{}",
                       BRIMVALE_KNOCK_PATH, kPeriod, psks.string(), psk_index,
                       fdpass ? " --fdpass" : "");
  };

  // Without the knock the SYN goes unanswered.
  auto plain = ssh({"-o", "ConnectTimeout=2"}, "echo plain-ok");
  ASSERT_TRUE(plain);
  // 255 is ssh's exit status for its own errors; ConnectTimeout=2 lets it fail well inside the 15
  // s wait.
  EXPECT_EQ(plain->wait(15s), 255) << plain->transcript();
  EXPECT_NE(plain->err().find("timed out"), std::string::npos) << plain->transcript();
  EXPECT_EQ(plain->out(), "");

  auto through_proxy = ssh({"-o", proxy(1, false)}, "echo proxy-command-ok");
  ASSERT_TRUE(through_proxy);
  EXPECT_EQ(through_proxy->wait(30s), 0) << through_proxy->transcript()
                                          << (*sshd)->transcript();
  EXPECT_EQ(through_proxy->out(), "proxy-command-ok\n");

  auto through_fdpass = ssh({"-o", "ProxyUseFdpass=yes", "-o", proxy(2, true)}, "echo fdpass-ok");
  ASSERT_TRUE(through_fdpass);
  EXPECT_EQ(through_fdpass->wait(30s), 0) << through_fdpass->transcript()
                                           << (*sshd)->transcript();
  EXPECT_EQ(through_fdpass->out(), "fdpass-ok\n");

  ASSERT_TRUE((*sshd)->wait_until(
      [](const Child& c) {
        std::size_t count = 0;
        // The search resumes one character past each match, so every occurrence is counted once.
        // Two are expected, one per proxied login, because the plain attempt never reaches sshd.
        for (auto at = c.err().find("Accepted publickey for root"); at != std::string::npos;
             at = c.err().find("Accepted publickey for root", at + 1)) {
          ++count;
        }
        return count == 2;
      },
      5s))
      << (*sshd)->transcript();

  (*sshd)->signal(SIGTERM);
  // Only that sshd exited is checked, not its status.
  EXPECT_TRUE((*sshd)->wait(10s).has_value());
  (*daemon)->signal(SIGTERM);
  EXPECT_EQ((*daemon)->wait(10s), 0) << (*daemon)->transcript();
}

}  // namespace ssh_e2e_test
}  // namespace
}  // namespace brimvale::knock::testing

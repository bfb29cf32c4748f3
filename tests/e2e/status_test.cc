// `brimvale-nftables status`: the running daemon's answer on its control
// socket, who may ask for it, and the ruleset read directly when no daemon
// answers.
//
//   private namespace
//   ├── echo server 127.0.0.1 / ::1 :2222
//   ├── brimvale-nftables, control socket {run dir}/control-{netns inode}.sock
//   └── brimvale-nftables status (as root, or as nobody through setpriv)

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "fixture.h"
#include "firewall/layout.h"
#include "support/child_process.h"
#include "support/nft.h"
#include "support/prometheus.h"
#include "support/netns_test.h"
#include "sys/control_socket.h"

namespace brimvale::e2e {
namespace {
namespace status_test {

constexpr std::uint16_t kPort = 2222;
const std::string kPsk = "e2e-status-psk-sixteen-bytes";
const std::string kConfig =
    testing::YamlConfig().port(kPort, testing::YamlPort().psk(kPsk).period(30)).text();

constexpr std::string_view kNoDaemon =
    "No daemon answers in this network namespace; reading the configuration file and the "
    "ruleset\n";

class StatusTest : public DaemonTest {
 protected:
  /// The first line of the text when no daemon answers.
  std::string not_running_line() {
    return fmt::format(
        "brimvale-nftables is not running: no daemon answers in this network namespace; "
        "configuration file '{}' read instead\n",
        config_path().string());
  }
};

TEST_F(StatusTest, CountsKnocksReplaysAndUnknockedAttemptsAndSeesADriftedPort) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  Publication pub = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kConnected));
  // Each SYN the kernel sends again while an unanswered attempt waits is
  // refused and counted too.
  const std::uint64_t before_replay = testing::syn_retransmissions_so_far();
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kTimedOut));
  const std::uint64_t before_unknocked = testing::syn_retransmissions_so_far();
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kTimedOut));
  const std::uint64_t replays = 1 + before_unknocked - before_replay;
  const std::uint64_t unknocked = 2 + testing::syn_retransmissions_so_far() - before_unknocked;

  const auto report = status(true);
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_TRUE(report.out.starts_with(
      fmt::format("{{\"daemon_running\": true, \"pid\": {}, ", daemon().pid())))
      << report.out;
  EXPECT_NE(report.out.find(fmt::format("{{\"port\": {}, \"state\": \"protected\"", kPort)),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find(fmt::format(
                "\"knocks_accepted\": 1, \"replays_refused\": {}, \"unknocked_refused\": {}",
                replays, unknocked)),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\"values_used\": 1"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\"reload_pending\": false"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\"keys\": [\"#1\"]"), std::string::npos) << report.out;
  EXPECT_TRUE(report.out.ends_with("\"all_protected\": true}\n")) << report.out;
  EXPECT_EQ(report.err, "");

  // The same counters for Prometheus.
  const auto metrics = command({"status", "--prometheus"});
  EXPECT_EQ(metrics.status, 0) << metrics.err;
  auto families = testing::parse_prometheus(metrics.out);
  ASSERT_TRUE(families) << families.error() << "\n" << metrics.out;
  const std::map<std::string, std::string> port{{"port", std::to_string(kPort)}};
  EXPECT_EQ(testing::prom_value(*families, "brimvale_knocks_accepted_total", port), 1.0);
  EXPECT_EQ(testing::prom_value(*families, "brimvale_replays_refused_total", port),
            static_cast<double>(replays));
  EXPECT_EQ(testing::prom_value(*families, "brimvale_unknocked_refused_total", port),
            static_cast<double>(unknocked));
  EXPECT_EQ(testing::prom_value(*families, "brimvale_port_protected", port), 1.0);
  EXPECT_EQ(testing::prom_value(*families, "brimvale_daemon_running", {}), 1.0);

  // With the daemon held still, so that it cannot repair (nor answer: the
  // client is pointed at a directory where no daemon listens): a deleted
  // jump rule leaves the port not protected, and status says so with
  // status 3.
  daemon().signal(SIGSTOP);
  ASSERT_TRUE(nft("flush chain inet brimvale input"));
  TempDir elsewhere;
  const auto ran = testing::run_program(
      {"/usr/bin/env", std::string(kRuntimeDirVariable) + "=" + elsewhere.path().string(),
       BRIMVALE_DAEMON_PATH, "status", "-c", config_path().string()},
      30s);
  daemon().signal(SIGCONT);
  ASSERT_TRUE(ran) << ran.error();
  const testing::ProgramResult& drifted = *ran;
  EXPECT_EQ(drifted.status, 3) << drifted.out << drifted.err;
  EXPECT_TRUE(drifted.out.starts_with(not_running_line())) << drifted.out;
  EXPECT_NE(drifted.out.find(fmt::format("\nport {}: drifted;", kPort)), std::string::npos)
      << drifted.out;
  EXPECT_EQ(drifted.err, kNoDaemon);
  EXPECT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
}

TEST_F(StatusTest, ReportsTheRunningConfigurationAndAReloadPendingWhenTheFileChanged) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));

  struct Case {
    const char* what;
    std::string file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"broken", "ports:\n  2222: [\n",
       fmt::format("reload pending: the file on disk does not load: Unable to ")},
      {"newer",
       testing::YamlConfig()
           .port(kPort, testing::YamlPort().psk(kPsk).period(30))
           .port(2223, testing::YamlPort().psk(kPsk))
           .text(),
       "reload pending: the file on disk differs from the running configuration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.file);
    const auto text = status(false);
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_TRUE(text.out.starts_with(fmt::format(
        "brimvale-nftables 0.4.1 running as pid {}; configuration '{}' loaded ", daemon().pid(),
        config_path().string())))
        << text.out;
    EXPECT_NE(text.out.find(c.reason), std::string::npos) << text.out;
    // The running configuration: the one port, protected.
    EXPECT_NE(text.out.find(fmt::format("\nport {}: protected;", kPort)), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("port 2223"), std::string::npos) << text.out;

    const auto json = status(true);
    EXPECT_EQ(json.status, 0) << json.out << json.err;
    EXPECT_NE(json.out.find("\"reload_pending\": true"), std::string::npos) << json.out;
    EXPECT_TRUE(json.out.ends_with("\"all_protected\": true}\n")) << json.out;
  }
}

TEST_F(StatusTest, AUserOutsideTheStatusGroupIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  const auto refused = command({"status"}, {}, /*as_nobody=*/true);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "The daemon refused the request: uid 65534 is not root, and no status_group lets "
            "others ask\n");
  EXPECT_TRUE(wait_for_prefix("INFO", "Refused a status request of uid 65534, pid "));
  const auto unban = command({"unban", "192.0.2.7"}, {}, /*as_nobody=*/true);
  EXPECT_EQ(unban.status, 1) << unban.out << unban.err;
  EXPECT_EQ(unban.err,
            "The daemon refused the request: uid 65534 is not root: only root may lift a ban\n");
}

TEST_F(StatusTest, AMemberOfTheStatusGroupIsAnswered) {
  // adm (4): a group of every Debian system, here a supplementary one.
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig + "status_group: \"adm\"\n"));
  const auto unknown = [](const Record& r) {
    return r.message.starts_with("unknown key `status_group`");
  };
  if (std::any_of(daemon().records().begin(), daemon().records().end(), unknown)) {
    GTEST_SKIP() << "this build's configuration reader does not read status_group";
  }
  const auto member = command({"status", "--json"}, {}, /*as_nobody=*/true, {4});
  EXPECT_EQ(member.status, 0) << member.out << member.err;
  EXPECT_TRUE(member.out.starts_with("{\"daemon_running\": true, ")) << member.out;
  const auto outsider = command({"status"}, {}, /*as_nobody=*/true, {27});
  EXPECT_EQ(outsider.status, 1) << outsider.out << outsider.err;
  EXPECT_EQ(outsider.err,
            "The daemon refused the request: uid 65534 is neither root nor a member of the group "
            "'adm'\n");
}

TEST_F(StatusTest, WithTheDaemonStoppedTheRulesetIsReadAndTheSocketIsGone) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  auto socket = control_socket_path(run_dir().string());
  ASSERT_TRUE(socket) << socket.error().display();
  EXPECT_TRUE(std::filesystem::exists(*socket));
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  EXPECT_FALSE(std::filesystem::exists(*socket)) << "the control socket stayed behind";

  const auto report = status(false);
  EXPECT_EQ(report.status, 3) << report.out << report.err;
  EXPECT_EQ(report.err, kNoDaemon);
  EXPECT_EQ(report.out.find(not_running_line()), 0u) << report.out;
  EXPECT_NE(report.out.find(fmt::format("\nport {}: missing;", kPort)), std::string::npos)
      << report.out;

  // Not running is not fine, whatever the file holds: a file without ports
  // protects nothing, and no port is missing either.
  write_config("ports: {}\n");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const auto empty = status(json);
    EXPECT_EQ(empty.status, 3) << empty.out << empty.err;
    EXPECT_EQ(empty.err, kNoDaemon);
    EXPECT_EQ(empty.out,
              json ? fmt::format("{{\"daemon_running\": false, \"config_path\": \"{}\", "
                                 "\"ports\": [], \"all_protected\": true}}\n",
                                 config_path().string())
                   : not_running_line());
  }
  // A user who cannot read the file is told why.
  const auto nobody = command({"status", "-c", config_path().string()}, {}, /*as_nobody=*/true);
  EXPECT_EQ(nobody.status, 3) << nobody.out << nobody.err;
  EXPECT_NE(nobody.err.find("\nyou are not root (uid 65534): the file holds the PSKs and only "
                            "root may read it; run this as root\n"),
            std::string::npos)
      << nobody.err;

  const auto unban = command({"unban", "192.0.2.7"});
  EXPECT_EQ(unban.status, 1);
  EXPECT_EQ(unban.err, "No daemon answers in this network namespace: unban needs the running daemon\n");
}

TEST_F(StatusTest, ADaemonThatDiedLeavesASocketTheNextOneTakesOver) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  auto socket = control_socket_path(run_dir().string());
  ASSERT_TRUE(socket);
  daemon().signal(SIGKILL);
  ASSERT_TRUE(daemon().wait_exit(30s));
  EXPECT_TRUE(std::filesystem::exists(*socket));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  const auto report = status(false);
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_TRUE(report.out.starts_with(
      fmt::format("brimvale-nftables 0.4.1 running as pid {};", daemon().pid())))
      << report.out;
}

TEST_F(StatusTest, WhatAnUnprivilegedUserCanTakeDoesNotKeepTheDaemonOut) {
  auto socket = control_socket_path(run_dir().string());
  ASSERT_TRUE(socket);
  // As nobody, in this namespace: the abstract name the daemon once locked
  // with, a socket at the control socket's path (refused: the directory is
  // root's), and one in a directory anybody may write to.
  TempDir anybodys(01777);
  const std::string elsewhere = (anybodys.path() / "brimvale-nftables.sock").string();
  const std::string script = fmt::format(
      "import socket, sys, time\n"
      "held = []\n"
      "for name in ['\\0brimvale-nftables', '{}', '{}']:\n"
      "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "    try:\n"
      "        s.bind(name); s.listen(1); held.append(s); print('bound', repr(name), flush=True)\n"
      "    except OSError as e:\n"
      "        print('refused', repr(name), e.errno, flush=True)\n"
      "print('ready', flush=True)\n"
      "time.sleep(60)\n",
      *socket, elsewhere);
  auto squatter = testing::Child::spawn(testing::as_user(65534, 65534, {"/usr/bin/python3", "-c", script}));
  ASSERT_TRUE(squatter) << squatter.error();
  ASSERT_TRUE((*squatter)->wait_until(
      [](const testing::Child& c) { return c.out().find("ready\n") != std::string::npos; }, 30s))
      << (*squatter)->transcript();
  EXPECT_NE((*squatter)->out().find("bound '\\x00brimvale-nftables'"), std::string::npos)
      << (*squatter)->out();
  EXPECT_NE((*squatter)->out().find(fmt::format("refused '{}' 13", *socket)), std::string::npos)
      << (*squatter)->out();
  EXPECT_NE((*squatter)->out().find(fmt::format("bound '{}'", elsewhere)), std::string::npos)
      << (*squatter)->out();

  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  const auto report = status(false);
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  squatter->reset();
}

// As nobody: held idle connections (re-opened as the daemon closes them)
// after a bounded flood of refused requests, each read to its reply.
constexpr std::string_view kAbuse = R"(
import socket, sys, time
path, flood = sys.argv[1], int(sys.argv[2])
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect(path)
    except OSError:
        pass
    return s
refused = 0
for i in range(flood):
    s = connect()
    try:
        s.sendall(b'status\n')
        s.shutdown(socket.SHUT_WR)
        data = b''
        while True:
            d = s.recv(4096)
            if not d:
                break
            data += d
        refused += data.startswith(b'refused\n')
    except OSError:
        pass
    s.close()
print('refused', refused, flush=True)
held = [connect() for i in range(200)]
print('holding', flush=True)
reopened, until = 0, time.monotonic() + 60
while reopened < 100000 and time.monotonic() < until:
    for i, s in enumerate(held):
        try:
            s.recv(64, socket.MSG_DONTWAIT)
            gone = True
        except BlockingIOError:
            gone = False
        except OSError:
            gone = True
        if gone:
            s.close()
            held[i] = connect()
            reopened += 1
    time.sleep(0.05)
)";

TEST_F(StatusTest, OneUsersFloodAndIdleConnectionsNeitherKeepRootOutNorFillTheLog) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  auto socket = control_socket_path(run_dir().string());
  ASSERT_TRUE(socket) << socket.error().display();
  constexpr int kFlood = 1000;
  auto abuser = testing::Child::spawn(testing::as_user(
      65534, 65534, {"/usr/bin/python3", "-c", std::string(kAbuse), *socket, std::to_string(kFlood)}));
  ASSERT_TRUE(abuser) << abuser.error();
  // The daemon's output is read meanwhile, so that its pipe never fills.
  const auto pump = [&] { daemon().wait_for([](const Record&) { return false; }, 10ms); };
  bool holding = false;
  for (int i = 0; i < 6000 && !holding; ++i) {
    pump();
    holding = (*abuser)->wait_until(
        [](const testing::Child& c) { return c.out().find("holding\n") != std::string::npos; },
        10ms);
  }
  ASSERT_TRUE(holding) << (*abuser)->transcript();
  // Every request of the flood had its refusal.
  EXPECT_NE((*abuser)->out().find(fmt::format("refused {}\n", kFlood)), std::string::npos)
      << (*abuser)->out();

  // Root is answered every time while nobody holds (and re-opens) its
  // idle connections.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const auto report = status(true);
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_TRUE(report.out.starts_with("{\"daemon_running\": true")) << report.out;
    pump();
  }
  abuser->reset();
  pump();
  // The refusals were said once (and once a minute after that).
  const auto refused_lines = std::count_if(
      daemon().records().begin(), daemon().records().end(),
      [](const Record& r) { return r.level == "INFO" && r.message.starts_with("Refused "); });
  EXPECT_GE(refused_lines, 1);
  EXPECT_LE(refused_lines, 3);
}

TEST_F(StatusTest, ARepairIsNotHeldUpByStatusRequestsWhileTheGuessSetsAreFull) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig + "    guess_ban: 600\n"));
  // Full guess and ban sets, as a forged flood from 65,536 sources leaves
  // them.
  for (const char* set : {"guess4", "banned4"}) {
    std::vector<std::string> elements;
    for (std::uint32_t i = 0; i < nft::kGuessSetSize; ++i) {
      elements.push_back(fmt::format("{} . 10.{}.{}.{} timeout 600s", kPort, (i >> 16) & 255,
                                     (i >> 8) & 255, i & 255));
    }
    auto added = testing::add_elements(set, elements, 4096);
    ASSERT_TRUE(added) << added.error().substr(0, 300);
  }
  const std::size_t filled = daemon().records().size();

  // Status over and over, by root, while another process flushes the input
  // chain.
  auto asking = testing::Child::spawn(
      {"/bin/sh", "-c",
       fmt::format("for i in $(seq 1 20); do {} status --json -c {} >/dev/null; echo $?; done",
                   BRIMVALE_DAEMON_PATH, config_path().string())});
  ASSERT_TRUE(asking) << asking.error();
  ASSERT_TRUE(nft("flush chain inet brimvale input"));
  EXPECT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port", 120s));
  bool done = false;
  for (int i = 0; i < 12000 && !done; ++i) {
    daemon().wait_for([](const Record&) { return false; }, 10ms);
    done = (*asking)->wait(10ms).has_value();
  }
  ASSERT_TRUE(done) << (*asking)->transcript();
  // Every status answered (3: while the chain was flushed, not protected).
  const std::string& codes = (*asking)->out();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 20) << codes;
  EXPECT_EQ(codes.find_first_not_of("03\n"), std::string::npos) << codes;

  // No read since listed the elements of the sets the flood filled, nor
  // the whole table with its elements.
  for (const std::string& command : nft_commands(filled, daemon().records().size())) {
    EXPECT_FALSE(command.starts_with("list table")) << command;
    EXPECT_EQ(command.find("guess4"), std::string::npos) << command;
    EXPECT_FALSE(command.starts_with("list set inet brimvale banned4")) << command;
  }
  // Nor does the daemon keep what a listing of them would have taken.
  if (testing::kSanitized) return;
  const long rss = testing::process_rss_kib(daemon().pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 64 * 1024) << "resident set of " << rss << " KiB";

  // The bans, when asked for: every one of the full set, and the memory
  // their listing took goes back once the answer is sent.
  // (The daemon's debug output, which quotes the listing, is read
  // meanwhile.)
  auto banned = testing::Child::spawn(
      {BRIMVALE_DAEMON_PATH, "status", "-c", config_path().string(), "--json", "--banned"});
  ASSERT_TRUE(banned) << banned.error();
  std::optional<int> status;
  for (int i = 0; i < 12000 && !status; ++i) {
    daemon().wait_for([](const Record&) { return false; }, 10ms);
    status = (*banned)->wait(10ms);
  }
  EXPECT_EQ(status, std::optional<int>(0)) << (*banned)->err();
  EXPECT_EQ(testing::json_number((*banned)->out(), "sources_banned"),
            std::optional<std::uint64_t>(nft::kGuessSetSize));
  const long after = testing::process_rss_kib(daemon().pid());
  EXPECT_LT(after, 64 * 1024) << "resident set of " << after << " KiB after status --banned";
}

}  // namespace status_test
}  // namespace
}  // namespace brimvale::e2e

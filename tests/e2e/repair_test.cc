// Living beside other tools: the protection comes back after another process
// changes the table, one daemon per namespace, used values across a restart,
// readiness for systemd, and configuration files that are not what they seem.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "support/test_support.h"

namespace brimvale::e2e {
namespace {
namespace repair_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 3;
constexpr std::uint64_t kTolerance = 4;
const std::string kPsk = "e2e-repair-psk-of-sixteen-bytes";

std::string config_for(std::initializer_list<std::uint16_t> ports, std::uint64_t period = kPeriod,
                       std::uint64_t tolerance = kTolerance) {
  testing::YamlConfig config;
  for (std::uint16_t port : ports) {
    config.port(port, testing::YamlPort().psk(kPsk).period(period).tolerance(tolerance));
  }
  return config.text();
}

std::string own_command_name() {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

// ---------------------------------------------------------------------------
// Repair

struct SabotageCase {
  std::string name;
  std::string commands;  // what another process does to the table
};

class RepairTest : public DaemonTestWithParam<SabotageCase> {};

TEST_P(RepairTest, ProtectionReturns) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({kPort})));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));

  auto done = nft(GetParam().commands);
  ASSERT_TRUE(done) << done.error();

  auto warned = daemon().wait_for_message(
      "WARN", fmt::format("Ruleset changed by another process ({}, pid {}), restoring protection",
                          own_command_name(), getpid()));
  ASSERT_TRUE(warned) << "no warning about the change";
  // How fast is the benchmark's business; here it must happen at all.
  auto restored = daemon().wait_for_message("INFO", "Protection restored for 1 port");
  ASSERT_TRUE(restored) << "the protection was not restored";

  // Unknocked attempts are refused again, and a fresh knock opens.
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  Publication fresh = publication_after(kPort, *warned);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, fresh.seq, Outcome::kConnected));
}

INSTANTIATE_TEST_SUITE_P(
    Sabotage, RepairTest,
    ::testing::Values(
        // What a distribution's firewall service loads on every start and reload.
        SabotageCase{"FlushRulesetFile",
                     "flush ruleset\n"
                     "add table inet filter\n"
                     "add chain inet filter input { type filter hook input priority 0; policy "
                     "accept; }\n"},
        SabotageCase{"DeleteTable", "delete table inet brimvale"},
        SabotageCase{"DeleteValidSet",
                     fmt::format("flush chain inet brimvale port_{0}\n"
                                 "delete set inet brimvale valid_seq",
                                 kPort)},
        SabotageCase{"FlushInputChain", "flush chain inet brimvale input"},
        SabotageCase{"FlushPreroutingChain", "flush chain inet brimvale prerouting"},
        SabotageCase{"DeleteDispatchElement",
                     fmt::format("delete element inet brimvale ports {{ {} }}", kPort)},
        SabotageCase{"AcceptRuleFirst",
                     fmt::format("insert rule inet brimvale input tcp dport {} accept", kPort)}),
    [](const auto& info) { return info.param.name; });

// A process that calls itself what the daemon is called is still another
// process: its flush is repaired like any other.
using BorrowedNameTest = DaemonTest;

TEST_F(BorrowedNameTest, AProcessUnderTheDaemonsNameIsRepairedAfter) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({kPort})));
  const std::string daemon_name = "brimvale-nftabl";  // its 15-character command name

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, daemon_name.c_str());
    _exit(nft("flush ruleset") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(daemon().wait_for_message(
      "WARN", fmt::format("Ruleset changed by another process ({}, pid {}), restoring protection",
                          daemon_name, child)));
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

using QuietTest = DaemonTest;

TEST_F(QuietTest, NormalWorkIsNeverTakenForAChange) {
  const std::vector<std::uint16_t> ports = {3001, 3002, 3003};
  for (std::uint16_t port : ports) ASSERT_NO_FATAL_FAILURE(serve(port));
  // A tolerance of 3 keeps each value valid for 7 s after its boundary: on
  // a loaded machine the SYN may go out seconds after the test read the
  // publication.
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({3001, 3002, 3003}, 4, 3)));

  // Five boundaries of a period of 4 (about 20 s), with knocks used on the
  // way so that the kernel itself adds used values too.
  for (int boundary = 0; boundary < 5; ++boundary) {
    for (std::uint16_t port : ports) {
      Publication pub = next_boundary_publication(port, 7, 10s);
      ASSERT_FALSE(HasFailure());
      EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, pub.port, pub.seq, Outcome::kConnected));
    }
  }
  for (const Record& r : daemon().records()) {
    EXPECT_NE(r.level, "WARN") << r.message;
    EXPECT_NE(r.message, "Protection restored for 3 ports");
  }
}

// ---------------------------------------------------------------------------
// One daemon per network namespace

using SecondInstanceTest = DaemonTest;

TEST_F(SecondInstanceTest, IsRefusedAndTheFirstKeepsProtecting) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({kPort})));

  auto second = Daemon::start({"-c", config_path().string(), "--state-file",
                               (dir_.path() / "second-used-values").string()});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->wait_for_message(
      "ERROR", "Another brimvale-nftables is running in this network namespace"));
  EXPECT_TRUE((*second)->wait_for_message("ERROR", "Fatal error, exiting"));
  EXPECT_EQ((*second)->wait_exit(5s), std::optional<int>(1));

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  Publication pub = next_boundary_publication(kPort, kPeriod + kTolerance);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kConnected));
}

// ---------------------------------------------------------------------------
// Used values across a restart

using RestartTest = DaemonTest;

TEST_F(RestartTest, AUsedValueStaysRefusedAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  // A long period, so that the restart falls into the same one.
  const std::string yaml = config_for({kPort}, 30, 10);
  ASSERT_NO_FATAL_FAILURE(start_daemon(yaml));
  Publication pub = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  auto knocked = try_connect(AF_INET, kPort, pub.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  ASSERT_TRUE(std::filesystem::exists(state_path())) << "no state file at exit";
  ASSERT_NO_FATAL_FAILURE(start_daemon(yaml));
  EXPECT_FALSE(std::filesystem::exists(state_path())) << "the state file outlived the start-up";

  auto again = daemon().publications();
  const bool republished =
      std::any_of(again.begin(), again.end(), [&](const Publication& p) { return p.seq == pub.seq; });
  ASSERT_TRUE(republished) << "the restart fell into another period";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kTimedOut))
      << "a knock used before the restart opened the port again";
}

// ---------------------------------------------------------------------------
// systemd readiness

using NotifyTest = DaemonTest;

TEST_F(NotifyTest, ReadinessReloadAndStopAreToldInOrder) {
  const std::string socket_path = (dir_.path() / "notify").string();
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testing::ScopedEnv notify("NOTIFY_SOCKET", socket_path.c_str());

  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({kPort})));
  daemon().signal(SIGHUP);
  ASSERT_TRUE(daemon().wait_for_message("INFO", "No changes, not reapplying config"));
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));

  std::vector<std::string> messages;
  char buf[4096];
  for (ssize_t n; (n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
    std::string text(buf, static_cast<std::size_t>(n));
    // The monotonic time of a reload differs from run to run.
    if (text.starts_with("RELOADING=1\n")) text = "RELOADING=1";
    messages.push_back(text);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "READY=1\nSTATUS=Protecting 1 port",
                          "RELOADING=1",
                          "READY=1\nSTATUS=Protecting 1 port",
                          "STOPPING=1",
                      }));
}

// ---------------------------------------------------------------------------
// Configuration files that are not what they seem

struct OddFileCase {
  std::string name;
  std::function<void(const std::filesystem::path&)> make;
  std::string error_start;
};

class OddConfigFileTest : public DaemonTestWithParam<OddFileCase> {};

TEST_P(OddConfigFileTest, IsRefusedAtOnce) {
  const OddFileCase& c = GetParam();
  const auto path = dir_.path() / "odd.yaml";
  c.make(path);
  // A file that would block a reader (a FIFO, a device) is refused, not
  // waited on: the daemon ends by itself, well inside the limits.
  ASSERT_NO_FATAL_FAILURE(launch({"-c", path.string()}));
  auto failed = wait_for_prefix("ERROR", "Unable to load config: " + c.error_start, 30s);
  EXPECT_TRUE(failed);
  EXPECT_EQ(daemon().wait_exit(30s), std::optional<int>(1));
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE(*table);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddConfigFileTest,
    ::testing::Values(
        OddFileCase{"Fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                    "Unable to parse config at"},
        OddFileCase{"DevZero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
                    "Unable to parse config at"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A file rewritten in place while the daemon reloads

using HalfWrittenTest = DaemonTest;

TEST_F(HalfWrittenTest, IsNeverApplied) {
  constexpr std::uint16_t kFirst = 2223;
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_for({kPort})));

  // The new file names port 2223 before 2222: cut anywhere in between, it
  // is valid YAML that leaves port 2222 open.
  const std::string full = config_for({kFirst, kPort});
  const std::size_t cut = full.find(fmt::format("  {}:", kPort));
  ASSERT_NE(cut, std::string::npos);
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    while (writing) {
      // In place, as an editor without a rename or a redirection does.
      const int fd = ::open(config_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) break;
      (void)!::write(fd, full.data(), cut);
      std::this_thread::sleep_for(15ms);
      (void)!::write(fd, full.data() + cut, full.size() - cut);
      ::close(fd);
      std::this_thread::sleep_for(15ms);
    }
  });
  // Each reload ends one way or another while the writer goes on.
  for (int i = 0; i < 3; ++i) {
    daemon().signal(SIGHUP);
    EXPECT_TRUE(daemon().wait_for(
        [](const Record& r) {
          return r.message == "Reloaded configuration" ||
                 r.message == "Continuing with old config." ||
                 r.message == "No changes, not reapplying config";
        },
        5s));
  }
  writing = false;
  writer.join();

  // However each reload ended, port 2222 stayed protected.
  EXPECT_TRUE(nft(fmt::format("list chain inet brimvale port_{}", kPort)))
      << "a half-written file was applied";
  for (const Record& r : daemon().records()) {
    EXPECT_EQ(r.message.find(fmt::format("delete chain inet brimvale port_{}", kPort)),
              std::string::npos)
        << "a reload removed port " << kPort;
  }
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

}  // namespace repair_test
}  // namespace
}  // namespace brimvale::e2e

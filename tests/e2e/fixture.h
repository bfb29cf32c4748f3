// The fixture of every end-to-end test: a fresh network namespace per test,
// echo servers on the ports under test, the daemon started on a config file
// in a private temporary directory, and a tear-down that stops all of it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "harness.h"
#include "support/child_process.h"
#include "support/config_builder.h"
#include "support/test_support.h"
#include "sys/control_socket.h"

namespace brimvale::e2e {

inline std::string family_name(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and nftables";
    auto fresh = enter_fresh_netns();
    ASSERT_TRUE(fresh) << fresh.error();
    // The daemon's control socket, and the clients that look for it, in a
    // runtime directory of the test's own.
    ASSERT_EQ(setenv(kRuntimeDirVariable, run_dir_.path().c_str(), 1), 0);
  }

  void TearDown() override {
    if (daemon_ && HasFailure()) {
      // Whatever the daemon still had to say helps to read the failure.
      daemon_->wait_for([](const Record&) { return false; }, 200ms);
      std::cout << daemon_->transcript();
    }
    daemon_.reset();
    servers_.clear();
    unsetenv(kRuntimeDirVariable);
  }

  void serve(std::uint16_t port) {
    auto server = TestServer::start_loopback(port, TestServer::Mode::kEcho);
    ASSERT_TRUE(server) << server.error();
    servers_.push_back(std::move(*server));
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.yaml"; }

  void write_config(std::string_view yaml) const { dir_.write("config.yaml", yaml); }

  /// Where the daemon keeps used values across a restart in these tests.
  std::filesystem::path state_path() const { return dir_.path() / "used-values"; }

  /// Starts the daemon with args (and a state file in the test's directory
  /// unless args name one), without waiting.
  void launch(std::vector<std::string> args, Daemon::Output output = Daemon::Output::Pipe) {
    if (std::find(args.begin(), args.end(), "--state-file") == args.end()) {
      args.push_back("--state-file");
      args.push_back(state_path().string());
    }
    auto started = Daemon::start(args, output);
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
  }

  /// How much the daemon logs. Info for a test that asks it much (status,
  /// unban) while waiting for no record: its debug output (every listing)
  /// would fill the pipe, which is read only while a test waits for a record.
  enum class Log { Debug, Info };

  /// Writes the config, starts the daemon and waits until its main loop runs.
  void start_daemon(std::string_view yaml, Log log = Log::Debug,
                    Daemon::Output output = Daemon::Output::Pipe) {
    write_config(yaml);
    std::vector<std::string> args{"-c", config_path().string()};
    if (log == Log::Debug) args.insert(args.begin(), "--debug");
    ASSERT_NO_FATAL_FAILURE(launch(std::move(args), output));
    ASSERT_TRUE(daemon_->wait_for_message("INFO", "Setup done, starting main loop"))
        << "the daemon did not finish its start-up";
  }

  Daemon& daemon() { return *daemon_; }

  /// The next publication for port; fails the test when none comes in time.
  Publication next_publication(std::uint16_t port, Millis timeout = 30s) {
    auto pub = daemon_->wait_for_publication(port, timeout);
    if (!pub) {
      ADD_FAILURE() << "no knock value published for port " << port;
      return {};
    }
    EXPECT_TRUE(pub->added) << "adding knock value " << pub->seq << " for port " << port
                            << " did not succeed";
    return *pub;
  }

  /// The next publication for port that a tick made at a period boundary:
  /// its timeout is the full period plus tolerance. (Start-up and reloads
  /// publish every value valid at their moment, some with shorter timeouts.)
  Publication next_boundary_publication(std::uint16_t port, std::uint64_t full_timeout,
                                        Millis timeout = 30s) {
    for (int i = 0; i < 8; ++i) {
      Publication pub = next_publication(port, timeout);
      if (::testing::Test::HasFailure()) return pub;
      if (!pub.by_change && pub.timeout == full_timeout) return pub;
    }
    ADD_FAILURE() << "no boundary publication for port " << port;
    return {};
  }

  /// The first publication for port that comes after record index.
  Publication publication_after(std::uint16_t port, std::size_t index, Millis timeout = 30s) {
    for (;;) {
      auto pub = daemon_->wait_for_publication(port, timeout);
      if (!pub) {
        ADD_FAILURE() << "no knock value published for port " << port << " after record " << index;
        return {};
      }
      if (pub->record > index) {
        EXPECT_TRUE(pub->added) << "adding knock value " << pub->seq << " for port " << port
                                << " did not succeed";
        return *pub;
      }
    }
  }

  /// The next record with this level whose message starts with prefix.
  std::optional<std::size_t> wait_for_prefix(std::string_view level, std::string_view prefix,
                                             Millis timeout = 30s) {
    return daemon_->wait_for(
        [&](const Record& r) { return r.level == level && r.message.starts_with(prefix); },
        timeout);
  }

  /// Waits until the daemon has served everything that came before: an
  /// unchanged reload is logged only after the records read before it.
  void settle() {
    daemon_->signal(SIGHUP);
    ASSERT_TRUE(daemon_->wait_for_message("INFO", "No changes, not reapplying config"));
  }

  /// How many of the daemon's records so far have a message that pred
  /// holds for.
  std::size_t count_messages(const std::function<bool(const std::string&)>& pred) const {
    const auto& records = daemon_->records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const Record& r) { return pred(r.message); }));
  }

  /// The messages of the nft commands the daemon ran in records [from, to).
  std::vector<std::string> nft_commands(std::size_t from, std::size_t to) const {
    constexpr std::string_view kRunning = "Running nft command: ";
    std::vector<std::string> commands;
    const auto& records = daemon_->records();
    for (std::size_t i = from; i < std::min(to, records.size()); ++i) {
      if (records[i].level == "DEBUG" && records[i].message.starts_with(kRunning)) {
        commands.push_back(records[i].message.substr(kRunning.size()));
      }
    }
    return commands;
  }

  /// `brimvale-nftables status` on the test's configuration, run in the
  /// calling thread's network namespace.
  testing::ProgramResult status(bool json) {
    return command({"status", "-c", config_path().string()}, json ? "--json" : "");
  }

  /// brimvale-nftables with args (and extra, when not empty), run to its
  /// end in the calling thread's network namespace; as_nobody: as the user
  /// nobody (with groups as its supplementary groups), without privileges.
  testing::ProgramResult command(std::vector<std::string> args, std::string extra = {},
                                 bool as_nobody = false, const std::vector<gid_t>& groups = {}) {
    std::vector<std::string> argv{BRIMVALE_DAEMON_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!extra.empty()) argv.push_back(extra);
    if (as_nobody) argv = testing::as_user(65534, 65534, argv, groups);
    auto ran = testing::run_program(argv, 30s);
    EXPECT_TRUE(ran) << ran.error();
    return ran.value_or(testing::ProgramResult{});
  }

  /// Where the daemon's control socket lives in these tests.
  const std::filesystem::path& run_dir() const { return run_dir_.path(); }

  /// One counter of `status --json` (with one port configured: that port's),
  /// or nullopt with a failure.
  std::optional<std::uint64_t> status_number(std::string_view key) {
    const testing::ProgramResult report = status(true);
    auto value = testing::json_number(report.out, key);
    EXPECT_TRUE(value) << "no " << key << " in: " << report.out << report.err;
    return value;
  }

  /// Signals the daemon and expects the clean exit path with status 0.
  void stop_daemon(int sig) {
    daemon_->signal(sig);
    EXPECT_TRUE(daemon_->wait_for_message("INFO", "Received exit signal"));
    // The line goes on to say what the ports are left as.
    EXPECT_TRUE(daemon_->wait_for([](const Record& r) {
      return r.level == "INFO" && r.message.starts_with("Cleanup done, exiting: ");
    }, 30s));
    auto status = daemon_->wait_exit(10s);
    ASSERT_TRUE(status) << "the daemon did not exit";
    EXPECT_EQ(*status, 0);
  }

  TempDir dir_;
  /// Others may pass through, as through /run/brimvale-nftables.
  TempDir run_dir_{0755};
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::unique_ptr<TestServer>> servers_;
};

template <class Param>
class DaemonTestWithParam : public DaemonTest, public ::testing::WithParamInterface<Param> {};

/// Expects a connection attempt to end as expected; on a connection, also
/// expects the echo server to answer through it.
inline void expect_attempt(int family, std::uint16_t port, std::optional<std::uint32_t> seq,
                           Outcome expected) {
  SCOPED_TRACE(fmt::format("{} port {} seq {}", family_name(family), port,
                           seq ? std::to_string(*seq) : "chosen by the kernel"));
  Millis timeout = expected == Outcome::kConnected ? kAnswerTimeout
                   : expected == Outcome::kRefused ? kRefusalTimeout
                                                   : kUnansweredAfter;
  auto attempt = try_connect(family, port, seq, timeout);
  ASSERT_EQ(outcome_name(attempt.outcome), outcome_name(expected)) << attempt.detail;
  if (attempt.outcome == Outcome::kConnected) {
    EXPECT_EQ(exchange(attempt.fd, "ping\n", kAnswerTimeout), "ping\n");
  }
}

}  // namespace brimvale::e2e

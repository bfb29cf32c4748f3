// The built daemon as a process: command line, privilege reduction and the
// start-up failures up to the configuration load, with their exact lines and
// exit statuses. No test here gets as far as the ruleset; as a safeguard,
// when run as root each child gets a network namespace of its own anyway.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "support/child_process.h"
#include "support/config_builder.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The path in the BRIMVALE_DAEMON_BINARY macro is the program every test here runs, either
// directly through daemon_args or as the command that setpriv starts.
constexpr const char* kDaemon = BRIMVALE_DAEMON_BINARY;
// PrivilegedProcessTest skips its tests when nothing executable is at this path.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Result of one child run; a spawn failure, a namespace failure or a timeout returns it untouched,
// so status stays -1 and every status check fails.
struct Outcome {
  int status = -1;  // exit status, or -1 when not exited normally
  // Number of the signal that ended the child, or 0 when it exited on its own.
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  // When set, the child's stdout is a pipe with no read end open, so its writes fail with a broken
  // pipe instead of being collected.
  bool stdout_without_reader = false;
};

/// Runs argv (argv[0] a path) with a 10 s limit and collects its output.
Outcome run(const std::vector<std::string>& argv, RunOptions options = {}) {
  Outcome outcome;
  // As root the child gets a network namespace of its own: the test thread
  // makes it, forks the child into it, and goes back.
  std::unique_ptr<testing::NetnsScope> netns;
  // A namespace is made only as root; if making it fails, the failure is recorded and the empty
  // Outcome returned before anything is spawned.
  if (geteuid() == 0) {
    auto entered = testing::NetnsScope::enter();
    if (!entered) {
      ADD_FAILURE() << entered.error();
      return outcome;
    }
    netns = std::move(*entered);
  }
  testing::ChildIo io;
  std::optional<testing::Pipe> unread;
  if (options.stdout_without_reader) {
    auto made = testing::make_pipe();
    EXPECT_TRUE(made) << made.error();
    if (!made) return outcome;
    unread = std::move(*made);
    // The read end is dropped before the spawn, so the pipe has no reader by the time the child
    // first writes.
    unread->read = UniqueFd();
    // The child's stdout becomes the write end; out() then has nothing to collect.
    io.stdout_fd = unread->write.get();
  }
  auto child = testing::Child::spawn(argv, io);
  // Reset only after the spawn, so the child is already forked inside the namespace while the rest
  // of the test runs outside it.
  netns.reset();
  // The test's own copy of the pipe goes here, leaving the child's stdout as the only end still in
  // use.
  unread.reset();
  EXPECT_TRUE(child) << child.error();
  if (!child) return outcome;

  // An empty result means the 10 s limit passed; the last argument names the run in the failure.
  const std::optional<int> status = (*child)->wait(10s);
  if (!status) {
    ADD_FAILURE() << "timed out: " << argv.back();
    return outcome;
  }
  outcome.out = (*child)->out();
  outcome.err = (*child)->err();
  outcome.signal = (*child)->killed_by();
  // A child killed by a signal keeps status -1, so a test expecting 0, 1 or 2 cannot pass on a
  // crash.
  if (outcome.signal == 0) outcome.status = *status;
  return outcome;
}

// Prepends the daemon's path, e.g. {"-c", p} becomes {kDaemon, "-c", p}.
std::vector<std::string> daemon_args(std::vector<std::string> args) {
  args.insert(args.begin(), kDaemon);
  return args;
}

/// The log lines of stdout without their timestamps; fails on a line whose
/// timestamp is malformed.
std::vector<std::string> log_lines(const std::string& out) {
  // Every line of stdout must carry a timestamp; any other line adds a failure and is left out of
  // the result.
  std::vector<std::string> lines;
  for (const std::string& line : testing::split_lines(out)) {
    if (std::optional<std::string> rest = testing::strip_timestamp(line)) {
      lines.push_back(*rest);
    } else {
      ADD_FAILURE() << "not a log line: " << line;
    }
  }
  return lines;
}

// The three log lines of a failed load; display is the error text that follows the prefix, used
// whole or as a prefix depending on the case.
std::vector<std::string> load_failure_lines(const std::string& display) {
  return {"INFO brimvale_nftables - brimvale for nftables starting",
          "ERROR brimvale_nftables - Unable to load config: " + display,
          "ERROR brimvale_nftables - Fatal error, exiting"};
}

TEST(ProcessTest, HelpAndVersionGoToStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> in_stdout;
  };
  // The -h case with -c /nonexistent and the -V case with --debug show that help and version end
  // the run with status 0 before any configuration is read.
  const Case cases[] = {
      {{"--help"},
       {"TCP Sequence number-based knocking; nftables based server protector", "--debug",
        "Enable debug logging", "-c,--config CONFIG", "Configuration path",
        "/etc/brimvale-nftables/config.yaml"}},
      {{"-h", "-c", "/nonexistent"}, {"Configuration path"}},
      {{"--version"}, {fmt::format("brimvale-nftables {}\n", kVersion)}},
      {{"-V", "--debug"}, {fmt::format("brimvale-nftables {}\n", kVersion)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = run(daemon_args(c.args));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    for (const std::string& text : c.in_stdout) {
      EXPECT_NE(outcome.out.find(text), std::string::npos) << text << " in\n" << outcome.out;
    }
  }
  // Checks that the whole stdout of --version is the single version line, not just that it
  // contains it.
  EXPECT_EQ(run(daemon_args({"--version"})).out, fmt::format("brimvale-nftables {}\n", kVersion));
}

TEST(ProcessTest, UsageErrorsGoToStderrWithStatusTwo) {
  // An unknown option, -c without its value and a stray positional argument are each rejected with
  // status 2, with stderr alone carrying the message.
  for (const auto& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-c"},
                           std::vector<std::string>{"extra-argument"}}) {
    SCOPED_TRACE(args.front());
    const Outcome outcome = run(daemon_args(args));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err, "");
  }
}

// Runs its tests only as root and only where setpriv can be executed.
class PrivilegedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  }
};

// With CAP_NET_ADMIN gone from the bounding and inheritable sets, even --help fails with status 1
// and only stderr output, so the capability drop comes before the command line is parsed.
TEST_F(PrivilegedProcessTest, CapabilitiesWithoutNetAdminFailBeforeTheCommandLine) {
  for (const auto& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--version"},
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-c", "/nonexistent"}}) {
    SCOPED_TRACE(args.front());
    // Root with every capability but CAP_NET_ADMIN in its permitted set.
    std::vector<std::string> argv = {kSetpriv, "--bounding-set=-net_admin",
                                     "--inh-caps=-net_admin", kDaemon};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "Failed to drop caps, re-run as root?\n"
              "Unable to drop capabilities: caps error: capset failure: Operation not permitted "
              "(os error 1)\n");
  }
}

// Uid and gid 65534 with no supplementary groups have no capabilities, yet help works and the load
// fails the ordinary way, with the usual three log lines and nothing on stderr.
TEST_F(PrivilegedProcessTest, WithoutAnyCapabilityStartUpGoesOn) {
  const std::vector<std::string> nobody = {kSetpriv, "--reuid=65534", "--regid=65534",
                                           "--clear-groups", kDaemon};
  std::vector<std::string> help = nobody;
  help.push_back("--help");
  const Outcome help_outcome = run(help);
  EXPECT_EQ(help_outcome.status, 0);
  EXPECT_NE(help_outcome.out.find("Configuration path"), std::string::npos);

  std::vector<std::string> load = nobody;
  load.insert(load.end(), {"-c", "/nonexistent-brimvale/config.yaml"});
  const Outcome outcome = run(load);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(log_lines(outcome.out),
            load_failure_lines("Unable to access config at '/nonexistent-brimvale/config.yaml': "
                               "No such file or directory (os error 2)"));
}

TEST_F(PrivilegedProcessTest, WithoutNetAdminOneLineSaysWhatItNeeds) {
  TempDir dir;
  // Readable by nobody, as a root-owned file would not be.
  const std::string path = dir.write(
      "config.yaml",
      testing::YamlConfig().port(22, testing::YamlPort().psk("a long enough secret")).text(), 0644);
  // The directory must be searchable by uid 65534 for the file's 0644 mode to matter.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const Outcome outcome = run({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                               kDaemon, "-c", path});
  EXPECT_EQ(outcome.status, 1);
  const std::vector<std::string> lines = log_lines(outcome.out);
  // Only the last two lines are fixed; whatever the daemon logs before them is not checked.
  ASSERT_GE(lines.size(), 2u) << outcome.out;
  EXPECT_EQ(lines[lines.size() - 2],
            "ERROR brimvale_nftables - brimvale-nftables needs CAP_NET_ADMIN: run it as root or "
            "give it that capability");
  EXPECT_EQ(lines.back(), "ERROR brimvale_nftables - Fatal error, exiting");
  // The capability message must appear before any nft command is run or logged.
  EXPECT_EQ(outcome.out.find("nft command"), std::string::npos) << "an nft command ran: " << outcome.out;
}

// Root normally reads a mode 0 file through CAP_DAC_OVERRIDE, so getting Permission denied shows
// that capability is gone by the time the configuration is read.
TEST_F(PrivilegedProcessTest, ConfigIsReadWithoutTheRightToBypassPermissions) {
  TempDir dir;
  const std::string path = testing::YamlConfig().port(22, testing::YamlPort().psk("x")).write(dir);
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  const Outcome outcome = run(daemon_args({"-c", path}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(log_lines(outcome.out),
            load_failure_lines(fmt::format(
                "Unable to access config at '{}': Permission denied (os error 13)", path)));
}

TEST(ProcessTest, ConfigurationThatCannotBeLoadedEndsWithStatusOne) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string display_prefix;  // the whole display text when exact
    bool exact;
    // An empty also_contains always matches, because find("") returns 0, so cases without it skip
    // that check.
    std::string also_contains = "";
  };
  const std::string missing = (dir.path() / "missing.yaml").string();
  const std::string directory = (dir.path() / "a-directory").string();
  std::filesystem::create_directory(directory);
  const std::string empty = dir.write("empty.yaml", "");
  const std::string comments = dir.write("comments.yaml", "# nothing here\n");
  const std::string invalid = dir.write("invalid.yaml", "ports: 5\n");
  const std::string unparsable = dir.write("unparsable.yaml", "ports: [unclosed\n");
  // The port has a period but no psk, which fails validation rather than parsing.
  const std::string no_psk =
      testing::YamlConfig().port(22, testing::YamlPort().period(30)).write(dir, "no-psk.yaml");
  const Case cases[] = {
      {"missing", missing,
       fmt::format("Unable to access config at '{}': No such file or directory (os error 2)",
                   missing),
       true},
      {"directory", directory, fmt::format("Unable to parse config at '{}': ", directory), false,
       "Is a directory (os error 21)"},
      {"empty", empty,
       fmt::format("Unable to parse config at '{}': EOF while parsing a value", empty), true},
      {"only comments", comments,
       fmt::format("Unable to parse config at '{}': EOF while parsing a value", comments), true},
      {"wrong type", invalid, fmt::format("Unable to parse config at '{}': ", invalid), false,
       "invalid type: "},
      {"syntax", unparsable, fmt::format("Unable to parse config at '{}': ", unparsable), false},
      {"no psk", no_psk,
       fmt::format("Unable to validate config at '{}': __all__: Validation error: Missing psk "
                   "for ports",
                   no_psk),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(daemon_args({"-c", c.path}));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = log_lines(outcome.out);
    const std::vector<std::string> expected = load_failure_lines(c.display_prefix);
    // Any extra line, such as a nft step, fails the case here, before the line-by-line comparison.
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    EXPECT_EQ(lines[0], expected[0]);
    if (c.exact) {
      EXPECT_EQ(lines[1], expected[1]);
    } else {
      EXPECT_TRUE(lines[1].starts_with(expected[1])) << lines[1];
    }
    EXPECT_NE(lines[1].find(c.also_contains), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], expected[2]);
  }
}

TEST(ProcessTest, WithoutConfigOptionTheDefaultPathIsRead) {
  const char* path = "/etc/brimvale-nftables/config.yaml";
  // A real configuration at the default path would change the outcome, so the test is skipped
  // rather than reading it.
  if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  const Outcome outcome = run(daemon_args({"--debug"}));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(log_lines(outcome.out),
            load_failure_lines(fmt::format(
                "Unable to access config at '{}': No such file or directory (os error 2)", path)));
}

TEST(ProcessTest, ClosedStdoutIsReportedOnStderrAndDoesNotKill) {
  const Outcome outcome = run(daemon_args({"-c", "/nonexistent-brimvale/config.yaml"}),
                              {.stdout_without_reader = true});
  // A signal of 0 shows that the failed writes did not kill the process, even though nothing reads
  // its stdout.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.status, 1);
  // One report per lost record: starting, the load failure, the fatal line.
  std::size_t reports = 0;
  // Each match resumes the search one past its start, so every occurrence is counted once.
  for (std::size_t at = 0; (at = outcome.err.find("Broken pipe (os error 32)", at)) !=
                           std::string::npos;
       ++at) {
    ++reports;
  }
  // Three reports match the three log lines a failed load writes: the start, the load failure and
  // the fatal line.
  EXPECT_EQ(reports, 3u) << outcome.err;
}

}  // namespace
}  // namespace brimvale

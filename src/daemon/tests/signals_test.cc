/*
 * Checks that register_signals installs handlers for SIGTERM, SIGQUIT, SIGINT and SIGHUP that
 * raise the exit or reload flag of the SignalFlags passed in. It also checks that a failing
 * sigaction, injected through a second argument, stops registration and names the signal, and that
 * ignore_sigpipe turns a write to a closed pipe into EPIPE. All tests share the process's signal
 * dispositions, so each registration replaces the handlers of the one before.
 */
#include "daemon/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace brimvale {
namespace {

TEST(SignalsTest, InstallsSiginfoRestartHandlersWithEmptyMask) {
  static SignalFlags flags;
  ASSERT_TRUE(register_signals(flags));
  for (int sig : {SIGTERM, SIGQUIT, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    struct sigaction current {};
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    // Other flags may also be set; only these two are required, hence the mask before comparing.
    EXPECT_EQ(current.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
    EXPECT_NE(reinterpret_cast<void*>(current.sa_sigaction), reinterpret_cast<void*>(SIG_DFL));
    for (int other = 1; other < NSIG; ++other) {
      if (sigismember(&current.sa_mask, other) == 1) ADD_FAILURE() << "masks " << other;
    }
  }
  // Signals outside the table keep their default disposition.
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << sig;
  }
}

TEST(SignalsTest, EachSignalRaisesOnlyItsOwnFlag) {
  struct Case {
    int signal;
    bool exit;
    bool reload;
  };
  const Case cases[] = {
      {SIGTERM, true, false},
      {SIGQUIT, true, false},
      {SIGINT, true, false},
      {SIGHUP, false, true},
  };
  // The handlers refer to the flags for the rest of the process.
  static SignalFlags flags[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].signal);
    ASSERT_TRUE(register_signals(flags[i]));
    // raise returns only after the handler has run, so the flags can be read on the next line.
    ASSERT_EQ(raise(cases[i].signal), 0);  // the process survives it
    EXPECT_EQ(flags[i].exit_requested.load(), cases[i].exit);
    EXPECT_EQ(flags[i].reload_requested.load(), cases[i].reload);
  }
}

TEST(SignalsTest, RepeatedSignalsLeaveTheFlagRaisedOnce) {
  static SignalFlags flags;
  ASSERT_TRUE(register_signals(flags));
  // Three deliveries still leave a single true: exchange returns true once and then leaves false
  // behind, so the flag is not a counter.
  for (int i = 0; i < 3; ++i) raise(SIGHUP);
  EXPECT_TRUE(flags.reload_requested.exchange(false));
  EXPECT_FALSE(flags.reload_requested.load());
  EXPECT_FALSE(flags.exit_requested.load());
}

std::vector<int> g_installed;
int g_failing_signal = 0;

// Records every signal the code under test tries to install and fails with EINVAL for
// g_failing_signal; 0 matches no signal, since signal numbers start at 1.
int fake_sigaction(int sig, const struct sigaction*, struct sigaction*) {
  g_installed.push_back(sig);
  if (sig == g_failing_signal) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

TEST(SignalsTest, StopsAtTheFirstFailureAndNamesItsSignal) {
  struct Case {
    int failing;
    std::vector<int> attempted;
  };
  // The attempted lists give the install order 15, 3, 2, 1, which are SIGTERM, SIGQUIT, SIGINT and
  // SIGHUP on Linux. Each list ends at the failing signal, and with 0 all four are tried.
  const Case cases[] = {
      {SIGTERM, {15}},
      {SIGQUIT, {15, 3}},
      {SIGINT, {15, 3, 2}},
      {SIGHUP, {15, 3, 2, 1}},
      {0, {15, 3, 2, 1}},
  };
  static SignalFlags flags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    g_installed.clear();
    g_failing_signal = c.failing;
    auto result = register_signals(flags, fake_sigaction);
    EXPECT_EQ(g_installed, c.attempted);
    if (c.failing == 0) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::RegisterSignal);
    EXPECT_EQ(result.error().signal(), c.failing);
  }
}

TEST(SignalsTest, FailedSighupRendersAsRegisterSignalOne) {
  static SignalFlags flags;
  g_installed.clear();
  g_failing_signal = SIGHUP;
  auto result = register_signals(flags, fake_sigaction);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Unable to register signal 1: Invalid argument (os error 22)");
  EXPECT_EQ("Failed to register signal handlers: " + result.error().debug(),
            R"(Failed to register signal handlers: RegisterSignal { signal: 1, source: Os { code: 22, message: "Invalid argument" } })");
}

TEST(SignalsTest, IgnoredSigpipeTurnsAClosedPipeIntoEpipe) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  // Restores the default disposition so later tests see a closed pipe raise SIGPIPE again.
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace brimvale

// Runs test code in a forked child, for changes that must not reach the test
// process itself: capability sets, network namespaces.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace brimvale::testing_support {

struct ChildResult {
  bool exited_cleanly = false;  // exit status 0, not killed by the alarm
  std::string output;           // what the child's function returned
};

/// Runs fn in a child process and returns its text. The child is killed by
/// SIGALRM after timeout_secs, so a stuck socket call cannot hang the test.
inline ChildResult run_in_child(const std::function<std::string()>& fn,
                                unsigned timeout_secs = 10) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {false, "fork failed"};
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(timeout_secs);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<std::size_t>(n);
    }
    // _exit: the child must not run the parent's exit handlers or report
    // the parent's gtest results a second time.
    _exit(0);
  }
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace brimvale::testing_support

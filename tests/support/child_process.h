// Child processes for the tests: a function run in a forked child (for
// changes that must not reach the test process: capability sets, network
// namespaces), and programs run with their output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace brimvale::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct ChildResult {
  bool exited_cleanly = false;  // exit status 0, not killed by the alarm
  std::string output;           // what the child's function returned
};

/// Runs fn in a child process and returns its text. The child is killed by
/// SIGALRM after timeout_secs, so a stuck socket call cannot hang the test.
ChildResult run_in_child(const std::function<std::string()>& fn, unsigned timeout_secs = 10);

/// Both ends of a pipe (O_CLOEXEC).
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
[[nodiscard]] std::expected<Pipe, std::string> make_pipe();

/// How a Child's standard streams are connected.
struct ChildIo {
  int stdin_fd = -1;   // duplicated into the child; -1: a pipe fed with `input`
  int stdout_fd = -1;  // duplicated into the child; -1: captured into out()
  std::string input;   // written to the stdin pipe, which is closed after it
  int stderr_fd = -1;  // duplicated into the child; -1: captured into err()
};

/// A program run in a child process. The child dies with the test process
/// (PR_SET_PDEATHSIG), so that nothing it holds (a network namespace above
/// all) outlives a test that crashed; the destructor kills and reaps it.
class Child {
 public:
  /// Starts argv[0] (a path) with the rest of argv as arguments, in the
  /// calling thread's network namespace.
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, std::string> spawn(
      const std::vector<std::string>& argv, ChildIo io = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// Feeds input and collects output until pred holds; false on timeout.
  bool wait_until(const std::function<bool(const Child&)>& pred, Millis timeout);
  /// Feeds and collects until the child exits: its exit status, or 128 +
  /// signal; nullopt on timeout (the child is left running).
  std::optional<int> wait(Millis timeout);
  /// The signal that ended the child, 0 when it exited (or still runs).
  int killed_by() const { return killed_by_; }
  void signal(int sig) const;
  /// Feeds input and collects what is there, waiting at most max_wait for
  /// something to happen.
  void pump(Millis max_wait);
  /// Whether standard output or error may still bring more.
  bool output_open() const { return out_fd_ || err_fd_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::string transcript() const;

 private:
  Child() = default;
  bool reap();

  std::string name_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int killed_by_ = 0;
  UniqueFd in_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  std::string input_;
  std::size_t input_sent_ = 0;
  std::string out_;
  std::string err_;
};

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs argv to completion, collecting its output; killed when it outlives
/// timeout.
[[nodiscard]] std::expected<ProgramResult, std::string> run_program(
    const std::vector<std::string>& argv, Millis timeout);

/// argv run as another user (through setpriv): uid and gid, the given
/// supplementary groups (none by default) and no capabilities. Run by root.
std::vector<std::string> as_user(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                 const std::vector<gid_t>& groups = {});

/// User plus system CPU time of a process so far, in ms (/proc/PID/stat);
/// -1 when it cannot be read.
long process_cpu_ms(pid_t pid);

/// Resident set size of a process in KiB (/proc/PID/status); -1 when it
/// cannot be read.
long process_rss_kib(pid_t pid);

/// The largest resident set size the process has had so far, in KiB
/// (VmHWM of /proc/PID/status); -1 when it cannot be read.
long process_peak_rss_kib(pid_t pid);

}  // namespace brimvale::testing

/*
 * Runs test code and programs in forked child processes and collects what they write. run_in_child
 * forks to run a function, reads its returned text from a pipe until end of file, then reaps the
 * child. Child::spawn connects each standard stream either to a caller's descriptor or to a new
 * pipe. pump then moves bytes over those pipes, and wait_until and wait call it in 10 ms steps
 * until a predicate holds or reap sees the exit. run_program joins spawn and wait and kills on
 * timeout; the remaining functions read /proc figures and build a setpriv command line.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <sstream>
#include <string_view>
#include <fstream>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "support/errno_text.h"

namespace brimvale::testing {

ChildResult run_in_child(const std::function<std::string()>& fn, unsigned timeout_secs) {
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
    // The default action of SIGALRM ends the child, so WIFEXITED is false and exited_cleanly stays
    // false. Since output is written only after fn returns, a timed-out child leaves output empty.
    alarm(timeout_secs);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      // A caught exception is reported as text and the child still exits 0, so exited_cleanly
      // alone does not tell a throw from a return.
      out = std::string("exception: ") + e.what();
    }
    // write may take fewer bytes than asked, so loop on the remainder; a failed write exits 2,
    // which the parent sees as unclean.
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(2);
      done += static_cast<std::size_t>(n);
    }
    // _exit: the child must not run the parent's exit handlers or report
    // the parent's gtest results a second time.
    _exit(0);
  }
  // The parent drops its copy of the write end; otherwise it would itself hold a writer and read
  // would never see end of file.
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (;;) {
    // Reads until end of file, which comes once the child has exited or closed its end. EINTR
    // retries; any other error stops with what was read so far.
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

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs exec'd by other spawns, where an inherited writer
  // would delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(
    const std::vector<std::string>& argv, ChildIo io) {
  // A child that exits before it has read all its input (a client without
  // the capability, say) must show up as EPIPE, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Child> child(new Child());
  child->name_ = argv.at(0);
  child->input_ = std::move(io.input);

  Pipe in, out, err;
  // A pipe is made only for streams with a negative descriptor; the others leave their Pipe empty.
  for (auto [wanted, pipe] : {std::pair{io.stdin_fd < 0, &in}, std::pair{io.stdout_fd < 0, &out},
                              std::pair{io.stderr_fd < 0, &err}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    *pipe = std::move(*made);
  }
  const int child_in = io.stdin_fd >= 0 ? io.stdin_fd : in.read.get();
  const int child_out = io.stdout_fd >= 0 ? io.stdout_fd : out.write.get();
  const int child_err = io.stderr_fd >= 0 ? io.stderr_fd : err.write.get();

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls, since the test process may have threads.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG was
  // set.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would ever come; getppid then
    // differs, so give up.
    if (::getppid() != parent) ::_exit(127);
    // Copy each descriptor to 10 or above before the dup2 calls. If child_out were 0,
    // dup2(moved_in, 0) would otherwise close it before it reached 1. The copies are
    // close-on-exec; the dup2 targets are not.
    const int moved_in = ::fcntl(child_in, F_DUPFD_CLOEXEC, 10);
    const int moved_out = ::fcntl(child_out, F_DUPFD_CLOEXEC, 10);
    const int moved_err = ::fcntl(child_err, F_DUPFD_CLOEXEC, 10);
    if (moved_in < 0 || moved_out < 0 || moved_err < 0) ::_exit(127);
    if (::dup2(moved_in, 0) < 0 || ::dup2(moved_out, 1) < 0 || ::dup2(moved_err, 2) < 0) {
      ::_exit(127);
    }
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives fork and exec, so it is cleared to start the program with no
    // blocked signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  child->pid_ = pid;
  if (in.write) {
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    // With no input the write end is not kept: it closes when in goes out of scope, and the child
    // reads end of file at once.
    if (!child->input_.empty()) child->in_ = std::move(in.write);
  }
  // On return the parent's copies of the child's ends (in.read, out.write, err.write) are
  // destroyed. Only the child then holds the writers, so these reads reach end of file when it
  // exits.
  child->out_fd_ = std::move(out.read);
  child->err_fd_ = std::move(err.read);
  return child;
}

Child::~Child() {
  // Kill and reap, so no zombie outlives the object.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Child::reap() {
  if (exited_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs; the status is stored only once it
  // returns pid_.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    killed_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // A child killed by SIGKILL (9) gives 128 + 9 = 137, matching a shell's convention.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exited_;
}

void Child::pump(Millis max_wait) {
  pollfd fds[3];
  nfds_t count = 0;
  // Only descriptors still open are polled; pump clears each one when its stream ends.
  if (in_) fds[count++] = pollfd{in_.get(), POLLOUT, 0};
  if (out_fd_) fds[count++] = pollfd{out_fd_.get(), POLLIN, 0};
  if (err_fd_) fds[count++] = pollfd{err_fd_.get(), POLLIN, 0};
  // With nothing left to poll, sleep instead, so wait loops still pace at max_wait rather than
  // spin.
  if (count == 0) {
    std::this_thread::sleep_for(max_wait);
    return;
  }
  // A timeout or a failed poll, EINTR included, returns without doing anything.
  if (::poll(fds, count, static_cast<int>(max_wait.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (in_ && fds[i].fd == in_.get()) {
      const ssize_t n =
          ::write(in_.get(), input_.data() + input_sent_, input_.size() - input_sent_);
      if (n > 0) input_sent_ += static_cast<std::size_t>(n);
      // The child gets end of file once all input is written. An error other than EAGAIN also
      // drops in_, for example EPIPE when the child stopped reading; SIGPIPE is ignored, so this
      // is not fatal. EAGAIN keeps in_ for the next pump.
      if ((n < 0 && errno != EAGAIN) || input_sent_ == input_.size()) in_ = UniqueFd();
      continue;
    }
    // Any other ready descriptor is out_fd_ or err_fd_.
    UniqueFd& fd = fds[i].fd == out_fd_.get() ? out_fd_ : err_fd_;
    std::string& sink = &fd == &out_fd_ ? out_ : err_;
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fd = UniqueFd();
    }
  }
}

bool Child::wait_until(const std::function<bool(const Child&)>& pred, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked before the first pump, so one already true returns at once. The
  // deadline may be overshot by one 10 ms pump.
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(10ms);
  }
  return true;
}

std::optional<int> Child::wait(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The exit can be seen before all output has been read, hence the bounded drain after it.
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(10ms);
  }
  // Collect what is left; a grandchild may hold the pipes, so not forever.
  const auto drain_until = std::chrono::steady_clock::now() + 500ms;
  while (output_open() && std::chrono::steady_clock::now() < drain_until) pump(10ms);
  return status_;
}

void Child::signal(int sig) const {
  // After reaping the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Child::transcript() const {
  return fmt::format("--- {} (pid {}) stdout:\n{}\n--- stderr:\n{}\n---", name_, pid_, out_,
                     err_);
}

std::expected<ProgramResult, std::string> run_program(const std::vector<std::string>& argv,
                                                      Millis timeout) {
  auto child = Child::spawn(argv);
  if (!child) return std::unexpected(child.error());
  std::optional<int> status = (*child)->wait(timeout);
  if (!status) {
    (*child)->signal(SIGKILL);
    // After SIGKILL, allow 10 s to reap; if even that times out, the status becomes -1.
    status = (*child)->wait(10s);
  }
  return ProgramResult{status.value_or(-1), (*child)->out(), (*child)->err()};
}

long process_cpu_ms(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  // A missing process leaves the string empty; rfind then fails and -1 is returned.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: count the fields after its ")".
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // Adding 2 skips ") ", so the first field read is the state. For "1234 (a b) S 1 ..." the stream
  // starts at "S".
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  // Fields from 3 (state) on; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  if (utime < 0 || stime < 0) return -1;
  // Ticks to milliseconds: 250 ticks at 100 ticks per second give 2500 ms.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

namespace {

// A "{field}: {n} kB" line of /proc/PID/status.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    // The ':' must follow the name directly, so the name does not match a longer field that merely
    // starts with it.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // stol skips the leading blanks and stops at " kB": "VmRSS:\t  1234 kB" gives 1234.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

long process_rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

long process_peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

std::vector<std::string> as_user(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                 const std::vector<gid_t>& groups) {
  std::string group_list;
  for (gid_t g : groups) {
    if (!group_list.empty()) group_list += ',';
    group_list += std::to_string(g);
  }
  // With groups {4, 27} this gives "--groups=4,27"; with none, "--clear-groups" drops every
  // supplementary group. "--" keeps options in argv from being read as setpriv's own.
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid),
                                   groups.empty() ? "--clear-groups" : "--groups=" + group_list,
                                   "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace brimvale::testing

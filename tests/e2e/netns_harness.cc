#include "netns_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <span>
#include <stdexcept>

#include "protocol/clock.h"
#include "protocol/knock_key.h"

namespace brimvale::knock::testing {

namespace {

std::string errno_text(const char* what, int code = errno) {
  return fmt::format("{}: {}", what, std::strerror(code));
}

ino_t netns_inode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

// Read before main() runs, so before any test could have unshared.
const ino_t kStartNetns = netns_inode_of("/proc/self/ns/net");

ino_t current_netns() { return netns_inode_of("/proc/thread-self/ns/net"); }

std::expected<void, std::string> bring_lo_up() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(errno_text("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return std::unexpected(errno_text("SIOCGIFFLAGS lo"));
  }
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return std::unexpected(errno_text("SIOCSIFFLAGS lo"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> enter_fresh_netns() {
  ino_t before = current_netns();
  if (kStartNetns == 0 || before == 0) {
    return std::unexpected("cannot read the network namespace inodes");
  }
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(CLONE_NEWNET)"));
  ino_t now = current_netns();
  if (now == 0 || now == before || now == kStartNetns) {
    return std::unexpected("unshare(CLONE_NEWNET) left the thread in its old namespace");
  }

  // A fresh namespace has lo and nothing else.
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return std::unexpected(errno_text("if_nameindex"));
  std::vector<std::string> interfaces;
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) interfaces.emplace_back(i->if_name);
  ::if_freenameindex(names);
  if (interfaces != std::vector<std::string>{"lo"}) {
    return std::unexpected(fmt::format("the new namespace has other interfaces than lo: {}",
                                       fmt::join(interfaces, ", ")));
  }

  // ...and an empty ruleset: nft runs in a child, which inherits the thread's
  // namespace.
  auto nft = Child::spawn({"/usr/sbin/nft", "list", "ruleset"});
  if (!nft) return std::unexpected(nft.error());
  auto status = (*nft)->wait(10s);
  if (status != 0 || !(*nft)->out().empty()) {
    return std::unexpected("the new namespace does not have an empty ruleset: " +
                           (*nft)->transcript());
  }
  return bring_lo_up();
}

// ---------------------------------------------------------------------------

TempDir::TempDir(unsigned mode) {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-knock-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
  path_ = pattern;
  ::chmod(path_.c_str(), mode);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// brimvale-knock remembers, per user, the knock values it has spent. These
// tests knock the same port with the same PSKs in one long period, test after
// test and run after run; a record of each test process's own keeps one
// test's knocks from making another test's client wait for the next period.
struct PrivateKnockRecord {
  TempDir dir;
  PrivateKnockRecord() { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
};
const PrivateKnockRecord private_knock_record;

}  // namespace

std::filesystem::path TempDir::write(const std::string& name, std::string_view content,
                                     unsigned mode) const {
  auto file = path_ / name;
  // Created with its final mode (and that mode forced over the umask), so a
  // PSK file is never readable by others, not even for a moment, also in a
  // directory that others may enter.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw std::runtime_error(errno_text("open"));
  if (::fchmod(fd.get(), mode) != 0) throw std::runtime_error(errno_text("fchmod"));
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(errno_text("write"));
    done += static_cast<std::size_t>(n);
  }
  return file;
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<Child>, std::string> Child::spawn(
    const std::vector<std::string>& argv, ChildIo io) {
  // A child that exits before it has read all its input (a client without
  // the capability, say) must show up as EPIPE in pump(), not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Child> child(new Child());
  child->name_ = argv.at(0);
  child->input_ = std::move(io.input);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (io.stdin_fd < 0 && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(errno_text("pipe2"));
  }
  if (io.stdout_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(errno_text("pipe2"));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  int child_in = io.stdin_fd >= 0 ? io.stdin_fd : in_pipe[0];
  int child_out = io.stdout_fd >= 0 ? io.stdout_fd : out_pipe[1];
  int child_err = err_pipe[1];

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int moved_in = ::fcntl(child_in, F_DUPFD_CLOEXEC, 10);
    int moved_out = ::fcntl(child_out, F_DUPFD_CLOEXEC, 10);
    int moved_err = ::fcntl(child_err, F_DUPFD_CLOEXEC, 10);
    if (moved_in < 0 || moved_out < 0 || moved_err < 0) ::_exit(127);
    if (::dup2(moved_in, 0) < 0 || ::dup2(moved_out, 1) < 0 || ::dup2(moved_err, 2) < 0) {
      ::_exit(127);
    }
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  child->pid_ = pid;
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[1] >= 0) {
    child->in_ = UniqueFd(in_pipe[1]);
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    if (child->input_.empty()) child->in_ = UniqueFd();
  }
  if (out_pipe[0] >= 0) child->out_fd_ = UniqueFd(out_pipe[0]);
  child->err_fd_ = UniqueFd(err_pipe[0]);
  return child;
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Child::reap() {
  if (exited_) return true;
  int status = 0;
  pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exited_;
}

void Child::pump(Millis max_wait) {
  pollfd fds[3];
  nfds_t count = 0;
  if (in_) fds[count++] = pollfd{in_.get(), POLLOUT, 0};
  if (out_fd_) fds[count++] = pollfd{out_fd_.get(), POLLIN, 0};
  if (err_fd_) fds[count++] = pollfd{err_fd_.get(), POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(max_wait);
    return;
  }
  if (::poll(fds, count, static_cast<int>(max_wait.count())) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (in_ && fds[i].fd == in_.get()) {
      ssize_t n = ::write(in_.get(), input_.data() + input_sent_, input_.size() - input_sent_);
      if (n > 0) input_sent_ += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || input_sent_ == input_.size()) in_ = UniqueFd();
      continue;
    }
    UniqueFd& fd = fds[i].fd == out_fd_.get() ? out_fd_ : err_fd_;
    std::string& sink = &fd == &out_fd_ ? out_ : err_;
    char buffer[65536];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fd = UniqueFd();
    }
  }
}

bool Child::wait_until(const std::function<bool(const Child&)>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(10ms);
  }
  return true;
}

std::optional<int> Child::wait(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(10ms);
  }
  // Collect what is left; a grandchild may hold the pipes, so not forever.
  auto drain_until = std::chrono::steady_clock::now() + 500ms;
  while ((out_fd_ || err_fd_) && std::chrono::steady_clock::now() < drain_until) pump(10ms);
  return status_;
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::string Child::transcript() const {
  return fmt::format("--- {} (pid {}) stdout:\n{}\n--- stderr:\n{}\n---", name_, pid_, out_,
                     err_);
}

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(
    const std::string& address, std::uint16_t port, Mode mode, bool hold) {
  std::unique_ptr<TestServer> server(new TestServer());
  server->mode_ = mode;
  server->released_ = !hold;

  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    length = sizeof *v6;
  }
  server->listener_ = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listener_) return std::unexpected(errno_text("socket"));
  int one = 1;
  ::setsockopt(server->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(server->listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return std::unexpected(errno_text("bind"));
  }
  if (::listen(server->listener_.get(), 16) != 0) return std::unexpected(errno_text("listen"));
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  server->stop_read_ = UniqueFd(stop[0]);
  server->stop_write_ = UniqueFd(stop[1]);
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_cv_.notify_all();
  char byte = 0;
  (void)!::write(stop_write_.get(), &byte, 1);
  if (thread_.joinable()) thread_.join();
}

void TestServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

bool TestServer::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[1].revents != 0) return false;
    return true;
  }
}

void TestServer::run() {
  while (wait_readable(listener_.get())) {
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    accepted_.fetch_add(1);
    serve(std::move(conn));
  }
}

void TestServer::serve(UniqueFd conn) {
  std::string received;
  char buffer[65536];
  for (;;) {
    if (!wait_readable(conn.get())) return;
    ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    if (mode_ == Mode::kEcho) {
      for (ssize_t sent = 0; sent < n;) {
        ssize_t m = ::send(conn.get(), buffer + sent, static_cast<std::size_t>(n - sent),
                           MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    } else {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  saw_eof_.fetch_add(1);
  if (mode_ == Mode::kEcho) {
    ::shutdown(conn.get(), SHUT_WR);
    return;
  }
  {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_ || stopping_; });
    if (stopping_) return;
  }
  std::string upper = received;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string reply = fmt::format("got {}: {}", received.size(), upper);
  ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
}

// ---------------------------------------------------------------------------

bool eventually(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void stay_inside_one_period(std::uint64_t period, std::uint64_t margin) {
  std::uint64_t left = period - epoch_secs() % period;
  if (left < margin) std::this_thread::sleep_for(std::chrono::seconds(left + 1));
}

std::uint32_t knock_value(std::string_view psk, std::uint16_t port, std::uint64_t period,
                          std::uint64_t t) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(psk.data()), psk.size());
  return KnockKey::create(bytes, port, period).value_at(t);
}

std::expected<std::unique_ptr<Child>, std::string> start_daemon(
    const TempDir& dir, std::uint16_t port, const std::vector<std::string>& psks,
    std::uint64_t period) {
  // The daemon changes the ruleset of the namespace it starts in: never the
  // one the test process started in.
  const ino_t now = current_netns();
  if (now == 0 || kStartNetns == 0 || now == kStartNetns) {
    return std::unexpected("refusing to start the daemon outside a private network namespace");
  }
  std::string config = fmt::format("ports:\n  {}:\n    period: {}\n    psk:\n", port, period);
  for (const std::string& psk : psks) config += fmt::format("      - \"{}\"\n", psk);
  auto path = dir.write("config.yaml", config);
  auto daemon = Child::spawn({BRIMVALE_DAEMON_PATH, "--debug", "-c", path.string()});
  if (!daemon) return std::unexpected(daemon.error());

  // One "Allowing sequence {seq} for port {port}" line per PSK, and then the
  // values are in the kernel's set.
  std::string needle = fmt::format(" for port {}\n", port);
  auto published = [&needle, &psks](const Child& child) {
    std::size_t count = 0;
    for (std::size_t at = child.out().find(needle); at != std::string::npos;
         at = child.out().find(needle, at + 1)) {
      ++count;
    }
    return count >= psks.size() && child.out().find("Setup done") != std::string::npos;
  };
  if (!(*daemon)->wait_until(published, 10s)) {
    return std::unexpected("the daemon did not publish its knock values in time:\n" +
                           (*daemon)->transcript());
  }
  // The add element command follows the debug line; wait for its outcome.
  auto set_filled = [&psks, port] {
    auto nft = Child::spawn(
        {"/usr/sbin/nft", "list", "set", "inet", "brimvale", fmt::format("valid_seq_{}", port)});
    if (!nft || (*nft)->wait(5s) != 0) return false;
    std::size_t count = 0;
    for (std::size_t at = (*nft)->out().find(" expires "); at != std::string::npos;
         at = (*nft)->out().find(" expires ", at + 1)) {
      ++count;
    }
    return count >= psks.size();
  };
  if (!eventually(set_filled, 5s)) {
    return std::unexpected("the daemon's values did not reach the kernel set:\n" +
                           (*daemon)->transcript());
  }
  return daemon;
}

std::string capability_lines(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  std::string result;
  while (std::getline(status, line)) {
    if (line.starts_with("CapEff:") || line.starts_with("CapPrm:") ||
        line.starts_with("CapInh:") || line.starts_with("CapAmb:")) {
      result += line + "\n";
    }
  }
  return result;
}

}  // namespace brimvale::knock::testing

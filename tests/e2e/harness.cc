#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <span>
#include <stdexcept>

namespace brimvale::e2e {

namespace {

// Taken before main() runs, so before any test could have unshared: the
// namespace that must never be touched.
const ino_t g_startup_netns = current_netns_inode();

std::string errno_text(std::string_view what, int code) {
  return fmt::format("{}: {} (os error {})", what, std::strerror(code), code);
}

using Clock = std::chrono::steady_clock;

Millis remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left < 0ms ? 0ms : left;
}

struct NftCtxDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Network namespace

ino_t current_netns_inode() {
  struct stat st {};
  // thread-self: unshare(CLONE_NEWNET) moves only the calling thread.
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

std::expected<void, std::string> require_private_netns() {
  ino_t now = current_netns_inode();
  if (now == 0 || g_startup_netns == 0) {
    return std::unexpected("cannot read the network namespace of this thread");
  }
  if (now == g_startup_netns) {
    return std::unexpected("refusing to run: still in the machine's own network namespace");
  }
  return {};
}

std::expected<void, std::string> enter_fresh_netns() {
  ino_t before = current_netns_inode();
  if (unshare(CLONE_NEWNET) != 0)
    return std::unexpected(errno_text("unshare(CLONE_NEWNET)", errno));
  ino_t after = current_netns_inode();
  if (after == 0 || after == before || after == g_startup_netns) {
    return std::unexpected(
        fmt::format("network namespace did not change (inode {} before, {} after)", before, after));
  }
  if (auto ok = require_private_netns(); !ok) return ok;

  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(errno_text("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0)
    return std::unexpected(errno_text("SIOCGIFFLAGS lo", errno));
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0)
    return std::unexpected(errno_text("SIOCSIFFLAGS lo", errno));

  auto ruleset = nft("list ruleset");
  if (!ruleset) return std::unexpected("list ruleset: " + ruleset.error());
  if (!ruleset->empty())
    return std::unexpected("the new namespace has a ruleset already:\n" + *ruleset);
  return {};
}

// ---------------------------------------------------------------------------
// nftables

std::expected<std::string, std::string> nft(const std::string& command) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<nft_ctx, NftCtxDeleter> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return std::unexpected("nft_ctx_new failed");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  int rc = nft_run_cmd_from_buffer(ctx.get(), command.c_str());
  const char* out = nft_ctx_get_output_buffer(ctx.get());
  const char* err = nft_ctx_get_error_buffer(ctx.get());
  if (rc != 0) return std::unexpected(err != nullptr && *err != '\0' ? err : "nft command failed");
  return std::string(out != nullptr ? out : "");
}

std::expected<bool, std::string> brimvale_table_exists() {
  auto tables = nft("list tables");
  if (!tables) return std::unexpected(tables.error());
  return tables->find("table inet brimvale\n") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Echo server

std::expected<std::unique_ptr<EchoServer>, std::string> EchoServer::start(std::uint16_t port) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<EchoServer> server(new EchoServer());
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text("socket", errno));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      return std::unexpected(errno_text(fmt::format("bind port {}", port), errno));
    }
    if (listen(fd.get(), 64) != 0) return std::unexpected(errno_text("listen", errno));
    server->listeners_.push_back(std::move(fd));
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
  server->stop_read_ = UniqueFd(pipe_fds[0]);
  server->stop_write_ = UniqueFd(pipe_fds[1]);
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

EchoServer::~EchoServer() {
  if (thread_.joinable()) {
    char stop = 1;
    (void)!write(stop_write_.get(), &stop, 1);
    thread_.join();
  }
}

void EchoServer::run() {
  std::vector<UniqueFd> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stop_read_.get(), POLLIN, 0});
    for (const auto& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    std::vector<int> closed;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i <= listeners_.size()) {
        int c;
        while ((c = accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          conns.emplace_back(c);
        }
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (void)!send(fds[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed.push_back(fds[i].fd);
      }
    }
    std::erase_if(conns, [&](const UniqueFd& c) {
      return std::find(closed.begin(), closed.end(), c.get()) != closed.end();
    });
  }
}

// ---------------------------------------------------------------------------
// Clients

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kConnected:
      return "connected";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kTimedOut:
      return "timed out";
    case Outcome::kError:
      return "error";
  }
  return "?";
}

namespace {

socklen_t loopback(int family, std::uint16_t port, sockaddr_storage& addr) {
  addr = {};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *in;
}

Outcome outcome_of(int code) {
  switch (code) {
    case ECONNREFUSED:
      return Outcome::kRefused;
    case ETIMEDOUT:
      return Outcome::kTimedOut;
    default:
      return Outcome::kError;
  }
}

// An ordinary non-blocking connect, bounded by timeout.
Attempt plain_connect(const sockaddr* addr, socklen_t len, Millis timeout) {
  Attempt attempt;
  UniqueFd fd(socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    attempt.detail = errno_text("socket", errno);
    return attempt;
  }
  int code = 0;
  if (connect(fd.get(), addr, len) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(timeout.count()));
      if (n == 0) {
        code = ETIMEDOUT;
      } else if (n < 0) {
        code = errno;
      } else {
        socklen_t code_len = sizeof code;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &code_len) != 0) code = errno;
      }
    }
  }
  if (code != 0) {
    attempt.outcome = outcome_of(code);
    attempt.detail = errno_text("connect", code);
    return attempt;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  attempt.outcome = Outcome::kConnected;
  attempt.fd = std::move(fd);
  return attempt;
}

}  // namespace

Attempt try_connect(int family, std::uint16_t port, std::optional<std::uint32_t> seq,
                    Millis timeout) {
  Attempt attempt;
  if (auto ok = require_private_netns(); !ok) {
    attempt.detail = ok.error();
    return attempt;
  }
  sockaddr_storage addr{};
  socklen_t len = loopback(family, port, addr);
  if (!seq) return plain_connect(reinterpret_cast<sockaddr*>(&addr), len, timeout);

  auto fd = prepare_sequence_socket(family, *seq);
  if (!fd) {
    attempt.detail = fd.error().message();
    return attempt;
  }
  auto connected = connect_socket(*fd, reinterpret_cast<sockaddr*>(&addr), len, timeout);
  if (!connected) {
    attempt.outcome = outcome_of(connected.error().code);
    attempt.detail = connected.error().message();
    return attempt;
  }
  attempt.outcome = Outcome::kConnected;
  attempt.fd = std::move(*fd);
  return attempt;
}

std::string exchange(const UniqueFd& fd, std::string_view text, Millis timeout) {
  if (send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return {};
  }
  auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(remaining(deadline).count()));
    if (n <= 0) break;
    char buf[4096];
    ssize_t r = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// ---------------------------------------------------------------------------
// The daemon process

namespace {

// "{timestamp} {LEVEL} {target} - {message}" with the RFC 3339 timestamp of
// the log format: optional 3, 6 or 9 fraction digits, offset always +HH:MM.
const std::regex& record_pattern() {
  static const std::regex pattern(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2} )"
      R"((ERROR|WARN|INFO|DEBUG|TRACE) (\S+) - (.*)$)");
  return pattern;
}

const std::regex& allowing_pattern() {
  static const std::regex pattern(R"(^Allowing sequence (\d+) for port (\d+)$)");
  return pattern;
}

// The timeout of seq in an add element command for port's valid set. The
// command may be one of several lines of a batch.
std::optional<std::uint64_t> add_element_timeout(const Record& r, std::uint32_t seq,
                                                 std::uint16_t port) {
  constexpr std::string_view kRunning = "Running nft command: ";
  static const std::regex pattern(
      R"(^\s*add element inet brimvale valid_seq_(\d+) \{ (\d+) timeout (\d+)s \};?\s*$)");
  if (r.level != "DEBUG" || !r.message.starts_with(kRunning)) return std::nullopt;
  std::string_view text(r.message);
  text.remove_prefix(kRunning.size());
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) continue;
    if (std::stoul(m[1]) == port && std::stoul(m[2]) == seq) return std::stoull(m[3]);
  }
  return std::nullopt;
}

std::optional<Publication> allowing(const Record& r, std::size_t index) {
  std::smatch m;
  if (r.level != "DEBUG" || !std::regex_match(r.message, m, allowing_pattern()))
    return std::nullopt;
  Publication pub;
  pub.seq = static_cast<std::uint32_t>(std::stoul(m[1]));
  pub.port = static_cast<std::uint16_t>(std::stoul(m[2]));
  pub.record = index;
  return pub;
}

constexpr std::string_view kNftablesTargetName = "brimvale_nftables::nftables";

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

/// argv for execv: path, then args. The strings must outlive the pointers.
std::vector<char*> exec_argv(std::vector<std::string>& store) {
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::start(
    const std::vector<std::string>& args) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  std::unique_ptr<Daemon> daemon(new Daemon());
  daemon->out_ = std::move(out->read);
  daemon->err_ = std::move(err->read);
  UniqueFd out_write = std::move(out->write);
  UniqueFd err_write = std::move(err->write);

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  const char* path = BRIMVALE_DAEMON_PATH;
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_argv(argv_store);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text("fork", errno));
  if (pid == 0) {
    // The daemon must not outlive a test that crashed: its namespace would
    // stay alive with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(out_write.get(), STDOUT_FILENO);
    dup2(err_write.get(), STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  daemon->pid_ = pid;
  set_nonblocking(daemon->out_.get());
  set_nonblocking(daemon->err_.get());
  return daemon;
}

Daemon::~Daemon() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Daemon::take_stdout_line(std::string line) {
  std::smatch m;
  if (std::regex_match(line, m, record_pattern())) {
    records_.push_back(Record{m[1], m[2], m[3], Clock::now()});
  } else if (!records_.empty() && records_.back().level != "RAW") {
    records_.back().message += "\n" + line;
  } else {
    // Output that is not in the log format: kept so that it shows in the
    // transcript and matches nothing.
    records_.push_back(Record{"RAW", "", std::move(line), Clock::now()});
  }
}

void Daemon::pump(Millis timeout) {
  std::vector<pollfd> fds;
  if (out_) fds.push_back({out_.get(), POLLIN, 0});
  if (err_) fds.push_back({err_.get(), POLLIN, 0});
  if (fds.empty()) return;
  int n = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (n <= 0) return;
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    bool is_out = p.fd == out_.get();
    std::string& partial = is_out ? out_partial_ : err_partial_;
    char buf[8192];
    ssize_t r;
    while ((r = read(p.fd, buf, sizeof buf)) > 0) partial.append(buf, static_cast<std::size_t>(r));
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      // EOF: a last line without a line feed still counts.
      if (!partial.empty() && partial.back() != '\n') partial += '\n';
      (is_out ? out_ : err_) = UniqueFd();
    }
    std::size_t start = 0;
    std::size_t nl;
    while ((nl = partial.find('\n', start)) != std::string::npos) {
      std::string line = partial.substr(start, nl - start);
      if (is_out) {
        take_stdout_line(std::move(line));
      } else {
        stderr_lines_.push_back(std::move(line));
      }
      start = nl + 1;
    }
    partial.erase(0, start);
  }
}

std::optional<std::size_t> Daemon::wait_from(std::size_t& cursor,
                                             const std::function<bool(const Record&)>& pred,
                                             Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t scanned = cursor;
  for (;;) {
    for (; scanned < records_.size(); ++scanned) {
      if (pred(records_[scanned])) {
        cursor = scanned + 1;
        return scanned;
      }
    }
    if ((!out_ && !err_) || Clock::now() >= deadline) return std::nullopt;
    // The last record may still grow by continuation lines; look at it again.
    if (scanned > cursor && scanned == records_.size()) --scanned;
    pump(std::min(remaining(deadline), Millis(100)));
  }
}

std::optional<std::size_t> Daemon::wait_for_message(std::string_view level,
                                                    std::string_view message, Millis timeout) {
  return wait_for([&](const Record& r) { return r.level == level && r.message == message; },
                  timeout);
}

std::optional<Publication> Daemon::wait_for_publication(std::uint16_t port, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  auto index = wait_from(
      publication_cursors_[port],
      [&](const Record& r) {
        auto pub = allowing(r, 0);
        return pub && pub->port == port;
      },
      timeout);
  if (!index) return std::nullopt;
  Publication pub = *allowing(records_[*index], *index);
  // The add element command follows its Allowing line in the same tick; the
  // value is in the kernel only once the runner logged the command's outcome.
  auto record_at = [&](std::size_t i) -> const Record* {
    while (i >= records_.size()) {
      if ((!out_ && !err_) || Clock::now() >= deadline) return nullptr;
      pump(std::min(remaining(deadline), Millis(100)));
    }
    return &records_[i];
  };
  for (std::size_t i = *index + 1;; ++i) {
    // Record i is complete once record i + 1 has begun.
    const Record* outcome = record_at(i + 1);
    if (outcome == nullptr) return pub;
    if (auto t = add_element_timeout(records_[i], pub.seq, port)) {
      pub.timeout = *t;
      pub.added = outcome->target == kNftablesTargetName &&
                  outcome->message.starts_with("Command gave");
      // A failed batch may be followed by the same value on its own.
      if (pub.added) return pub;
    }
  }
}

std::vector<Publication> Daemon::publications() const {
  std::vector<Publication> result;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    auto pub = allowing(records_[i], i);
    if (!pub) continue;
    for (std::size_t j = i + 1; j < records_.size(); ++j) {
      if (auto t = add_element_timeout(records_[j], pub->seq, pub->port)) {
        pub->timeout = *t;
        break;
      }
    }
    result.push_back(*pub);
  }
  return result;
}

void Daemon::signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Daemon::wait_exit(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::min(remaining(deadline), Millis(50)));
  }
  // The pipes close with the process; read what is left.
  auto drain_deadline = Clock::now() + 2s;
  while ((out_ || err_) && Clock::now() < drain_deadline) pump(100ms);
  return status_;
}

std::string Daemon::transcript() const {
  std::string text = "--- daemon stdout (records) ---\n";
  for (const auto& r : records_) text += fmt::format("{} {} - {}\n", r.level, r.target, r.message);
  text += "--- daemon stderr ---\n";
  for (const auto& l : stderr_lines_) text += l + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// Other programs

std::expected<ProgramResult, std::string> run_program(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      Millis timeout) {
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  UniqueFd out_read = std::move(out->read), out_write = std::move(out->write);
  UniqueFd err_read = std::move(err->read), err_write = std::move(err->write);
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_argv(argv_store);

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text("fork", errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(out_write.get(), STDOUT_FILENO);
    dup2(err_write.get(), STDERR_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  out_write = UniqueFd();
  err_write = UniqueFd();

  ProgramResult result;
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  while (out_read || err_read) {
    if (!killed && Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    std::vector<pollfd> fds;
    if (out_read) fds.push_back({out_read.get(), POLLIN, 0});
    if (err_read) fds.push_back({err_read.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      bool is_out = p.fd == out_read.get();
      char buf[4096];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_read : err_read) = UniqueFd();
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---------------------------------------------------------------------------
// Files and knock values

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp", errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  auto file = path_ / name;
  UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error(errno_text("open " + file.string(), errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n <= 0) throw std::runtime_error(errno_text("write " + file.string(), errno));
    done += static_cast<std::size_t>(n);
  }
  return file;
}

KnockKey make_key(std::string_view psk, std::uint16_t port, std::uint64_t period) {
  auto bytes = std::as_bytes(std::span(psk.data(), psk.size()));
  return KnockKey::create(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), port, period);
}

std::uint64_t now_secs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::optional<std::uint64_t> period_of(const KnockKey& key, std::uint32_t seq) {
  std::uint64_t k = now_secs() / key.period();
  for (std::uint64_t candidate : {k, k - 1, k + 1, k - 2, k - 3}) {
    if (key.value_at(candidate * key.period()) == seq) return candidate;
  }
  return std::nullopt;
}

std::uint32_t other_seq(const std::vector<std::uint32_t>& avoid) {
  static std::mt19937 rng(std::random_device{}());
  for (;;) {
    std::uint32_t v = rng();
    if (v != 0 && std::find(avoid.begin(), avoid.end(), v) == avoid.end()) return v;
  }
}

}  // namespace brimvale::e2e

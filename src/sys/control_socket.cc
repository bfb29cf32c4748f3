#include "sys/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brimvale {
namespace {

/// Connections the kernel holds until the daemon takes them: the daemon
/// takes every one at each look, so that a burst of one user's connects
/// does not leave root's waiting.
constexpr int kListenBacklog = 64;

std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
}

int remaining_ms(std::uint64_t deadline) {
  const std::uint64_t now = monotonic_ms();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

std::expected<sockaddr_un, Error> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() + 1 > sizeof address.sun_path) {
    return std::unexpected(Error::socket("control socket path '" + path + "'", ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

/// What a connect to path tells of its listener: 0 when one answers (or is
/// too busy to: the backlog is full), else the errno of the refusal.
int probe(const sockaddr_un& address) {
  UniqueFd probe_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe_fd) return errno;
  if (connect(probe_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  return errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

/// The runtime directory, made when missing; one that another user owns or
/// that others may write to could hold a socket of theirs under our name.
std::expected<void, Error> prepare_directory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) == 0) {
    // mkdir's mode went through the umask (the unit's is 0077).
    if (chmod(dir.c_str(), 0755) != 0) {
      return std::unexpected(Error::socket("chmod '" + dir + "'", errno));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(Error::socket("mkdir '" + dir + "'", errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(Error::socket("stat '" + dir + "'", errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::socket("runtime directory '" + dir + "'", ENOTDIR));
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return std::unexpected(Error::socket(
        "runtime directory '" + dir + "' belongs to another user or others may write to it",
        EPERM));
  }
  return {};
}

}  // namespace

std::string runtime_dir() {
  const char* value = std::getenv(kRuntimeDirVariable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultRuntimeDir);
}

std::expected<std::string, Error> control_socket_path(const std::string& dir) {
  struct stat st {};
  // The thread's own namespace: a test thread may have entered another.
  if (stat("/proc/thread-self/ns/net", &st) != 0) {
    return std::unexpected(Error::socket("stat /proc/thread-self/ns/net", errno));
  }
  return dir + "/control-" + std::to_string(st.st_ino) + ".sock";
}

// ---------------------------------------------------------------------------
// The daemon's end

std::expected<ControlListener, Error> ControlListener::open(const std::string& dir) {
  if (auto prepared = prepare_directory(dir); !prepared) return std::unexpected(prepared.error());
  auto path = control_socket_path(dir);
  if (!path) return std::unexpected(path.error());
  auto address = unix_address(*path);
  if (!address) return std::unexpected(address.error());

  // Two daemons starting at once must not both find the socket stale and
  // each remove the other's: the look and the take happen under a lock
  // whose file only root may open.
  const std::string lock_path = path->substr(0, path->size() - 5) + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(Error::socket("open '" + lock_path + "'", errno));
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(Error::socket("flock '" + lock_path + "'", errno));
  }

  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::unexpected(Error::instance_lock(errno));
  const auto* addr = reinterpret_cast<const sockaddr*>(&*address);
  for (int attempt = 0;; ++attempt) {
    if (bind(socket_fd.get(), addr, sizeof *address) == 0) break;
    if (errno != EADDRINUSE || attempt == 2) return std::unexpected(Error::instance_lock(errno));
    const int answer = probe(*address);
    if (answer == 0) return std::unexpected(Error::already_running());
    // ECONNREFUSED: nobody listens, the daemon that made it is gone.
    // ENOENT: removed meanwhile.
    if (answer != ECONNREFUSED && answer != ENOENT) {
      return std::unexpected(Error::instance_lock(answer));
    }
    if (answer == ECONNREFUSED && unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(Error::instance_lock(errno));
    }
  }
  struct stat st {};
  // The umask took the others' bits; every peer is checked when it asks.
  if (chmod(path->c_str(), 0666) != 0 || stat(path->c_str(), &st) != 0 ||
      listen(socket_fd.get(), kListenBacklog) != 0) {
    const int code = errno;
    unlink(path->c_str());
    return std::unexpected(Error::instance_lock(code));
  }
  return ControlListener(std::move(socket_fd), std::move(*path), st.st_dev, st.st_ino);
}

ControlListener& ControlListener::operator=(ControlListener&& other) noexcept {
  if (this != &other) {
    remove_file();
    socket_ = std::move(other.socket_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

ControlListener::~ControlListener() { remove_file(); }

void ControlListener::remove_file() {
  if (!socket_ || path_.empty()) return;
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    unlink(path_.c_str());
  }
}

std::expected<std::optional<UniqueFd>, Error> ControlListener::accept() const {
  for (;;) {
    UniqueFd connection(accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection) return std::optional<UniqueFd>(std::move(connection));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return std::unexpected(Error::socket("accept", errno));
  }
}

std::expected<std::optional<std::string>, Error> take_request_line(int fd, std::string& got) {
  char buffer[kMaxRequestBytes];
  for (;;) {
    const std::size_t nl = got.find('\n');
    if (nl != std::string::npos && nl < kMaxRequestBytes) return got.substr(0, nl);
    if (got.size() >= kMaxRequestBytes) {
      return std::unexpected(Error::usage("malformed request: longer than a request may be"));
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return got;  // the client closed its end after the line
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
    return std::unexpected(Error::socket("recv", errno));
  }
}

std::expected<std::string, Error> read_request_line(int fd, int timeout_ms) {
  const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  std::string got;
  for (;;) {
    auto line = take_request_line(fd, got);
    if (!line) return std::unexpected(line.error());
    if (*line) return std::move(**line);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int left = remaining_ms(deadline);
    if (left == 0 || poll(&p, 1, left) == 0) {
      return std::unexpected(Error::socket("recv", ETIMEDOUT));
    }
  }
}

std::expected<void, Error> write_all(int fd, std::string_view text, int timeout_ms) {
  const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(Error::socket("send", errno));
    }
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int left = remaining_ms(deadline);
    if (left == 0 || poll(&p, 1, left) == 0) return std::unexpected(Error::socket("send", ETIMEDOUT));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The client's end

std::expected<ControlReply, Error> ask_daemon(const std::string& path,
                                              const ControlRequest& request, int timeout_ms) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::socket("socket", errno));
  // A connect to a busy listener waits as long as a send would.
  const timeval limit{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(Error::socket("setsockopt", errno));
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(Error::socket("connect to '" + path + "'", errno));
  }
  const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_ms);
  // A daemon that refuses a connection at once (too many of this user's
  // wait) may have written its reply and closed before the request went:
  // the reply is read all the same.
  auto sent = write_all(fd.get(), encode_request(request), timeout_ms);
  if (!sent && sent.error().os_code() != EPIPE && sent.error().os_code() != ECONNRESET) {
    return std::unexpected(sent.error());
  }
  shutdown(fd.get(), SHUT_WR);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (remaining_ms(deadline) == 0) return std::unexpected(Error::socket("recv", ETIMEDOUT));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (!sent && text.empty()) return std::unexpected(sent.error());
    return std::unexpected(Error::socket("recv", errno == EAGAIN ? ETIMEDOUT : errno));
  }
  if (!sent && text.empty()) return std::unexpected(sent.error());
  return decode_reply(text);
}

bool no_daemon_listens(const Error& error) {
  return error.kind() == Error::Kind::Socket &&
         (error.os_code() == ENOENT || error.os_code() == ECONNREFUSED);
}

}  // namespace brimvale

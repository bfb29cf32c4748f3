/*
 * Binds listening sockets on numeric addresses inside a private network namespace and runs one
 * accept thread, which starts a thread per connection. A pipe whose read end is polled next to
 * every socket lets the destructor wake all threads at once. The mutex and condition variable
 * guard released_ and stopping_, which gate the reply in kReplyAfterEof mode. The counters are
 * atomic so a test can read them while the threads run.
 */
#include "support/test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/errno_text.h"
#include "support/netns.h"
#include "support/sockets.h"

namespace brimvale::testing {

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(
    const std::string& address, std::uint16_t port, Mode mode, bool hold) {
  return start(std::vector<std::string>{address}, port, mode, hold);
}

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start_loopback(
    std::uint16_t port, Mode mode) {
  return start(std::vector<std::string>{"127.0.0.1", "::1"}, port, mode, false);
}

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(
    const std::vector<std::string>& addresses, std::uint16_t port, Mode mode, bool hold) {
  // Checked before any socket is made, so a refusal binds nothing.
  if (auto ok = require_private_netns(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<TestServer> server(new TestServer());
  server->mode_ = mode;
  // Without hold, released_ starts true, so serve never waits between EOF and its reply.
  server->released_ = !hold;
  for (const std::string& address : addresses) {
    const std::optional<Endpoint> ep = endpoint(address, port);
    if (!ep) return std::unexpected("not a numeric address: " + address);
    const int family = ep->get()->sa_family;
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_text("socket"));
    // SO_REUSEADDR lets a test bind a port again while earlier connections on it linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket to IPv6 alone, so it never competes with an IPv4 listener on the same
    // port, as start_loopback binds both.
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), ep->get(), ep->len) != 0) {
      return std::unexpected(errno_text(fmt::format("bind {} port {}", address, port)));
    }
    if (::listen(fd.get(), 64) != 0) return std::unexpected(errno_text("listen"));
    server->listeners_.push_back(std::move(fd));
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  server->stop_read_ = UniqueFd(stop[0]);
  server->stop_write_ = UniqueFd(stop[1]);
  // The thread starts last because run reads listeners_ and stop_read_ without a lock. The raw
  // pointer stays valid since the destructor joins this thread before any member goes.
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

// The order matters: stopping_ is set and waiters are woken first, so a serve blocked before its
// reply returns without one, and then the pipe wakes every poll.
TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_cv_.notify_all();
  // Never read: once written, the stop pipe wakes every poll for good.
  char byte = 0;
  (void)!::write(stop_write_.get(), &byte, 1);
  // run joins every connection thread before returning, so once this join ends no thread touches
  // the object.
  if (thread_.joinable()) thread_.join();
}

void TestServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// True only when poll reports something on fd and nothing on the stop pipe; an error or a stop
// gives false. An error state on fd also counts as ready, and the following send or recv then
// reports it.
bool TestServer::wait_for(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {stop_read_.get(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && fds[1].revents == 0;
  }
}

bool TestServer::send_all(int fd, const char* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    if (!wait_for(fd, POLLOUT)) return false;
    // The socket from accept4 is blocking, hence MSG_DONTWAIT; MSG_NOSIGNAL turns a peer reset
    // into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TestServer::run() {
  std::vector<std::thread> connections;
  for (;;) {
    // Rebuilt each round; slot 0 is always the stop pipe.
    std::vector<pollfd> fds{{stop_read_.get(), POLLIN, 0}};
    for (const UniqueFd& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The listeners are non-blocking, so a connection gone before accept only fails here and is
      // skipped.
      UniqueFd conn(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      accepted_.fetch_add(1);
      connections.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
    }
  }
  // Connection threads leave through wait_for once the pipe is written, so these joins end.
  for (std::thread& t : connections) t.join();
}

void TestServer::serve(UniqueFd conn) {
  std::string received;
  char buffer[65536];
  for (;;) {
    if (!wait_for(conn.get(), POLLIN)) return;
    const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return;
    // Only this path counts toward saw_eof_; a receive or send error returns without counting.
    if (n == 0) break;
    if (mode_ == Mode::kEcho) {
      if (!send_all(conn.get(), buffer, static_cast<std::size_t>(n))) return;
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
    // stopping_ from the destructor also ends the wait, and then no reply is sent.
    released_cv_.wait(lock, [this] { return released_ || stopping_; });
    if (stopping_) return;
  }
  std::string upper = received;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // For a received "ab" the reply is "got 2: AB".
  const std::string reply = fmt::format("got {}: {}", received.size(), upper);
  (void)send_all(conn.get(), reply.data(), reply.size());
}

}  // namespace brimvale::testing

#include "sys/sequence_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace brimvale {
namespace {

std::unexpected<Error> fail(const char* step, int code = errno) {
  return std::unexpected(Error::socket(step, code));
}

bool set_tcp_option(int fd, int option, int value) {
  return setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) == 0;
}

// Puts the original file status flags back whatever way connect_socket
// leaves, so a failed connect does not hand back a non-blocking socket.
class FlagsRestorer {
 public:
  FlagsRestorer(int fd, int flags) : fd_(fd), flags_(flags) {}
  FlagsRestorer(const FlagsRestorer&) = delete;
  FlagsRestorer& operator=(const FlagsRestorer&) = delete;
  ~FlagsRestorer() {
    if (armed_) fcntl(fd_, F_SETFL, flags_);
  }
  [[nodiscard]] bool restore() {
    armed_ = false;
    return fcntl(fd_, F_SETFL, flags_) == 0;
  }

 private:
  int fd_;
  int flags_;
  bool armed_ = true;
};

}  // namespace

std::expected<UniqueFd, Error> prepare_sequence_socket(int family, std::uint32_t seq) {
  // The kernel takes a send-queue sequence of 0 to mean "none set" and
  // would pick a random ISN; failing is better than a silent wrong SYN.
  if (seq == 0) return fail("sequence number", EINVAL);
  if (family != AF_INET && family != AF_INET6) return fail("socket", EAFNOSUPPORT);

  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fail("socket");
  if (!set_tcp_option(fd.get(), TCP_REPAIR, TCP_REPAIR_ON)) return fail("setsockopt(TCP_REPAIR)");
  if (!set_tcp_option(fd.get(), TCP_REPAIR_QUEUE, TCP_SEND_QUEUE)) {
    return fail("setsockopt(TCP_REPAIR_QUEUE)");
  }
  // The sequence number travels as an int; the kernel reads it back as u32.
  if (!set_tcp_option(fd.get(), TCP_QUEUE_SEQ, static_cast<int>(seq))) {
    return fail("setsockopt(TCP_QUEUE_SEQ)");
  }
  // Out of repair mode a connect() sends a real SYN, and the kernel keeps
  // the write sequence set above as its ISN instead of generating one.
  if (!set_tcp_option(fd.get(), TCP_REPAIR, TCP_REPAIR_OFF)) {
    return fail("setsockopt(TCP_REPAIR_OFF)");
  }
  return fd;
}

std::expected<void, Error> connect_socket(const UniqueFd& fd, const sockaddr* addr,
                                          socklen_t addr_len, std::chrono::milliseconds timeout) {
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0) return fail("fcntl(F_GETFL)");
  if (fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl(F_SETFL)");
  FlagsRestorer restorer(fd.get(), flags);

  if (connect(fd.get(), addr, addr_len) != 0) {
    if (errno != EINPROGRESS) return fail("connect");

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    pollfd pfd{fd.get(), POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const int wait_ms =
          static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
      const int ready = poll(&pfd, 1, wait_ms);
      if (ready > 0) break;
      if (ready == 0) return fail("connect", ETIMEDOUT);
      if (errno != EINTR) return fail("poll");
    }

    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return fail("getsockopt(SO_ERROR)");
    }
    if (so_error != 0) return fail("connect", so_error);
  }

  if (!restorer.restore()) return fail("fcntl(F_SETFL)");
  return {};
}

}  // namespace brimvale

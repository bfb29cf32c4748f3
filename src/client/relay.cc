#include "client/relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <fmt/format.h>

#include "base/error.h"

namespace brimvale::knock {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// One direction of the relay. It alternates between filling its buffer from
// `from` and draining it into `to`, so it waits on exactly one of them.
struct Direction {
  int from = -1;
  int to = -1;
  bool from_socket = false;  // recv with MSG_DONTWAIT works on it
  bool to_socket = false;    // send with MSG_DONTWAIT works on it
  std::array<char, kBufferSize> buffer{};
  std::size_t begin = 0;
  std::size_t end = 0;
  bool input_open = true;
  bool done = false;

  bool has_data() const { return begin < end; }
};

// Reads once after poll reported `from` ready. Returns false at end of input.
std::expected<bool, int> fill(Direction& d) {
  ssize_t n;
  if (d.from_socket) {
    n = ::recv(d.from, d.buffer.data(), d.buffer.size(), MSG_DONTWAIT);
  } else {
    // poll said readable, so one read() returns at once even in blocking mode.
    n = ::read(d.from, d.buffer.data(), d.buffer.size());
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return std::unexpected(errno);
  }
  if (n == 0) return false;
  d.begin = 0;
  d.end = static_cast<std::size_t>(n);
  return true;
}

// Writes once after poll reported `to` writable.
std::expected<void, int> drain(Direction& d) {
  std::size_t want = d.end - d.begin;
  ssize_t n;
  if (d.to_socket) {
    n = ::send(d.to, d.buffer.data() + d.begin, want, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    // A blocking pipe that polls writable takes PIPE_BUF bytes without waiting.
    n = ::write(d.to, d.buffer.data() + d.begin, std::min<std::size_t>(want, PIPE_BUF));
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return std::unexpected(errno);
  }
  d.begin += static_cast<std::size_t>(n);
  if (d.begin == d.end) d.begin = d.end = 0;
  return {};
}

void finish_output(int fd, bool fd_is_socket) {
  if (fd_is_socket) {
    ::shutdown(fd, SHUT_WR);
  } else {
    ::close(fd);
  }
}

}  // namespace

std::expected<void, Error> relay(int in_fd, int out_fd, int sock, const char* peer) {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(Error::runtime(
        fmt::format("relay: cannot make the connection non-blocking: {}",
                    Error::last_os().display())));
  }

  Direction up;  // standard input to the connection
  up.from = in_fd;
  up.to = sock;
  up.from_socket = is_socket(in_fd);
  up.to_socket = true;

  Direction down;  // the connection to standard output
  down.from = sock;
  down.to = out_fd;
  down.from_socket = true;
  down.to_socket = is_socket(out_fd);

  auto fail = [peer](const char* what, int code) {
    return std::unexpected(
        Error::runtime(fmt::format("relay: {} {}: {}", what, peer, Error::os(code).display())));
  };

  while (!up.done || !down.done) {
    std::array<pollfd, 2> fds{};
    // Which Direction each entry belongs to, and whether it waits to read.
    std::array<Direction*, 2> owner{};
    std::array<bool, 2> reading{};
    nfds_t count = 0;
    for (Direction* d : {&up, &down}) {
      if (d->done) continue;
      owner[count] = d;
      reading[count] = !d->has_data();
      fds[count] = pollfd{reading[count] ? d->from : d->to,
                          static_cast<short>(reading[count] ? POLLIN : POLLOUT), 0};
      ++count;
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::runtime(
          fmt::format("relay: poll: {}", Error::last_os().display())));
    }

    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Direction& d = *owner[i];
      bool is_up = &d == &up;
      if (fds[i].revents & POLLNVAL) {
        return std::unexpected(Error::runtime(fmt::format(
            "relay: {} is not an open file descriptor",
            is_up ? (reading[i] ? "standard input" : "the connection")
                  : (reading[i] ? "the connection" : "standard output"))));
      }
      if (reading[i]) {
        auto more = fill(d);
        if (!more) {
          return is_up ? fail("reading standard input for", more.error())
                       : fail("receiving from", more.error());
        }
        if (!*more) {
          d.input_open = false;
        }
      } else {
        auto written = drain(d);
        if (!written) {
          int code = written.error();
          if (code == EPIPE) {
            // The receiving side is gone for good: nothing more can be
            // delivered in this direction, which is not a failure of ours.
            d.done = true;
            if (!is_up) ::shutdown(sock, SHUT_RD);
            continue;
          }
          return is_up ? fail("sending to", code) : fail("writing standard output for", code);
        }
      }
      if (!d.input_open && !d.has_data() && !d.done) {
        d.done = true;
        if (is_up) {
          ::shutdown(sock, SHUT_WR);
        } else {
          finish_output(out_fd, down.to_socket);
        }
      }
    }
  }
  return {};
}

}  // namespace brimvale::knock

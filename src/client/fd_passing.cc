/*
 * Checks the descriptors the client would hand a connection over or relay through, and sends a
 * connected socket to the parent as one SCM_RIGHTS message. send_fd runs check_fd_channel first,
 * so an unsuitable standard output fails with one explanatory error before anything is sent.
 * check_relay_channels uses the result of parent_command to decide whether a shared unix socket
 * means ssh expects a descriptor.
 */
#include "client/fd_passing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "base/error.h"

namespace brimvale::knock {

std::expected<void, Error> check_fd_channel(int channel) {
  int domain = AF_UNSPEC;
  socklen_t domain_len = sizeof domain;
  int code = 0;
  // SO_DOMAIN fails on anything that is not a socket, and that errno is what the error text shows.
  if (::getsockopt(channel, SOL_SOCKET, SO_DOMAIN, &domain, &domain_len) != 0) {
    code = errno;  // ENOTSOCK for a pipe, a file or a terminal
  } else if (domain != AF_UNIX) {
    // A socket of another family gets EAFNOSUPPORT, so both cases share one message built through
    // Error::os.
    code = EAFNOSUPPORT;
  }
  if (code != 0) {
    return std::unexpected(Error::runtime(fmt::format(
        "--fdpass: standard output is not a unix socket, so the connection cannot be "
        "handed over ({})",
        Error::os(code).display())));
  }
  return {};
}

std::expected<void, Error> check_relay_channels(int in_fd, int out_fd,
                                                    std::string_view parent_command) {
  struct stat in {};
  struct stat out {};
  // When either descriptor cannot be examined, the relay is let through rather than refused.
  if (::fstat(in_fd, &in) != 0 || ::fstat(out_fd, &out) != 0) return {};
  // Equal device and inode mean that both descriptors refer to one open socket, which is how
  // ProxyUseFdpass sets up standard input and output.
  bool one_socket = S_ISSOCK(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
  if (!one_socket || parent_command != "ssh") return {};
  int domain = AF_UNSPEC;
  socklen_t domain_len = sizeof domain;
  if (::getsockopt(out_fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_len) != 0 ||
      domain != AF_UNIX) {
    return {};
  }
  return std::unexpected(Error::usage(
      "ssh passes one unix socket as standard input and output, as it does with "
      "ProxyUseFdpass, but --fdpass was not given: add --fdpass to the ProxyCommand, or "
      "remove ProxyUseFdpass"));
}

std::string parent_command() {
  std::ifstream comm(fmt::format("/proc/{}/comm", ::getppid()));
  std::string name;
  std::getline(comm, name);
  return name;
}

std::expected<void, Error> send_fd(int channel, int fd) {
  if (auto usable = check_fd_channel(channel); !usable) return usable;

  // A stream socket carries ancillary data only alongside at least one byte of ordinary data,
  // hence the single zero byte.
  char payload = '\0';
  iovec iov{&payload, 1};
  // Aligned for cmsghdr so that CMSG_FIRSTHDR points at correctly aligned storage.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));

  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t sent = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
    if (sent == 1) return {};
    if (sent < 0 && errno == EINTR) continue;
    // A return that sent no byte has no errno of its own, so it is reported as EIO.
    int code = sent < 0 ? errno : EIO;
    return std::unexpected(Error::runtime(fmt::format(
        "--fdpass: handing the connection over standard output failed: {}",
        Error::os(code).display())));
  }
}

}  // namespace brimvale::knock

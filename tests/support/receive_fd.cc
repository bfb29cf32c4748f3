#include "support/receive_fd.h"

#include <sys/socket.h>

#include <cstring>

namespace brimvale::testing {

UniqueFd receive_fd(int channel) {
  char byte = 1;
  iovec iov{.iov_base = &byte, .iov_len = 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{.msg_name = nullptr,
             .msg_namelen = 0,
             .msg_iov = &iov,
             .msg_iovlen = 1,
             .msg_control = control,
             .msg_controllen = sizeof control,
             .msg_flags = 0};
  if (::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
  const cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
    return UniqueFd();
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return UniqueFd(fd);
}

}  // namespace brimvale::testing

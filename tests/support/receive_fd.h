// The receiving side of --fdpass, as ssh's mm_receive_fd does it: one byte
// carrying one SCM_RIGHTS descriptor.
#pragma once

#include <sys/socket.h>

#include <cstring>

#include "sys/sequence_socket.h"

namespace brimvale::knock::testing {

/// The descriptor waiting on channel, or an empty UniqueFd when none is.
inline UniqueFd receive_fd(int channel) {
  char byte = 1;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
    return UniqueFd();
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return UniqueFd(fd);
}

}  // namespace brimvale::knock::testing

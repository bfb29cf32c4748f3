/*
 * Tests send_fd: a descriptor sent over a unix socket pair arrives at the other end as the same
 * open file, and a pipe or a TCP socket as the channel is refused with a fixed message prefix.
 * receive_fd plays the receiving side with recvmsg.
 */
#include "knock/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "net/sequence_socket.h"

namespace brimvale::knock {
namespace {

// The receiving side as ssh's mm_receive_fd does it: one byte, one SCM_RIGHTS.
UniqueFd receive_fd(int channel) {
  char byte = 1;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes a missing message fail at once rather than hang the test; MSG_CMSG_CLOEXEC
  // marks the received descriptor close-on-exec.
  if (::recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  // Anything but an SCM_RIGHTS header yields an empty descriptor, which the test's ASSERT_TRUE
  // then catches.
  if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
    return UniqueFd();
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return UniqueFd(fd);
}

TEST(KnockFdPassing, TheParentReceivesTheSameOpenFile) {
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  UniqueFd child_end(channel[0]);
  UniqueFd parent_end(channel[1]);
  int connection[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
  UniqueFd passed(connection[0]);
  UniqueFd far_end(connection[1]);

  auto sent = send_fd(child_end.get(), passed.get());
  ASSERT_TRUE(sent) << sent.error().text();
  // Closing the sent descriptor shows that the received one keeps the connection open on its own.
  passed = UniqueFd();  // as the client does when it exits

  UniqueFd received = receive_fd(parent_end.get());
  ASSERT_TRUE(received);
  ASSERT_EQ(::write(received.get(), "ping", 4), 4);
  char buffer[8] = {};
  ASSERT_EQ(::read(far_end.get(), buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "ping");
}

TEST(KnockFdPassing, RefusesAnOutputThatCannotCarryDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp_fd, 0);
  UniqueFd tcp(tcp_fd);

  // The pipe's write end is not a socket and the TCP socket is not a unix socket, so both must be
  // refused.
  for (int channel : {write_end.get(), tcp.get()}) {
    SCOPED_TRACE(channel);
    auto sent = send_fd(channel, read_end.get());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text().starts_with(
        "--fdpass: standard output is not a unix socket, so the connection cannot be handed "
        "over ("))
        << sent.error().text();
  }
}

}  // namespace
}  // namespace brimvale::knock

/*
 * Tests for handing the connection to the parent over a unix socket on standard output, and for
 * refusing outputs that cannot carry a descriptor. They also cover refusing a plain relay when ssh
 * has set up its descriptor-passing channel, and naming the parent process from /proc. Each test
 * builds its own socket pairs, pipes and TCP sockets in UniqueFd holders, so every descriptor
 * closes when the test ends. Refusals are checked by their error text, and the ssh channel refusal
 * also by its exit status.
 */
#include "client/fd_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <string>

#include "client/exit_status.h"
#include "sys/sequence_socket.h"
#include "support/receive_fd.h"

namespace brimvale::knock {
namespace {

using testing::receive_fd;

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
  ASSERT_TRUE(sent) << sent.error().display();
  // Dropping the sender's copy before the parent receives shows that the passed file stays open in
  // transit. The write through the received descriptor still reaches far_end.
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

  // A pipe and an unconnected TCP socket are both refused with the same prefix; the bracketed tail
  // after it is not checked.
  for (int channel : {write_end.get(), tcp.get()}) {
    SCOPED_TRACE(channel);
    auto sent = send_fd(channel, read_end.get());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().display().starts_with(
        "--fdpass: standard output is not a unix socket, so the connection cannot be handed "
        "over ("))
        << sent.error().display();
  }
}

// ssh with ProxyUseFdpass gives its ProxyCommand one unix socket as standard
// input and output and waits for a descriptor on it; a relay there fails
// obscurely inside ssh, so the client refuses before it knocks. Other set-ups
// relay as before.
TEST(KnockFdPassing, ARelayOverSshsFdpassChannelIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  UniqueFd inet(tcp);

  struct Case {
    int in;
    int out;
    const char* parent;
    bool refused;
  };
  // Only the first case is refused: one unix socket serves as both input and output, and the
  // parent is "ssh". The other cases change the parent, use pipes, use two different ends, or use
  // a TCP socket.
  const Case cases[] = {
      {ours.get(), ours.get(), "ssh", true},
      {ours.get(), ours.get(), "socat", false},  // a relay over a socket pair is fine there
      {read_end.get(), write_end.get(), "ssh", false},  // ssh without ProxyUseFdpass: pipes
      {ours.get(), theirs.get(), "ssh", false},
      {inet.get(), inet.get(), "ssh", false},  // inetd style: a TCP socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.in, c.out, c.parent));
    auto checked = check_relay_channels(c.in, c.out, c.parent);
    // On error, !checked is true, so it matches the expected refused flag.
    EXPECT_EQ(!checked, c.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().display(),
                "ssh passes one unix socket as standard input and output, as it does with "
                "ProxyUseFdpass, but --fdpass was not given: add --fdpass to the ProxyCommand, "
                "or remove ProxyUseFdpass");
      // This refusal is a usage error, with exit status 2, unlike the status 1 of PSK errors.
      EXPECT_EQ(exit_status(checked.error()), 2);
    }
  }
}

TEST(KnockFdPassing, ParentCommandNamesThisProcesssParent) {
  // The expected name comes from the parent's /proc comm file. It is checked to be non-empty, so
  // an unreadable file fails instead of matching an empty result.
  std::ifstream comm(fmt::format("/proc/{}/comm", ::getppid()));
  std::string expected;
  std::getline(comm, expected);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(parent_command(), expected);
}

}  // namespace
}  // namespace brimvale::knock

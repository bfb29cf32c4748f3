// Each root test runs in a forked child inside a network namespace of its
// own, where only lo exists:
//
//   client (prepared, ISN = seq) --SYN seq--> listener on 127.0.0.1 / ::1
//
// The accepted socket is then put into repair mode to read rcv_nxt, which
// is the client's ISN + 1 before any data has flowed.
#include "sys/sequence_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "support/errno_text.h"
#include "support/netns.h"
#include "support/sockets.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::errno_text;
using testing::loopback;
using testing::run_in_child;

// A listener on the loopback address of family, on a port the kernel picks.
std::expected<std::pair<UniqueFd, Endpoint>, std::string> listen_on_loopback(int family,
                                                                           int backlog) {
  // Binding to port 0 lets the kernel choose a port, and getsockname writes the chosen port back
  // into ep so that callers can connect to it.
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text("socket"));
  Endpoint ep = loopback(family, 0);
  if (bind(fd.get(), ep.get(), ep.len) != 0) return std::unexpected(errno_text("bind"));
  if (listen(fd.get(), backlog) != 0) return std::unexpected(errno_text("listen"));
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ep.addr), &ep.len) != 0) {
    return std::unexpected(errno_text("getsockname"));
  }
  return std::pair{std::move(fd), ep};
}

// The next sequence number the accepting side expects from the client.
std::expected<std::uint32_t, std::string> receive_next_seq(int fd) {
  // In repair mode, selecting the receive queue makes TCP_QUEUE_SEQ read rcv_nxt. Repair is
  // switched off again so the socket then carries data normally. A failure at any step yields one
  // message with that step's errno.
  int on = TCP_REPAIR_ON, off = TCP_REPAIR_OFF, queue = TCP_RECV_QUEUE;
  std::uint32_t seq = 0;
  socklen_t len = sizeof seq;
  if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) != 0 ||
      getsockopt(fd, IPPROTO_TCP, TCP_QUEUE_SEQ, &seq, &len) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off) != 0) {
    return std::unexpected(errno_text("reading rcv_nxt"));
  }
  return seq;
}

bool send_all(int fd, std::string_view data) {
  // A single send, so a short write also counts as failure; MSG_NOSIGNAL turns a closed peer into
  // EPIPE instead of SIGPIPE.
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string receive_some(int fd) {
  char buf[64];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  // One recv of at most 64 bytes; anything other than data comes back as errno text.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : errno_text("recv");
}

class SequenceSocketNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Network namespaces and TCP_REPAIR both need root, so the whole fixture skips without it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TCP_REPAIR";
  }

  // Runs fn in a child inside a fresh namespace; fn returns the observed outcome.
  static std::string in_fresh_netns(const std::function<std::string()>& fn) {
    // The namespace is entered in the child, leaving the test process's own namespace as it was;
    // output from a child that did not exit cleanly is prefixed so it cannot pass for an outcome.
    const auto child = run_in_child([&]() -> std::string {
      auto entered = testing::enter_fresh_netns();
      if (!entered) return "set-up: " + entered.error();
      return fn();
    });
    return child.exited_cleanly ? child.output : "child failed: " + child.output;
  }
};

TEST_F(SequenceSocketNetnsTest, SynCarriesTheChosenSequenceAndDataFlows) {
  struct Case {
    int family;
    std::uint32_t seq;
  };
  // The cases cover a small value, an arbitrary one, the high bit alone and the maximum, whose
  // increment wraps, across both families.
  const Case cases[] = {
      {AF_INET, 1}, {AF_INET, 0x9E3779B9}, {AF_INET6, 0x80000000}, {AF_INET6, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.family == AF_INET ? "IPv4" : "IPv6") << ", seq " << c.seq);
    const std::string outcome = in_fresh_netns([&]() -> std::string {
      auto listener = listen_on_loopback(c.family, 4);
      if (!listener) return listener.error();
      auto client = prepare_sequence_socket(c.family, c.seq);
      if (!client) return "prepare: " + client.error().display();
      const Endpoint& server = listener->second;
      if (auto connected = connect_socket(*client, server.get(), server.len, 2s); !connected) {
        return "connect: " + connected.error().display();
      }
      // connect_socket must return the client to blocking mode after it finishes connecting.
      if (fcntl(client->get(), F_GETFL) & O_NONBLOCK) return "left non-blocking";
      UniqueFd accepted(accept4(listener->first.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) return errno_text("accept");
      auto next = receive_next_seq(accepted.get());
      if (!next) return next.error();
      // Data in both directions shows the connection is usable with the chosen ISN, not merely
      // established.
      if (!send_all(client->get(), "knock") || !send_all(accepted.get(), "open")) {
        return errno_text("send");
      }
      return "rcv_nxt=" + std::to_string(*next) + " server got " + receive_some(accepted.get()) +
             ", client got " + receive_some(client->get());
    });
    // In uint32_t arithmetic 0xFFFFFFFF + 1 is 0, so that case expects "rcv_nxt=0".
    const std::uint32_t isn_plus_one = c.seq + 1;  // wraps for 0xFFFFFFFF
    EXPECT_EQ(outcome, "rcv_nxt=" + std::to_string(isn_plus_one) +
                           " server got knock, client got open");
  }
}

TEST_F(SequenceSocketNetnsTest, ClosedPortIsRefusedAtOnce) {
  const std::string outcome = in_fresh_netns([]() -> std::string {
    Endpoint closed;
    {
      // The listener closes when this block ends, so closed names a loopback port on which nothing
      // now listens.
      auto listener = listen_on_loopback(AF_INET, 1);
      if (!listener) return listener.error();
      closed = listener->second;
    }  // the port is free again, and nothing listens on it
    auto client = prepare_sequence_socket(AF_INET, 12345);
    if (!client) return "prepare: " + client.error().display();
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_socket(*client, closed.get(), closed.len, 5s);
    if (connected) return "connected to a closed port";
    // A refusal comes back as a reset at once, so a wait anywhere near the 5 s timeout means the
    // refusal was not seen as such.
    if (std::chrono::steady_clock::now() - start > 1s) return "refusal took over a second";
    return connected.error().display();
  });
  EXPECT_EQ(outcome, "connect: Connection refused (os error 111)");
}

TEST_F(SequenceSocketNetnsTest, UnansweredSynTimesOut) {
  const std::string outcome = in_fresh_netns([]() -> std::string {
    // With a backlog of 0 the accept queue holds one connection; once it is
    // taken, the listener drops further SYNs and the next connect hangs.
    auto listener = listen_on_loopback(AF_INET, 0);
    if (!listener) return listener.error();
    const Endpoint& server = listener->second;
    // This first connection occupies the accept queue and is never accepted.
    UniqueFd first(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(first.get(), server.get(), server.len) != 0) return errno_text("first connect");

    auto client = prepare_sequence_socket(AF_INET, 777);
    if (!client) return "prepare: " + client.error().display();
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_socket(*client, server.get(), server.len, 200ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (connected) return "connected past a full accept queue";
    // The wait must span the full 200 ms timeout without running far past it; 900 ms is the upper
    // bound.
    if (waited < 200ms || waited > 900ms) {
      return "waited " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
             " ms";
    }
    // The socket must be back in blocking mode after the timeout as well.
    if (fcntl(client->get(), F_GETFL) & O_NONBLOCK) return "left non-blocking";
    return connected.error().display();
  });
  EXPECT_EQ(outcome, "connect: Connection timed out (os error 110)");
}

TEST_F(SequenceSocketNetnsTest, PreparingNeedsNetAdmin) {
  const auto child = run_in_child([]() -> std::string {
    // Only the effective bit of NET_ADMIN is cleared, in data[0] since its number is below 32;
    // because dropping an effective capability needs no privilege, capset succeeds while the bit
    // stays permitted.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return errno_text("capget");
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    if (syscall(SYS_capset, &hdr, data) != 0) return errno_text("capset");
    auto prepared = prepare_sequence_socket(AF_INET, 1);
    return prepared ? "prepared without CAP_NET_ADMIN" : prepared.error().display();
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;
  // The expected failure is the TCP_REPAIR setsockopt, with EPERM.
  EXPECT_EQ(child.output, "setsockopt(TCP_REPAIR): Operation not permitted (os error 1)");
}

TEST(SequenceSocketTest, RefusesWhatItCannotPrepare) {
  struct Case {
    int family;
    std::uint32_t seq;
    const char* message;
  };
  // Sequence number 0 is refused for both IP families, and AF_UNIX fails at socket creation; this
  // test has no root check.
  const Case cases[] = {
      {AF_INET, 0, "sequence number: Invalid argument (os error 22)"},
      {AF_INET6, 0, "sequence number: Invalid argument (os error 22)"},
      {AF_UNIX, 1, "socket: Address family not supported by protocol (os error 97)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "family " << c.family << ", seq " << c.seq);
    auto prepared = prepare_sequence_socket(c.family, c.seq);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), c.message);
  }
}

// Moving leaves the source empty, and move assignment closes the target's old descriptor before
// taking the new one. F_GETFD returning -1 shows that a descriptor is closed.
TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    // After this, c owns the read end and b is empty, so only c closes fds[0] when the block ends.
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace brimvale

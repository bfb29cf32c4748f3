// The relay between standard input/output and a connection, on pipes and
// unix sockets in-process; the same code runs over TCP in the e2e tests.

#include "client/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "sys/sequence_socket.h"

namespace brimvale::knock {
namespace {

using testing::Pipe;

Pipe make_pipe() {
  auto made = testing::make_pipe();
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : Pipe{};
}

std::pair<UniqueFd, UniqueFd> make_socketpair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string result;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

class KnockRelay : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Runs relay() on a thread of its own, bounded in time.
  std::future<std::expected<void, Error>> start(int in_fd, int out_fd, int sock) {
    return std::async(std::launch::async,
                      [=] { return relay(in_fd, out_fd, sock, "the peer"); });
  }

  static void finishes(std::future<std::expected<void, Error>>& done) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the relay did not end";
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().display();
  }
};

// End of standard input reaches the peer as EOF while the peer can still
// answer; the answer's EOF reaches standard output as EOF.
TEST_F(KnockRelay, HalfClosesEachDirectionOnItsOwn) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  auto [sock, peer] = make_socketpair();
  auto done = start(in.read.get(), out.write.release(), sock.get());

  write_all(in.write.get(), "request");
  in.write = UniqueFd();
  EXPECT_EQ(read_all(peer.get()), "request");  // returns only at EOF

  write_all(peer.get(), "answer after the request ended");
  ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(out.read.get()), "answer after the request ended");
  finishes(done);
}

// The reply may end first: standard input keeps flowing afterwards.
TEST_F(KnockRelay, KeepsSendingAfterThePeerFinishedAnswering) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  auto [sock, peer] = make_socketpair();
  auto done = start(in.read.get(), out.write.release(), sock.get());

  ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(out.read.get()), "");
  write_all(in.write.get(), "late data");
  in.write = UniqueFd();
  EXPECT_EQ(read_all(peer.get()), "late data");
  finishes(done);
}

// Standard output that is a socket (as when stdin and stdout are one socket
// pair end) is shut down for writing, not closed.
TEST_F(KnockRelay, ShutsDownASocketOutputInsteadOfClosingIt) {
  auto [stdio, parent] = make_socketpair();
  auto [sock, peer] = make_socketpair();
  auto done = start(stdio.get(), stdio.get(), sock.get());

  write_all(parent.get(), "up");
  ASSERT_EQ(::shutdown(parent.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(peer.get()), "up");
  write_all(peer.get(), "down");
  ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
  EXPECT_EQ(read_all(parent.get()), "down");
  finishes(done);
  struct stat st {};
  EXPECT_EQ(::fstat(stdio.get(), &st), 0) << "the relay closed a socket it should shut down";
}

// Both directions at once, each with more than every buffer on the way can
// hold: a relay that waits on one direction while the other is full stalls.
TEST_F(KnockRelay, CarriesBulkDataBothWaysAtOnce) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  auto [sock, peer] = make_socketpair();
  auto done = start(in.read.get(), out.write.release(), sock.get());

  std::string up(3 << 20, '\0');
  std::string down(3 << 20, '\0');
  std::mt19937 random(11);
  for (char& c : up) c = static_cast<char>(random());
  for (char& c : down) c = static_cast<char>(random());

  int in_write = in.write.get();
  int peer_fd = peer.get();
  std::thread feed_in([&] {
    write_all(in_write, up);
    in.write = UniqueFd();
  });
  std::thread feed_peer([&] {
    write_all(peer_fd, down);
    ::shutdown(peer_fd, SHUT_WR);
  });
  auto got_up = std::async(std::launch::async, [peer_fd] { return read_all(peer_fd); });
  std::string got_down = read_all(out.read.get());
  feed_in.join();
  feed_peer.join();
  EXPECT_TRUE(got_up.get() == up);
  EXPECT_TRUE(got_down == down);
  finishes(done);
}

// Whoever read standard output went away: that direction ends quietly and the
// relay still finishes once input ends.
TEST_F(KnockRelay, AGoneReaderOfStandardOutputIsNotAnError) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  auto [sock, peer] = make_socketpair();
  out.read = UniqueFd();
  auto done = start(in.read.get(), out.write.get(), sock.get());

  write_all(peer.get(), "nobody reads this");
  in.write = UniqueFd();
  finishes(done);
}

// A unix stream socket closed with unread data resets its peer, much as a
// TCP peer does with an RST.
TEST_F(KnockRelay, AResetConnectionIsAnErrorNamingThePeer) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  auto [sock, peer] = make_socketpair();
  auto done = start(in.read.get(), out.write.release(), sock.get());
  write_all(in.write.get(), "never read");
  pollfd readable{peer.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  peer = UniqueFd();

  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "relay: receiving from the peer: Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace brimvale::knock

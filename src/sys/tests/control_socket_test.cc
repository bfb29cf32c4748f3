// The control socket: its path, the listener (one daemon per namespace), a
// request answered with the peer's credentials, and the client's end.
#include "sys/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "sys/peer_credentials.h"

namespace brimvale {
namespace {

using testing::TempDir;

// The name carries the inode of the thread's network namespace, so daemons in different namespaces
// get different paths under one run directory.
TEST(ControlSocketPathTest, NamedByTheNetworkNamespacesInode) {
  struct stat st {};
  ASSERT_EQ(stat("/proc/thread-self/ns/net", &st), 0);
  auto path = control_socket_path("/run/x");
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, "/run/x/control-" + std::to_string(st.st_ino) + ".sock");
}

// A socket file at path whose socket is closed: what a daemon that died
// leaves behind.
void leave_stale_socket(const std::string& path) {
  // Binding creates the socket file; closing without unlinking leaves that file behind with
  // nothing listening on it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is zeroed and at most its size minus one bytes are copied, so the last byte always
  // stays a terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(ControlListenerTest, ASecondDaemonIsRefusedWhileTheFirstListens) {
  TempDir dir;
  const std::string run = (dir.path() / "run").string();
  std::optional<std::expected<ControlListener, Error>> first = ControlListener::open(run);
  ASSERT_TRUE(first->has_value()) << first->error().display();
  const std::string path = (*first)->path();
  struct stat st {};
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  // The missing run directory is created with mode 0755, and the socket gets 0666 so that any
  // local user can connect to it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The first listener still answers, so this open must report already running instead of taking
  // the socket over.
  auto second = ControlListener::open(run);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_already_running());

  // Destroying the listener removes its socket file, which is what lets the third open succeed.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file stayed behind";
  auto third = ControlListener::open(run);
  EXPECT_TRUE(third) << third.error().display();
}

TEST(ControlListenerTest, TakesOverTheSocketOfADaemonThatDied) {
  TempDir dir;
  const std::string run = dir.path().string();
  auto path = control_socket_path(run);
  ASSERT_TRUE(path);
  ASSERT_NO_FATAL_FAILURE(leave_stale_socket(*path));
  // The stale file is replaced, and the new socket then answers like a live daemon.
  auto listener = ControlListener::open(run);
  ASSERT_TRUE(listener) << listener.error().display();
  // It answers now: another daemon would be refused.
  auto again = ControlListener::open(run);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_already_running());
}

TEST(ControlListenerTest, RefusesARuntimeDirectoryOthersMayWriteTo) {
  TempDir dir(0777);
  // A mode given at creation is cut by the umask; chmod sets 0777 exactly so that others may
  // write.
  chmod(dir.path().c_str(), 0777);
  auto listener = ControlListener::open(dir.path().string());
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().display().find("belongs to another user or others may write to it"),
            std::string::npos)
      << listener.error().display();
}

TEST(ControlListenerTest, AnswersOneRequestWithThePeersCredentials) {
  TempDir dir;
  auto listener = ControlListener::open(dir.path().string());
  ASSERT_TRUE(listener) << listener.error().display();
  std::optional<std::expected<ControlReply, Error>> reply;
  // The client runs on its own thread because ask_daemon waits for the reply, which this thread
  // writes only after it has accepted and read the request.
  std::thread client([&] {
    reply = ask_daemon(listener->path(),
                       ControlRequest{.kind = ControlRequest::Kind::Unban, .address = "192.0.2.7",
                                      .port = 22},
                       30000);
  });
  std::optional<UniqueFd> connection;
  // accept gives an empty optional while no connection waits; 3000 rounds of 10 ms give the client
  // about 30 s to connect.
  for (int i = 0; i < 3000 && !connection; ++i) {
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().display();
    if (*accepted) {
      connection = std::move(**accepted);
    } else {
      usleep(10'000);
    }
  }
  ASSERT_TRUE(connection) << "no connection came";
  auto peer = peer_credentials(connection->get());
  ASSERT_TRUE(peer) << peer.error().display();
  // The client is a thread of this process, so the kernel must report this process's own pid, uid
  // and gid.
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(peer->uid, getuid());
  EXPECT_EQ(peer->gid, getgid());
  // The supplementary groups, as the kernel has them for this process.
  std::vector<gid_t> ours(static_cast<std::size_t>(getgroups(0, nullptr)));
  ASSERT_EQ(getgroups(static_cast<int>(ours.size()), ours.data()), static_cast<int>(ours.size()));
  std::vector<gid_t> theirs = peer->groups;
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(theirs, ours);
  // The Unban request arrives as one text line: the word unban, then the address and the port.
  auto line = read_request_line(connection->get(), 30000);
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(*line, "unban 192.0.2.7 22");
  ASSERT_TRUE(write_all(connection->get(),
                        encode_reply({.verdict = ControlReply::Verdict::Refused, .body = "no\n"}),
                        30000));
  // Closing the server's end before the join lets the client see the end of the reply.
  connection.reset();
  client.join();
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().display() : "no reply");
  EXPECT_EQ((*reply)->verdict, ControlReply::Verdict::Refused);
  EXPECT_EQ((*reply)->body, "no\n");
}

TEST(ControlListenerTest, ThePeersUserAndGroupsComeFromTheKernel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir(0755);
  auto listener = ControlListener::open(dir.path().string());
  ASSERT_TRUE(listener) << listener.error().display();
  std::optional<std::expected<PeerCredentials, Error>> seen;
  std::thread server([&] {
    // The loop stops once one connection's credentials are recorded, or after 3000 waits of 10 ms.
    for (int i = 0; i < 3000 && !seen; ++i) {
      auto accepted = listener->accept();
      if (!accepted || !*accepted) {
        usleep(10'000);
        continue;
      }
      seen = peer_credentials((*accepted)->get());
      // Read first: a socket closed with unread input resets the connection.
      (void)read_request_line((*accepted)->get(), 30000);
      (void)write_all((*accepted)->get(), "ok\n", 30000);
    }
  });
  const std::string path = listener->path();
  const auto child = testing::run_in_child(
      [&]() -> std::string {
        // Groups and gid are set while still root, because after setuid to 65534 the child may no
        // longer change them.
        const gid_t groups[] = {4, 27};
        if (setgroups(2, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
          return "could not become nobody";
        }
        // Any request will do; only the credentials of the connection are checked.
        auto reply = ask_daemon(path, ControlRequest{}, 30000);
        return reply ? "asked" : reply.error().display();
      },
      60);
  server.join();
  EXPECT_EQ(child.output, "asked");
  ASSERT_TRUE(seen && *seen) << (seen ? seen->error().display() : "no connection");
  EXPECT_EQ((*seen)->uid, 65534u);
  EXPECT_EQ((*seen)->gid, 65534u);
  std::vector<gid_t> groups = (*seen)->groups;
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<gid_t>{4, 27}));
  // 27 is one of the child's supplementary groups and 0 is none of its groups, so a non-root peer
  // is let in for the first and refused for the second.
  EXPECT_TRUE(may_ask(**seen, 27));
  EXPECT_FALSE(may_ask(**seen, 0));
}

TEST(ControlListenerTest, NoDaemonListensWithoutASocketOrOnAStaleOne) {
  TempDir dir;
  const std::string path = (dir.path() / "control-1.sock").string();
  auto missing = ask_daemon(path, ControlRequest{}, 30000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(no_daemon_listens(missing.error())) << missing.error().display();
  // A missing file and a file with no listener must both be told apart from a failing daemon.
  ASSERT_NO_FATAL_FAILURE(leave_stale_socket(path));
  auto stale = ask_daemon(path, ControlRequest{}, 30000);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(no_daemon_listens(stale.error())) << stale.error().display();
}

}  // namespace
}  // namespace brimvale

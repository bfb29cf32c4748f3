// The control service on a real socket: connections of several users,
// root first, a share of a status answer a serve, refusals logged once a
// minute, and other requests answered between the shares of a status.
#include "daemon/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/control_fixture.h"
#include "support/log_capture.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::ControlAnswerTest;
using testing::kNow;
using testing::LogCapture;
using testing::TempDir;

// Each test gets a ControlService on a fresh listener in its own run directory, a millisecond
// clock the test moves by hand through clock_ms_, the fixed kNow, and limits of 8 waiting
// connections with 3 per uid.
class ControlServiceTest : public ControlAnswerTest {
 protected:
  void SetUp() override {
    ControlAnswerTest::SetUp();
    // Connecting as another uid needs root, so the test is skipped before any listener is opened.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: connects as another user";
    auto listener = ControlListener::open((run_.path() / "run").string());
    ASSERT_TRUE(listener) << listener.error().display();
    path_ = listener->path();
    service_ = std::make_unique<ControlService>(
        std::move(*listener), [this] { return clock_ms_; }, [] { return kNow; },
        ConnectionLimits{.max_waiting = 8, .max_per_uid = 3});
  }

  /// A connection of root's (this process) that sent request.
  UniqueFd connect_root(std::string_view request) {
    // Connects as uid 0 and gid 0, opens a single connection and sends request on it.
    auto connections = testing::connect_unix_as(path_, 0, 0, 1, request);
    EXPECT_TRUE(connections) << connections.error();
    return connections ? std::move(connections->front()) : UniqueFd();
  }

  /// What the daemon wrote on fd before closing it; "open" while it keeps
  /// the connection.
  static std::string reply_on(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      // Reads without blocking until the socket has nothing more to give: end of stream returns
      // the text read, or "closed" if there was none, while a would-block or error returns "open",
      // dropping any text read so far, since the daemon still holds the connection.
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return text.empty() ? std::string("closed") : text;
      return "open";
    }
  }

  TempDir run_{0755};
  std::string path_;
  // Starts well above zero and only grows; tests add to it between serves to cross the service's
  // time limits.
  std::uint64_t clock_ms_ = 1'000'000;
  std::unique_ptr<ControlService> service_;
};

TEST_F(ControlServiceTest, IdleConnectionsOfOneUserNeitherStayNorKeepRootOut) {
  // Ten connections of uid 65534 that send nothing: with max_per_uid 3, three wait and seven are
  // refused at once, yet root's status is answered in the same serve.
  auto idle = testing::connect_unix_as(path_, 65534, 65534, 10);
  ASSERT_TRUE(idle) << idle.error();
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n{\"daemon_running\": true")) << reply_on(root.get());
  // Three places are the user's; the rest were refused at once.
  std::size_t open = 0, refused = 0;
  for (const UniqueFd& fd : *idle) {
    const std::string reply = reply_on(fd.get());
    open += reply == "open";
    refused += reply == "refused\nuid 65534 has too many connections waiting for an answer\n";
  }
  EXPECT_EQ(open, 3u);
  EXPECT_EQ(refused, 7u);
  // Those that send nothing go after a short while.
  clock_ms_ += 1499;
  // An idle connection lasts 1500 ms: 1499 ms after the first serve it is still open, one more
  // millisecond later every idle connection is closed.
  service_->serve(firewall_, state_);
  EXPECT_EQ(reply_on(idle->front().get()), "open");
  clock_ms_ += 1;
  service_->serve(firewall_, state_);
  for (const UniqueFd& fd : *idle) EXPECT_NE(reply_on(fd.get()), "open");
}

TEST_F(ControlServiceTest, RootIsAnsweredFirstAndEachServeAnswersAShare) {
  // Putting uid 65534 in status_group lets its three connections ask for status alongside root.
  state_.config.status_group = "65534";
  state_.resolved.status_group = "65534";
  auto members = testing::connect_unix_as(path_, 65534, 65534, 3, "status\n");
  ASSERT_TRUE(members) << members.error();
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n")) << reply_on(root.get());
  std::vector<std::string> replies(members->size());
  const auto answered = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (!replies[i].starts_with("ok\n")) replies[i] = reply_on((*members)[i].get());
      count += replies[i].starts_with("ok\n");
    }
    return count;
  };
  // Root and the members together fill exactly one share of answers in the first serve, and root
  // is always among them.
  EXPECT_EQ(answered() + 1, ControlService::kAnswersPerServe);
  // The rest, a share at each serve, as long as work is left.
  std::size_t serves = 0;
  // The bound on serves ends the loop even if has_work never turns false.
  while (service_->has_work() && serves < members->size()) {
    service_->serve(firewall_, state_);
    ++serves;
  }
  EXPECT_EQ(answered(), members->size());
  EXPECT_FALSE(service_->has_work());
  const std::size_t left = members->size() + 1 - ControlService::kAnswersPerServe;
  // One serve per started share of the answers left; with a share of 2, for example, left is 3 + 1
  // - 2 = 2 and serves is (2 + 1) / 2 = 1.
  EXPECT_EQ(serves, (left + ControlService::kAnswersPerServe - 1) / ControlService::kAnswersPerServe);
}

TEST_F(ControlServiceTest, RefusalsAreLoggedOnceAMinutePerUid) {
  LogCapture log;
  std::vector<UniqueFd> all;
  // Five rounds of three refused requests, a second apart, all inside one minute: only the very
  // first refusal is logged at once.
  for (int round = 0; round < 5; ++round) {
    auto flood = testing::connect_unix_as(path_, 65534, 65534, 3, "status\n");
    ASSERT_TRUE(flood) << flood.error();
    service_->serve(firewall_, state_);
    for (UniqueFd& fd : *flood) {
      EXPECT_EQ(reply_on(fd.get()),
                "refused\nuid 65534 is not root, and no status_group lets others ask\n");
      all.push_back(std::move(fd));
    }
    clock_ms_ += 1000;
  }
  auto refused_lines = [&] {
    std::vector<std::string> lines;
    for (const std::string& m : log.messages()) {
      if (m.starts_with("Refused")) lines.push_back(m);
    }
    return lines;
  };
  ASSERT_EQ(refused_lines().size(), 1u);
  EXPECT_TRUE(refused_lines()[0].starts_with("Refused a status request of uid 65534, pid "))
      << refused_lines()[0];
  // Once kRefusalReportMs has passed, one summary counts the other 14 of the 15 refusals.
  clock_ms_ += kRefusalReportMs;
  service_->serve(firewall_, state_);
  ASSERT_EQ(refused_lines().size(), 2u);
  EXPECT_EQ(refused_lines()[1], "Refused 14 requests from uid 65534 in the last minute");
  // Root is never refused, and never counted.
  UniqueFd root = connect_root("status\n");
  service_->serve(firewall_, state_);
  EXPECT_TRUE(reply_on(root.get()).starts_with("ok\n"));
  EXPECT_EQ(refused_lines().size(), 2u);
}

TEST_F(ControlServiceTest, OtherRequestsAreAnsweredBetweenTheSharesOfAStatus) {
  // A clock that moves a serve's time at every look: each serve makes one
  // share of the status.
  TempDir run{0755};
  auto listener = ControlListener::open((run.path() / "run").string());
  ASSERT_TRUE(listener) << listener.error().display();
  const std::string path = listener->path();
  // This clock moves by kStatusShareMs at every read, so each serve has time for one share of a
  // status the fake firewall splits into six.
  ControlService service(
      std::move(*listener), [this] { return clock_ms_ += ControlService::kStatusShareMs; },
      [] { return kNow; });
  firewall_.set_report_shares(6);
  auto status = testing::connect_unix_as(path, 0, 0, 1, "status\n");
  ASSERT_TRUE(status) << status.error();
  service.serve(firewall_, state_);
  EXPECT_EQ(reply_on(status->front().get()), "open");
  EXPECT_TRUE(service.has_work());
  auto probe = testing::connect_unix_as(path, 0, 0, 1, "ping\n");
  ASSERT_TRUE(probe) << probe.error();
  // The ping is answered with an error at the next serve while the status before it is still open.
  service.serve(firewall_, state_);
  const std::string probed = reply_on(probe->front().get());
  EXPECT_TRUE(probed.starts_with("error\n")) << probed;
  EXPECT_EQ(reply_on(status->front().get()), "open");
  // Bounded at 100 serves in case the work never ends.
  for (int serves = 0; service.has_work() && serves < 100; ++serves) service.serve(firewall_, state_);
  const std::string reply = reply_on(status->front().get());
  ASSERT_TRUE(reply.starts_with("ok\n")) << reply;
  auto at_once = daemon_status(firewall_, state_, false, kNow, bans_, reload_);
  ASSERT_TRUE(at_once) << at_once.error().debug();
  // The assembled answer, after the three characters of "ok\n", must equal the JSON of the same
  // status computed in one go.
  EXPECT_EQ(reply.substr(3), status_json(*at_once));
}

}  // namespace
}  // namespace brimvale

// The notifier against a datagram socket that stands in for systemd's.
#include "sys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

// Sets or unsets environment variables for one test and restores them.
class ScopedEnv {
 public:
  // The original value is recorded only on the first set of a name, so a name set in SetUp and
  // again in the test body is still restored to what the process had before the test, not to the
  // value SetUp chose.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Every recorded name is put back, or unset if it was absent before the first set.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Original value per variable name; nullopt means the variable was unset at the first set.
  std::map<std::string, std::optional<std::string>> saved_;
};

class NotifyTest : public ::testing::Test {
 protected:
  // Binds a nonblocking datagram socket at a fresh path in the temporary directory and points
  // NOTIFY_SOCKET at it, clearing both watchdog variables so values inherited from the test runner
  // cannot enable a watchdog.
  void SetUp() override {
    path_ = (dir_.path() / "notify").string();
    socket_ = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(socket_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep a byte for the terminating zero, which the zero-initialised address
    // supplies after the memcpy.
    ASSERT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    env_.set("NOTIFY_SOCKET", path_);
    env_.set("WATCHDOG_USEC", std::nullopt);
    env_.set("WATCHDOG_PID", std::nullopt);
  }

  // Every datagram queued, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    // Because the socket is nonblocking, recv returns -1 once the queue is empty, which ends the
    // loop; each datagram becomes one string, in arrival order.
    for (ssize_t n; (n = recv(socket_.get(), buf, sizeof buf, 0)) >= 0;) {
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // CLOCK_MONOTONIC in microseconds, the clock and unit the reload message carries: 5 s and 250000
  // ns give 5000250.
  static std::uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  }

  testing::TempDir dir_;
  std::string path_;
  UniqueFd socket_;
  ScopedEnv env_;
};

TEST_F(NotifyTest, EachCallSendsItsTextInOrder) {
  SystemdNotifier notifier;
  EXPECT_EQ(notifier.ready("Protecting 3 ports"), true);
  // Sampling the clock on both sides of reloading() brackets the timestamp it sends, so the check
  // needs no exact value.
  const std::uint64_t before = monotonic_usec();
  EXPECT_EQ(notifier.reloading(), true);
  const std::uint64_t after = monotonic_usec();
  EXPECT_EQ(notifier.status("Protecting 2 ports\nafter a reload"), true);
  EXPECT_EQ(notifier.watchdog(), true);
  EXPECT_EQ(notifier.stopping(), true);

  const std::vector<std::string> got = received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "READY=1\nSTATUS=Protecting 3 ports");
  const std::string reload_prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(got[1].starts_with(reload_prefix)) << got[1];
  const std::uint64_t usec = std::stoull(got[1].substr(reload_prefix.size()));
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, after);
  // The newline inside the status text arrives as a space, so one status cannot become two
  // assignment lines.
  EXPECT_EQ(got[2], "STATUS=Protecting 2 ports after a reload");
  EXPECT_EQ(got[3], "WATCHDOG=1");
  EXPECT_EQ(got[4], "STOPPING=1");
}

// Without NOTIFY_SOCKET each call yields the value false rather than an error, and nothing reaches
// the socket.
TEST_F(NotifyTest, WithoutNotifySocketNothingIsSentAndNothingFails) {
  env_.set("NOTIFY_SOCKET", std::nullopt);
  SystemdNotifier notifier;
  EXPECT_EQ(notifier.ready("x"), false);
  EXPECT_EQ(notifier.reloading(), false);
  EXPECT_EQ(notifier.status("x"), false);
  EXPECT_EQ(notifier.watchdog(), false);
  EXPECT_EQ(notifier.stopping(), false);
  EXPECT_TRUE(received().empty());
}

// A path where no socket exists makes the send fail with an OS error whose code is ENOENT.
TEST_F(NotifyTest, ASocketThatIsGoneIsAnOsError) {
  env_.set("NOTIFY_SOCKET", (dir_.path() / "absent").string());
  SystemdNotifier notifier;
  auto sent = notifier.watchdog();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Os);
  EXPECT_EQ(sent.error().os_code(), ENOENT);
}

TEST_F(NotifyTest, WatchdogSettingsCountOnlyForThisProcess) {
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    bool enabled;
    std::chrono::microseconds interval;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::chrono::microseconds(0)},
      {"30000000", std::nullopt, true, std::chrono::seconds(30)},
      {"30000000", self, true, std::chrono::seconds(30)},
      {"30000000", std::to_string(getppid()), false, std::chrono::microseconds(0)},
      {"not a number", std::nullopt, false, std::chrono::microseconds(0)},
  };
  // Each case sets both variables and builds a fresh notifier that reads them. A WATCHDOG_PID
  // naming another process (here the parent) disables the watchdog, and so does a WATCHDOG_USEC
  // that does not parse; both give a zero interval. 30000000 µs reads as 30 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec.value_or("-") + " " + c.pid.value_or("-"));
    env_.set("WATCHDOG_USEC", c.usec);
    env_.set("WATCHDOG_PID", c.pid);
    SystemdNotifier notifier;
    EXPECT_EQ(notifier.watchdog_enabled(), c.enabled);
    EXPECT_EQ(notifier.watchdog_interval(), c.interval);
  }
}

}  // namespace
}  // namespace brimvale

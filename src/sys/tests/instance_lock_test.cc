/*
 * Tests the lock that keeps one daemon per network namespace. Taking a name that is already held
 * is refused with EADDRINUSE and an already-running error until the first lock is destroyed. A
 * name the kernel rejects gives an InstanceLock error carrying EINVAL. As root, a private
 * namespace can take the same name that is held outside it. Each test derives its name from the
 * process id.
 */
#include "sys/instance_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/netns.h"

namespace brimvale {
namespace {

using testing::run_in_private_netns;

// A name of this test process alone, so that a daemon or another test run
// on this machine cannot hold it.
std::string unique_name() { return "brimvale-lock-test-" + std::to_string(getpid()); }

TEST(InstanceLockTest, SecondAcquisitionIsRefusedUntilTheFirstIsReleased) {
  const std::string name = unique_name();
  // Kept in an optional so that reset() destroys the lock mid-test; the third acquisition
  // succeeding shows that destruction is what releases it.
  std::optional<std::expected<InstanceLock, Error>> first = InstanceLock::acquire(name);
  ASSERT_TRUE(first->has_value()) << first->error().display();

  auto second = InstanceLock::acquire(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_already_running());
  EXPECT_EQ(second.error().os_code(), EADDRINUSE);
  EXPECT_EQ(second.error().display(), "another instance is running in this network namespace");

  first.reset();
  auto third = InstanceLock::acquire(name);
  EXPECT_TRUE(third) << third.error().display();
}

TEST(InstanceLockTest, ANameThatCannotBeBoundIsAnOsError) {
  // An empty name and a 200-character name both fail with os error 22, not with the
  // already-running error.
  for (const std::string& name : {std::string(), std::string(200, 'x')}) {
    SCOPED_TRACE(name.size());
    auto lock = InstanceLock::acquire(name);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), Error::Kind::InstanceLock);
    EXPECT_EQ(lock.error().display(),
              "unable to take the instance lock: Invalid argument (os error 22)");
  }
}

TEST(InstanceLockTest, AnotherNetworkNamespaceHasLocksOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string name = unique_name();
  auto held_here = InstanceLock::acquire(name);
  ASSERT_TRUE(held_here) << held_here.error().display();

  // The lambda runs in a fresh network namespace, where the name held here is free and a second
  // acquisition is still refused; its returned string carries the verdict back.
  const std::string outcome = run_in_private_netns([&]() -> std::string {
    auto there = InstanceLock::acquire(name);
    if (!there) return "refused in the private namespace: " + there.error().display();
    auto twice = InstanceLock::acquire(name);
    if (twice || !twice.error().is_already_running()) {
      return "a second lock in the private namespace was not refused";
    }
    return "ok";
  });
  EXPECT_EQ(outcome, "ok");
  // The child's lock went with its namespace; ours is still held.
  EXPECT_FALSE(InstanceLock::acquire(name));
}

TEST(InstanceLockTest, ItsErrorsSayWhatStartUpTells) {
  const std::string name = unique_name();
  auto held = InstanceLock::acquire(name);
  ASSERT_TRUE(held) << held.error().display();
  auto second = InstanceLock::acquire(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_already_running());
  EXPECT_EQ(second.error().os_code(), EADDRINUSE);
  EXPECT_EQ(second.error().display(), "another instance is running in this network namespace");

  // An empty name must not be mistaken for a running instance, so start-up can tell the two
  // failures apart.
  auto unnamed = InstanceLock::acquire("");
  ASSERT_FALSE(unnamed);
  EXPECT_FALSE(unnamed.error().is_already_running());
  EXPECT_EQ(unnamed.error().display(),
            "unable to take the instance lock: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace brimvale

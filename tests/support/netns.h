// Private network namespaces for the tests, and the one check that keeps
// every test off the machine's own network namespace and its ruleset.
//
//   machine's namespace (inode taken before main)    fresh namespace
//   +-------------------------------------------+    +----------------------+
//   | never a ruleset change, never a packet    | -> | lo only, lo down,    |
//   +-------------------------------------------+    | empty ruleset; lo up |
//          unshare(CLONE_NEWNET), checked         +----------------------+
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace brimvale::testing {

class Child;

/// The inode of the calling thread's network namespace (0 when unreadable).
ino_t current_netns_inode();

/// Success only when the calling thread is in another network namespace
/// than the one the process started in. Everything in the test support that
/// reaches the network or nftables asks this first.
[[nodiscard]] std::expected<void, std::string> require_private_netns();

/// Moves the calling thread (unshare(CLONE_NEWNET)) into a new network
/// namespace and refuses to go on unless it is fresh: another inode than
/// before and than the process started in, lo as the only interface and still
/// down, an empty ruleset. Then brings lo up.
[[nodiscard]] std::expected<void, std::string> enter_fresh_netns();

/// A fresh network namespace (enter_fresh_netns) for the calling thread while
/// the object lives; afterwards the thread is back in the namespace it came
/// from, and the private one ends with whatever it held, unless a child
/// process still lives in it.
class NetnsScope {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<NetnsScope>, std::string> enter();
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  /// Goes back to the namespace the thread came from and checks that it is
  /// there again.
  [[nodiscard]] std::expected<void, std::string> leave();

 private:
  NetnsScope() = default;

  UniqueFd origin_;
  ino_t origin_inode_ = 0;
  bool inside_ = false;
};

/// Runs /usr/sbin/ip with args in the calling thread's network namespace
/// (refused in the machine's own); what it said on failure.
[[nodiscard]] std::expected<void, std::string> run_ip(const std::vector<std::string>& args);

/// Writes value to a network sysctl (name as under /proc/sys, "net/ipv4/ip_forward")
/// of the calling thread's network namespace (refused in the machine's own),
/// and reads it back.
[[nodiscard]] std::expected<void, std::string> set_net_sysctl(const std::string& name,
                                                              const std::string& value);

/// A fresh network namespace beside the calling thread's, for a test that
/// needs several of them (a client, a router, a container):
///
///   test thread (its own private namespace)     HeldNetns
///   ── run_inside(fn): setns there, fn, back ──▶ `unshare --net sleep`
///                                                lo only, empty ruleset; lo up
///
/// A child process makes it and holds it (and dies with the test process);
/// it is checked as enter_fresh_netns checks its own. The namespace, with
/// whatever links and rules it got, ends with the object.
class HeldNetns {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<HeldNetns>, std::string> create();
  ~HeldNetns();
  HeldNetns(const HeldNetns&) = delete;
  HeldNetns& operator=(const HeldNetns&) = delete;

  /// A process in the namespace, for `ip link set ... netns {pid}`.
  pid_t pid() const;
  /// Runs fn with the calling thread inside the namespace and brings the
  /// thread back to where it was. Sockets made by fn stay in the namespace;
  /// so do the programs fn starts. Fails, without running fn, when the
  /// thread cannot go there; fails when it cannot come back.
  [[nodiscard]] std::expected<void, std::string> run_inside(const std::function<void()>& fn) const;

 private:
  HeldNetns() = default;

  std::unique_ptr<Child> holder_;
  UniqueFd ns_;
  ino_t inode_ = 0;
};

/// Runs fn in a forked child inside a fresh network namespace of its own
/// (enter_fresh_netns) and returns what fn returned, or a text starting
/// with "set-up: " or "child failed: ".
std::string run_in_private_netns(const std::function<std::string()>& fn,
                                 unsigned timeout_secs = 10);

}  // namespace brimvale::testing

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

/// Runs fn in a forked child inside a fresh network namespace of its own
/// (enter_fresh_netns) and returns what fn returned, or a text starting
/// with "set-up: " or "child failed: ".
std::string run_in_private_netns(const std::function<std::string()>& fn,
                                 unsigned timeout_secs = 10);

}  // namespace brimvale::testing

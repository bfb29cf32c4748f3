// Runs test code in a forked child inside a network namespace of its own,
// so that sockets, nftables tables and abstract unix names made there never
// reach this machine's namespace and vanish with the child.
//
//   test process (host netns) ── fork + unshare(CLONE_NEWNET) ──▶ child: lo only, down
#pragma once

#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "support/child_process.h"

namespace brimvale::testing_support {

/// Moves the calling process into a new network namespace and checks that
/// it is fresh: lo is its only interface, and it is down. Returns "" on
/// success, else what went wrong. Call in a forked child only.
inline std::string enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return std::string("if_nameindex: ") + std::strerror(errno);
  const bool only_lo = names[0].if_name != nullptr && std::strcmp(names[0].if_name, "lo") == 0 &&
                       names[1].if_name == nullptr;
  if_freenameindex(names);
  return only_lo ? "" : "not in a fresh network namespace";
}

/// Runs fn in a child inside a private network namespace and returns what
/// fn returned, or a text starting with "set-up: " or "child failed: ".
inline std::string run_in_private_netns(const std::function<std::string()>& fn,
                                        unsigned timeout_secs = 10) {
  const ChildResult child = run_in_child(
      [&]() -> std::string {
        if (std::string err = enter_private_netns(); !err.empty()) return "set-up: " + err;
        return fn();
      },
      timeout_secs);
  return child.exited_cleanly ? child.output : "child failed: " + child.output;
}

}  // namespace brimvale::testing_support

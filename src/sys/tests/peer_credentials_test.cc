// Whom the control socket lets ask, and groups named in the configuration.
// (The credentials themselves come from a real connection: see the
// listener's tests.)
#include "sys/peer_credentials.h"

#include <gtest/gtest.h>

#include <optional>

namespace brimvale {
namespace {

// Root (uid 0) is allowed whether or not a group is configured; anyone else needs a configured
// group that is either their primary gid or one of their supplementary groups. Only the uid
// decides root, so a gid of 0 grants nothing unless group 0 is the configured group.
TEST(MayAskTest, RootAndTheGroupsMembersOnly) {
  struct Case {
    const char* what;
    PeerCredentials peer;
    std::optional<gid_t> group;
    bool allowed;
  };
  const Case cases[] = {
      {"root, no group configured", {.pid = 1, .uid = 0, .gid = 0, .groups = {}}, std::nullopt, true},
      {"root, outside the group", {.pid = 1, .uid = 0, .gid = 0, .groups = {}}, 120, true},
      {"user, no group configured", {.pid = 2, .uid = 1000, .gid = 120, .groups = {120}}, std::nullopt, false},
      {"user, the group as primary", {.pid = 2, .uid = 1000, .gid = 120, .groups = {}}, 120, true},
      {"user, the group as supplementary", {.pid = 2, .uid = 1000, .gid = 1000, .groups = {27, 120}}, 120, true},
      {"user, other groups", {.pid = 2, .uid = 1000, .gid = 1000, .groups = {27, 121}}, 120, false},
      {"nobody", {.pid = 3, .uid = 65534, .gid = 65534, .groups = {65534}}, 120, false},
      {"group id 0 is not root", {.pid = 4, .uid = 1000, .gid = 0, .groups = {}}, std::nullopt, false},
      {"group id 0 configured", {.pid = 4, .uid = 1000, .gid = 0, .groups = {}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(may_ask(c.peer, c.group), c.allowed);
  }
}

// Both a group name and a numeric string resolve to an id, as root gives 0 and "4242" gives 4242;
// an unknown name and the empty string give nullopt.
TEST(GroupIdTest, ByNameOrNumber) {
  EXPECT_EQ(group_id("root"), std::optional<gid_t>(0));
  EXPECT_EQ(group_id("4242"), std::optional<gid_t>(4242));
  EXPECT_EQ(group_id("no-such-group-of-brimvale"), std::nullopt);
  EXPECT_EQ(group_id(""), std::nullopt);
}

}  // namespace
}  // namespace brimvale

// Who is at the other end of a unix socket, by the kernel's word
// (SO_PEERCRED, SO_PEERGROUPS), never by the client's, and whom the control
// socket lets ask.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brimvale {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  /// Supplementary groups, as the kernel saw them at connect.
  std::vector<gid_t> groups;
};

/// The credentials of the process at the other end of a connected unix
/// socket.
[[nodiscard]] std::expected<PeerCredentials, Error> peer_credentials(int fd);

/// Whether peer may ask: root always; anyone else only when group is given
/// and is the peer's group or one of its supplementary groups.
bool may_ask(const PeerCredentials& peer, std::optional<gid_t> group);

/// The id of a group named in the configuration: from the group database,
/// else the name read as a decimal id. nullopt when neither gives one.
std::optional<gid_t> group_id(const std::string& name);

}  // namespace brimvale

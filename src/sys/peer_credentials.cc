/*
 * Reads a unix socket peer's pid, uid and gid with SO_PEERCRED and its supplementary groups with
 * SO_PEERGROUPS, growing the buffer as the kernel asks. It falls back to the Groups: line of
 * /proc/<pid>/status when the option is unknown. may_ask then checks these credentials against the
 * one group that group_id resolves by name or as a decimal id.
 */
#include "sys/peer_credentials.h"

#include <grp.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "sys/decimal.h"

namespace brimvale {
namespace {

std::vector<gid_t> groups_from_proc(pid_t pid) {
  std::vector<gid_t> groups;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Groups:")) continue;
    // Offset 7 skips "Groups:"; words that decimal rejects are dropped, and a missing file or line
    // gives an empty list.
    std::istringstream words(line.substr(7));
    std::string word;
    while (words >> word) {
      if (auto gid = decimal(word)) groups.push_back(*gid);
    }
  }
  return groups;
}

}  // namespace

std::expected<PeerCredentials, Error> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::unexpected(Error::socket("getsockopt(SO_PEERCRED)", errno));
  }
  PeerCredentials peer{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid, .groups = {}};
  // The groups as they were at connect, straight from the kernel; /proc
  // (which the unit's sandbox hides) only where the kernel is too old.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    if (errno == ERANGE) {
      // On ERANGE the kernel has written the size it needs into bytes; one extra slot leaves room
      // for a group added meanwhile. After four such tries the /proc list is used.
      groups.resize(bytes / sizeof(gid_t) + 1);
      continue;
    }
    if (errno == ENOPROTOOPT) break;
    return std::unexpected(Error::socket("getsockopt(SO_PEERGROUPS)", errno));
  }
  peer.groups = groups_from_proc(peer.pid);
  return peer;
}

bool may_ask(const PeerCredentials& peer, std::optional<gid_t> group) {
  if (peer.uid == 0) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  for (gid_t g : peer.groups) {
    if (g == *group) return true;
  }
  return false;
}

std::optional<gid_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt) {
    group entry{};
    group* found = nullptr;
    const int code = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (code == ERANGE) {
      // Sizes go 4 KiB, 16 KiB, up to 4 MiB on the sixth try; any other failure, or no such group,
      // falls through to reading the name as a decimal id.
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (code == 0 && found != nullptr) return found->gr_gid;
    break;
  }
  return decimal(name);
}

}  // namespace brimvale

/*
 * Finds the netlink port ids of this process's own sockets. own_socket_inodes collects the inode
 * of each "socket:[N]" link under /proc/self/fd. own_netlink_port_ids reads the namespace's
 * netlink table and passes it with those inodes to netlink_port_ids, which keeps the port column
 * of rows whose protocol and inode match. Any failure to read /proc yields an empty list rather
 * than an error.
 */
#include "sys/netlink_sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brimvale {
namespace {

/// The inodes of the sockets among this process's descriptors.
std::vector<unsigned long> own_socket_inodes() {
  std::vector<unsigned long> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  char target[64];
  while (const dirent* entry = readdir(dir)) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not end the text with a NUL, so n serves as its length; the entries "." and
    // "..", which are not links, fail and are skipped.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    // "socket:[12345]"
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    // "socket:[" is 8 characters and "]" one more: "socket:[12345]" leaves "12345".
    const std::string_view digits = link.substr(8, link.size() - 9);
    unsigned long inode = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) inodes.push_back(inode);
  }
  closedir(dir);
  return inodes;
}

}  // namespace

std::vector<std::uint32_t> netlink_port_ids(std::string_view table, int protocol,
                                            const std::vector<unsigned long>& inodes) {
  // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
  std::vector<std::uint32_t> out;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sk, groups, rmem, wmem, dump, locks, drops;
    long eth = -1;
    unsigned long port = 0, inode = 0;
    // Columns are read in order into throwaway strings; a short or non-numeric row fails and is
    // skipped.
    if (!(fields >> sk >> eth >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >>
          inode)) {
      continue;
    }
    // The bound keeps the cast below exact where unsigned long is 64 bits.
    if (eth != protocol || port > 0xffffffffUL) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    out.push_back(static_cast<std::uint32_t>(port));
  }
  return out;
}

std::vector<std::uint32_t> own_netlink_port_ids(int protocol) {
  const std::vector<unsigned long> inodes = own_socket_inodes();
  // With no socket descriptors, nothing in the table can match, so it is not read.
  if (inodes.empty()) return {};
  std::ifstream in("/proc/self/net/netlink");
  if (!in) return {};
  const std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return netlink_port_ids(table, protocol, inodes);
}

}  // namespace brimvale

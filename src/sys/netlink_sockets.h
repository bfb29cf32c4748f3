// The netlink sockets of this process, as the kernel names them: a socket's
// port id is unique in its network namespace and no other process can take
// it while the socket is open, so a ruleset event that carries one of ours
// came from us.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brimvale {

/// The port ids of this process's open netlink sockets of the given
/// protocol (NETLINK_NETFILTER for nftables), read from /proc/self: its
/// socket descriptors matched with the namespace's netlink table. Empty
/// when /proc cannot be read.
std::vector<std::uint32_t> own_netlink_port_ids(int protocol);

/// The port ids of the rows of a /proc/net/netlink text whose protocol is
/// protocol and whose inode is one of inodes. Lines that do not parse are
/// skipped.
std::vector<std::uint32_t> netlink_port_ids(std::string_view table, int protocol,
                                            const std::vector<unsigned long>& inodes);

}  // namespace brimvale

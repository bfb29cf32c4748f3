// The elements of the daemon's sets of TCP sequence numbers, read straight
// from the kernel's nftables netlink interface: one dump per set, whatever
// the rest of the ruleset holds. libnftables fetches every set of the table
// for each set it lists, which makes a listing of each of n sets cost n².
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sequence_element.h"

struct nlattr;

namespace brimvale {

/// Reads the named sets of table table_name (family inet), each with one
/// netlink dump on a socket of its own: per name, in order, its elements,
/// or none when the table holds no such set (or no such table). Elements
/// whose key is neither a sequence number (four bytes) nor a sequence
/// number and a port (eight) are left out. Needs CAP_NET_ADMIN.
/// Fails with an Nftables error naming the set when a dump fails.
[[nodiscard]] std::expected<std::vector<SequenceSet>, Error> read_sequence_sets(
    std::string_view table_name, std::span<const std::string> sets);

/// Appends the elements of an NFTA_SET_ELEM_LIST_ELEMENTS attribute whose
/// keys are a TCP sequence number (four bytes, network order), or one and
/// a port (a concatenation: the port in the first two bytes of a second
/// four-byte field, network order), to out, in order.
void append_sequence_elements(const nlattr* list, std::vector<SequenceElement>& out);

}  // namespace brimvale

// The nftables event stream: which transactions changed the ruleset, who
// made them, and whether they touched one table. The one place that speaks
// to the kernel's nftables event group.
//
// Every committed nftables transaction is announced as the messages of the
// objects it created or deleted (tables, chains, rules, sets, elements,
// objects, flowtables), each naming its table and family, and then one
// NEWGEN message with the new generation and the committing process.
//
// A deletion of set elements (delete element, flush set) is announced as
// DELSETELEM messages that carry every deleted element with the time it had
// left. A deleted set or table announces no elements, and neither does the
// kernel's collection of expired ones.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sequence_element.h"
#include "sys/netfilter_socket.h"

namespace brimvale {

/// Elements a transaction deleted from one set.
struct DeletedElements {
  std::string set;
  std::vector<SequenceElement> elements;
  friend bool operator==(const DeletedElements&, const DeletedElements&) = default;
};

/// One committed transaction.
struct RulesetTransaction {
  std::uint32_t generation = 0;  // the ruleset generation it produced
  std::uint32_t pid = 0;         // the committing process (0 when the kernel gave none)
  std::string process_name;      // its command name as the kernel knows it (may be empty)
  std::uint32_t port_id = 0;     // the netlink port id of the committing socket
  bool touches_table = false;    // an object of the watched table was created or deleted
  /// The elements it deleted from the watched sets (see open), per
  /// deletion message, in the kernel's order.
  std::vector<DeletedElements> deleted;
};

/// What read_pending found.
struct RulesetEvents {
  std::vector<RulesetTransaction> transactions;
  /// Events were lost because the socket's queue was full: any table may
  /// have changed, whatever transactions says.
  bool overflowed = false;
};

/// A subscription to the nftables event group of the calling thread's
/// network namespace. Move-only; the socket closes with the object.
class NftEventStream {
 public:
  /// Subscribes to the events and watches table table_name of family inet,
  /// and the deleted elements of its sets whose names begin with
  /// watched_sets (none when it is empty); only elements keyed by a
  /// sequence number, or by one and a port, are kept. Needs CAP_NET_ADMIN. The socket is non-blocking and close-on-exec; its
  /// receive buffer is enlarged (SO_RCVBUFFORCE when permitted, else as far
  /// as SO_RCVBUF allows) so that two transactions that make or delete the
  /// whole table at the largest configuration fit between two reads.
  /// Fails with an Nftables error naming the failed step.
  [[nodiscard]] static std::expected<NftEventStream, Error> open(
      std::string_view table_name, std::string_view watched_sets = {});

  NftEventStream(NftEventStream&&) noexcept;
  NftEventStream& operator=(NftEventStream&&) noexcept;
  NftEventStream(const NftEventStream&) = delete;
  NftEventStream& operator=(const NftEventStream&) = delete;
  ~NftEventStream();

  /// Has the kernel leave out every message committed from the netlink
  /// socket with port id port_id (a socket filter): such transactions,
  /// however large, take no room in the queue and are never reported, so
  /// that only others' news can overflow it.
  [[nodiscard]] std::expected<void, Error> leave_out_commits_of(std::uint32_t port_id);

  /// The socket, for poll/ppoll (POLLIN: events are queued).
  int fd() const;

  /// Drains every queued message without blocking and returns the
  /// transactions whose NEWGEN arrived, in commit order; nothing queued
  /// gives an empty result. Object messages of a transaction whose NEWGEN
  /// has not arrived yet are kept for the next call. A full queue (ENOBUFS)
  /// sets overflowed and the reading goes on; the subscription stays valid.
  /// Fails with an Nftables error only when the socket itself fails.
  [[nodiscard]] std::expected<RulesetEvents, Error> read_pending();

 private:
  NftEventStream(NetfilterSocket socket, std::string table_name, std::string watched_sets);

  NetfilterSocket socket_;
  std::string table_name_;
  std::string watched_sets_;
  // Whether an object message since the last NEWGEN named the table.
  bool pending_touch_ = false;
  // The watched sets' elements deleted since the last NEWGEN.
  std::vector<DeletedElements> pending_deleted_;
};

}  // namespace brimvale

// A netlink socket on which this process dumps what the kernel's nftables
// holds: one request, then the dump's messages to its end. The readers of
// the daemon's table (its rules and counters, its sets and their elements)
// share it, so that each read costs what it reads, never the whole ruleset.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace brimvale {

/// What a dump found: its messages, or that the kernel holds no such
/// object (the table or the set is gone).
enum class Dumped { Done, Missing };

class NftDumpSocket {
 public:
  /// A bound socket (NETLINK_NETFILTER); needs CAP_NET_ADMIN for the dumps.
  /// what names the read in the error ("Reading the rules of table x").
  [[nodiscard]] static std::expected<NftDumpSocket, Error> open(std::string_view what);

  NftDumpSocket(NftDumpSocket&&) noexcept;
  NftDumpSocket& operator=(NftDumpSocket&&) noexcept;
  ~NftDumpSocket();

  /// Builds a request for the read that what names in a buffer of its own with build (which gets the
  /// buffer and the sequence number to use, and returns the header it
  /// wrote), sends it and hands each message of the dump to take. A dump
  /// that a commit interrupted is read again from the start, after restart,
  /// a few times; take must then forget what it took. A request that is no
  /// dump (no NLM_F_DUMP) but asks for an acknowledgement (NLM_F_ACK) ends
  /// at the acknowledgement. Fails with an Nftables error naming the read
  /// and the step.
  [[nodiscard]] std::expected<Dumped, Error> dump(
      std::string_view what, const std::function<nlmsghdr*(char* buffer, std::uint32_t seq)>& build,
      const std::function<void(const nlmsghdr*)>& take, const std::function<void()>& restart);

  /// The error of a failed step, from errno: "{what}: {step} failed: ...".
  [[nodiscard]] static Error failure(std::string_view what, std::string_view step);

 private:
  struct Close {
    void operator()(mnl_socket* socket) const;
  };
  explicit NftDumpSocket(std::unique_ptr<mnl_socket, Close> socket);
  enum class Read { Done, Missing, Interrupted };
  std::expected<Read, Error> dump_once(std::string_view what, nlmsghdr* request,
                                       const std::function<void(const nlmsghdr*)>& take);

  std::unique_ptr<mnl_socket, Close> socket_;
  std::vector<char> buffer_;
  std::uint32_t seq_ = 1;
};

}  // namespace brimvale

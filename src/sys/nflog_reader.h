// The kernel's packet records of one nflog group: the rules of the daemon's
// table send the headers of a knock or of an attempt over the guess limit
// there (nft's `log group N prefix "..."`), and the daemon reads who it was.
// The one place that speaks nfnetlink_log.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/netfilter_socket.h"

namespace brimvale {

/// What the daemon needs of a TCP packet's headers.
struct PacketHeaders {
  int ip_version = 4;                     ///< 4 or 6
  std::array<std::uint8_t, 16> source{};  ///< network order; IPv4 uses the first 4
  std::uint32_t sequence = 0;             ///< the TCP sequence number
  std::uint16_t destination_port = 0;     ///< the TCP destination port
  friend bool operator==(const PacketHeaders&, const PacketHeaders&) = default;
};

/// Reads the IPv4 or IPv6 header and the TCP header's destination port and sequence number
/// from the start of a packet (as nflog copies it, from the network header on).
/// nullopt when the bytes are not a TCP packet or are cut short before the
/// sequence number; IPv6 extension headers are not followed.
std::optional<PacketHeaders> read_headers(std::span<const std::uint8_t> packet);

/// The address as text: "192.0.2.7", "2001:db8::7".
std::string address_text(const PacketHeaders& headers);

/// One record of the group.
struct PacketRecord {
  std::string prefix;
  PacketHeaders headers;
  /// The group's own count of the records it sent (nflog's sequence), when
  /// the kernel gave it: a gap means records were lost on the way.
  std::optional<std::uint32_t> group_sequence;
};

/// The records in one buffer of netlink messages as the socket returns
/// them. Messages that are no packet record, and records without a prefix
/// or whose packet read_headers refuses, are skipped and counted in
/// skipped.
std::vector<PacketRecord> parse_records(std::span<const std::uint8_t> buffer,
                                        std::size_t* skipped = nullptr);

/// What read_pending found.
struct PacketRecords {
  std::vector<PacketRecord> records;
  /// The socket's queue overflowed (ENOBUFS): records were lost.
  bool overflowed = false;
};

/// A socket bound to one nflog group of the calling thread's network
/// namespace. Move-only; the socket closes (and the group is free again)
/// with the object.
class NflogReader {
 public:
  /// How many bytes of each packet the kernel copies: an IPv4 header with
  /// options or an IPv6 header, and the TCP header's first words.
  static constexpr std::uint32_t kCopyBytes = 80;
  /// The group sends each record at once, not in batches: a queue threshold
  /// of one record, and no flush timer (in hundredths of a second).
  static constexpr std::uint32_t kQueueThreshold = 1;
  static constexpr std::uint32_t kFlushTimeout = 0;

  /// Binds to group in packet copy mode (kCopyBytes), with the group's
  /// sequence numbers, each record sent as soon as the rule logs it
  /// (kQueueThreshold, kFlushTimeout); non-blocking and close-on-exec.
  /// Needs CAP_NET_ADMIN.
  /// A group another socket holds fails (EBUSY). Fails with an Nftables
  /// error naming the failed step.
  [[nodiscard]] static std::expected<NflogReader, Error> open(std::uint16_t group);

  NflogReader(NflogReader&&) noexcept;
  NflogReader& operator=(NflogReader&&) noexcept;
  NflogReader(const NflogReader&) = delete;
  NflogReader& operator=(const NflogReader&) = delete;
  ~NflogReader();

  /// The socket, for poll/ppoll (POLLIN: records are queued).
  int fd() const;

  /// Reads every queued record without blocking; nothing queued gives an
  /// empty result. Fails only when the socket itself fails.
  [[nodiscard]] std::expected<PacketRecords, Error> read_pending();

 private:
  explicit NflogReader(NetfilterSocket socket);

  NetfilterSocket socket_;
};

}  // namespace brimvale

// A netfilter netlink socket (libmnl) as the nflog reader and the ruleset
// event stream use theirs: opened non-blocking and close-on-exec with a
// receive buffer large enough for the bursts between two reads, bound to a
// port id of the kernel's choosing, and drained of everything queued
// without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct mnl_socket;

namespace brimvale {

/// What one recv of a netfilter socket may return: one socket buffer of
/// records, batched notifications or a dump's messages, which the kernel
/// keeps near a page each, so this leaves ample room.
inline constexpr std::size_t kNetlinkReadBytes = 64 * 1024;

class NetfilterSocket {
 public:
  /// A NETLINK_NETFILTER socket whose kernel buffer takes
  /// receive_buffer_bytes (SO_RCVBUFFORCE when permitted, else as far as
  /// SO_RCVBUF allows) and whose reads take up to read_buffer_bytes at once.
  /// label names the socket in its errors ("nflog socket").
  [[nodiscard]] static std::expected<NetfilterSocket, Error> open(std::string_view label,
                                                                  int receive_buffer_bytes,
                                                                  std::size_t read_buffer_bytes);

  NetfilterSocket(NetfilterSocket&&) noexcept;
  NetfilterSocket& operator=(NetfilterSocket&&) noexcept;
  NetfilterSocket(const NetfilterSocket&) = delete;
  NetfilterSocket& operator=(const NetfilterSocket&) = delete;
  ~NetfilterSocket();

  mnl_socket* get() const { return socket_.get(); }
  int fd() const;

  /// "{label}: {step} failed: {the system's error now}", an Nftables error.
  Error error(std::string_view step) const;

  /// Has the kernel drop every batch of messages sent by the socket with
  /// netlink port id port_id (a socket filter on the first message's sender,
  /// which every message of one batch shares), before it takes room in the
  /// queue: such messages neither overflow it nor cost a read. Replaces an
  /// earlier filter.
  [[nodiscard]] std::expected<void, Error> leave_out_sender(std::uint32_t port_id);

  /// Reads every batch of messages queued, without waiting, and hands each
  /// to on_batch (a callable taking std::span<const std::uint8_t>), which
  /// returns false for a batch it could not read whole. Returns whether
  /// something went unseen: the kernel dropped messages (ENOBUFS), libmnl
  /// saw one cut short by the buffer (ENOSPC), or on_batch refused a batch;
  /// the reading goes on after each. Fails only when the socket does.
  template <class OnBatch>
  [[nodiscard]] std::expected<bool, Error> drain(OnBatch&& on_batch) {
    using F = std::remove_reference_t<OnBatch>;
    // F may be const; what is cast back is on_batch as it was given.
    return drain_into(
        [](const void* f, std::span<const std::uint8_t> batch) -> bool {
          return (*static_cast<F*>(const_cast<void*>(f)))(batch);
        },
        &on_batch);
  }

 private:
  struct Close {
    void operator()(mnl_socket* socket) const;
  };
  NetfilterSocket(mnl_socket* socket, std::string_view label, std::size_t read_buffer_bytes);

  std::expected<bool, Error> drain_into(
      bool (*on_batch)(const void*, std::span<const std::uint8_t>), const void* context);

  std::unique_ptr<mnl_socket, Close> socket_;
  std::string label_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace brimvale

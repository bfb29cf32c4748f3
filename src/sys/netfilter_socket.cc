#include "sys/netfilter_socket.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

namespace brimvale {
namespace {

// Made before anything else can change errno.
Error failure(std::string_view label, std::string_view step) {
  return Error::nftables(
      fmt::format("{}: {} failed: {}", label, step, Error::last_os().display()));
}

}  // namespace

void NetfilterSocket::Close::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

NetfilterSocket::NetfilterSocket(mnl_socket* socket, std::string_view label,
                                 std::size_t read_buffer_bytes)
    : socket_(socket), label_(label), buffer_(read_buffer_bytes) {}

NetfilterSocket::NetfilterSocket(NetfilterSocket&&) noexcept = default;
NetfilterSocket& NetfilterSocket::operator=(NetfilterSocket&&) noexcept = default;
NetfilterSocket::~NetfilterSocket() = default;

std::expected<NetfilterSocket, Error> NetfilterSocket::open(std::string_view label,
                                                            int receive_buffer_bytes,
                                                            std::size_t read_buffer_bytes) {
  mnl_socket* raw = mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (raw == nullptr) {
    return std::unexpected(failure(label, "socket(NETLINK_NETFILTER)"));
  }
  NetfilterSocket socket(raw, label, read_buffer_bytes);
  const int fd = mnl_socket_get_fd(raw);
  const int size = receive_buffer_bytes;
  // SO_RCVBUFFORCE passes the system's rmem_max but needs CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    return std::unexpected(socket.error("setsockopt(SO_RCVBUF)"));
  }
  if (mnl_socket_bind(raw, 0, MNL_SOCKET_AUTOPID) != 0) {
    return std::unexpected(socket.error("bind"));
  }
  return socket;
}

int NetfilterSocket::fd() const { return mnl_socket_get_fd(socket_.get()); }

Error NetfilterSocket::error(std::string_view step) const { return failure(label_, step); }

std::expected<void, Error> NetfilterSocket::leave_out_sender(std::uint32_t port_id) {
  // A word loaded by the filter is read in network byte order, the header's
  // port id is in the host's: the constant is turned the same way.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(nlmsghdr, nlmsg_pid)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(port_id), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),           // dropped
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // kept whole
  };
  const sock_fprog program{.len = sizeof code / sizeof code[0], .filter = code};
  if (setsockopt(fd(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return std::unexpected(error("setsockopt(SO_ATTACH_FILTER)"));
  }
  return {};
}

std::expected<bool, Error> NetfilterSocket::drain_into(
    bool (*on_batch)(const void*, std::span<const std::uint8_t>), const void* context) {
  bool lost = false;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel dropped messages; ENOSPC: libmnl saw a message
      // cut short by the buffer. Either way something went unseen.
      if (errno == ENOBUFS || errno == ENOSPC) {
        lost = true;
        continue;
      }
      return std::unexpected(error("recv"));
    }
    if (!on_batch(context, {buffer_.data(), static_cast<std::size_t>(n)})) lost = true;
  }
  return lost;
}

}  // namespace brimvale

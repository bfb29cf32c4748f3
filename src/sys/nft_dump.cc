#include "sys/nft_dump.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/netfilter_socket.h"

namespace brimvale {
namespace {

// A dump that the kernel marks as interrupted (the ruleset changed during
// it) is read again, this often at most.
constexpr int kDumpAttempts = 4;

}  // namespace

void NftDumpSocket::Close::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

NftDumpSocket::NftDumpSocket(std::unique_ptr<mnl_socket, Close> socket)
    : socket_(std::move(socket)), buffer_(kNetlinkReadBytes) {}
NftDumpSocket::NftDumpSocket(NftDumpSocket&&) noexcept = default;
NftDumpSocket& NftDumpSocket::operator=(NftDumpSocket&&) noexcept = default;
NftDumpSocket::~NftDumpSocket() = default;

Error NftDumpSocket::failure(std::string_view what, std::string_view step) {
  return Error::nftables(
      fmt::format("{}: {} failed: {}", what, step, Error::last_os().display()));
}

std::expected<NftDumpSocket, Error> NftDumpSocket::open(std::string_view what) {
  std::unique_ptr<mnl_socket, Close> socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!socket) return std::unexpected(failure(what, "socket(NETLINK_NETFILTER)"));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) {
    return std::unexpected(failure(what, "bind"));
  }
  NftDumpSocket out(std::move(socket));
  return out;
}

std::expected<NftDumpSocket::Read, Error> NftDumpSocket::dump_once(
    std::string_view what, nlmsghdr* request, const std::function<void(const nlmsghdr*)>& take) {
  if (mnl_socket_sendto(socket_.get(), request, request->nlmsg_len) < 0) {
    return std::unexpected(failure(what, "send"));
  }
  const std::uint32_t seq = request->nlmsg_seq;
  const bool dumping = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const std::uint32_t port = mnl_socket_get_portid(socket_.get());
  // Read to the end of the dump in any case, so that the next one can
  // start: a dump that a commit interrupted is flagged on its messages.
  bool interrupted = false;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(what, "recv"));
    }
    int left = static_cast<int>(n);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data());
         mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
      if (header->nlmsg_seq != seq || header->nlmsg_pid != port) continue;
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) {
        // An error, or the end of the dump with its status (an errno,
        // negated, when the dump failed on its way).
        int status = 0;
        if (header->nlmsg_type == NLMSG_ERROR) {
          if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
            errno = EBADMSG;
            return std::unexpected(failure(what, "the dump"));
          }
          status = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header))->error;
          // An acknowledgement: the end of a request that is no dump.
          if (status == 0 && !dumping) return Read::Done;
          if (status == 0) continue;
        } else if (header->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
          std::memcpy(&status, mnl_nlmsg_get_payload(header), sizeof status);
        }
        if (status == -ENOENT) return Read::Missing;
        if (status != 0) {
          errno = -status;
          return std::unexpected(failure(what, "the dump"));
        }
        return interrupted ? Read::Interrupted : Read::Done;
      }
      if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (!interrupted) take(header);
    }
  }
}

std::expected<Dumped, Error> NftDumpSocket::dump(
    std::string_view what, const std::function<nlmsghdr*(char* buffer, std::uint32_t seq)>& build,
    const std::function<void(const nlmsghdr*)>& take, const std::function<void()>& restart) {
  char request[MNL_SOCKET_BUFFER_SIZE];
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    if (attempt > 0) restart();
    nlmsghdr* header = build(request, seq_++);
    if (header == nullptr) {
      errno = ENAMETOOLONG;
      return std::unexpected(failure(what, "building the request"));
    }
    auto read = dump_once(what, header, take);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == Read::Done) return Dumped::Done;
    if (*read == Read::Missing) return Dumped::Missing;
  }
  errno = EINTR;
  return std::unexpected(failure(what, "the dump"));
}

}  // namespace brimvale

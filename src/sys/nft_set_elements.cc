#include "sys/nft_set_elements.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace brimvale {
namespace {

// One recv returns one socket buffer of the dump; the kernel fills it up to
// about a page.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// A dump that the kernel marks as interrupted (the ruleset changed during
// it) is read again, this often at most.
constexpr int kDumpAttempts = 4;

struct CloseSocket {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

Error dump_error(std::string_view set, std::string_view step) {
  return Error::nftables(fmt::format("Reading the elements of set {}: {} failed: {}", set, step,
                                     Error::last_os().display()));
}

struct ElementAttributes {
  const nlattr* key = nullptr;
  const nlattr* expiration = nullptr;
};

int on_element_attribute(const nlattr* attr, void* data) {
  auto* found = static_cast<ElementAttributes*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NFTA_SET_ELEM_KEY:
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0) found->key = attr;
      break;
    case NFTA_SET_ELEM_EXPIRATION:
      if (mnl_attr_validate(attr, MNL_TYPE_U64) == 0) found->expiration = attr;
      break;
  }
  return MNL_CB_OK;
}

int on_key_attribute(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NFTA_DATA_VALUE) *static_cast<const nlattr**>(data) = attr;
  return MNL_CB_OK;
}

int on_list_attribute(const nlattr* attr, void* data) {
  auto* out = static_cast<std::vector<SequenceElement>*>(data);
  if (mnl_attr_get_type(attr) != NFTA_LIST_ELEM || mnl_attr_validate(attr, MNL_TYPE_NESTED) != 0) {
    return MNL_CB_OK;
  }
  ElementAttributes found;
  mnl_attr_parse_nested(attr, on_element_attribute, &found);
  if (found.key == nullptr) return MNL_CB_OK;
  const nlattr* value = nullptr;
  mnl_attr_parse_nested(found.key, on_key_attribute, &value);
  if (value == nullptr || mnl_attr_get_payload_len(value) != sizeof(std::uint32_t)) {
    return MNL_CB_OK;
  }
  // The key holds the packet's bytes: a sequence number in network order.
  std::uint32_t network = 0;
  std::memcpy(&network, mnl_attr_get_payload(value), sizeof network);
  SequenceElement element{.value = ntohl(network), .expires_ms = std::nullopt};
  if (found.expiration != nullptr) element.expires_ms = be64toh(mnl_attr_get_u64(found.expiration));
  out->push_back(element);
  return MNL_CB_OK;
}

int on_list_message_attribute(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_LIST_ELEMENTS &&
      mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0) {
    append_sequence_elements(attr, *static_cast<std::vector<SequenceElement>*>(data));
  }
  return MNL_CB_OK;
}

int on_dump_message(const nlmsghdr* header, void* data) {
  if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) return MNL_CB_OK;
  mnl_attr_parse(header, sizeof(nfgenmsg), on_list_message_attribute, data);
  return MNL_CB_OK;
}

enum class Dumped { Done, Missing, Interrupted };

std::expected<Dumped, Error> dump_set(mnl_socket* socket, std::uint32_t seq,
                                      std::string_view table_name, const std::string& set,
                                      std::vector<char>& buffer,
                                      std::vector<SequenceElement>& out) {
  char request[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = seq;
  auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
  family->nfgen_family = NFPROTO_INET;
  family->version = NFNETLINK_V0;
  family->res_id = 0;
  const std::string table(table_name);
  if (table.size() + set.size() + 64 > sizeof request) {
    errno = ENAMETOOLONG;
    return std::unexpected(dump_error(set, "building the request"));
  }
  mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
  mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, set.c_str());
  if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) {
    return std::unexpected(dump_error(set, "send"));
  }
  const std::uint32_t port = mnl_socket_get_portid(socket);
  // Read to the end of the dump in any case, so that the next one can
  // start: a dump that a commit interrupted is flagged on its messages.
  bool interrupted = false;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(dump_error(set, "recv"));
    }
    int left = static_cast<int>(n);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
         mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
      if (header->nlmsg_seq != seq || header->nlmsg_pid != port) continue;
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) {
        // An error, or the end of the dump with its status (an errno,
        // negated, when the dump failed on its way).
        int status = 0;
        if (header->nlmsg_type == NLMSG_ERROR) {
          if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
            errno = EBADMSG;
            return std::unexpected(dump_error(set, "the dump"));
          }
          status = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header))->error;
          if (status == 0) continue;  // an acknowledgement
        } else if (header->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
          std::memcpy(&status, mnl_nlmsg_get_payload(header), sizeof status);
        }
        if (status == -ENOENT) return Dumped::Missing;
        if (status != 0) {
          errno = -status;
          return std::unexpected(dump_error(set, "the dump"));
        }
        return interrupted ? Dumped::Interrupted : Dumped::Done;
      }
      if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (!interrupted) on_dump_message(header, &out);
    }
  }
}

}  // namespace

void append_sequence_elements(const nlattr* list, std::vector<SequenceElement>& out) {
  mnl_attr_parse_nested(list, on_list_attribute, &out);
}

std::expected<std::vector<SequenceSet>, Error> read_sequence_sets(
    std::string_view table_name, std::span<const std::string> sets) {
  std::vector<SequenceSet> result;
  if (sets.empty()) return result;
  std::unique_ptr<mnl_socket, CloseSocket> socket(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!socket) return std::unexpected(dump_error(sets.front(), "socket(NETLINK_NETFILTER)"));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) {
    return std::unexpected(dump_error(sets.front(), "bind"));
  }
  std::vector<char> buffer(kReadBufferBytes);
  std::uint32_t seq = 1;
  result.reserve(sets.size());
  for (const std::string& set : sets) {
    std::vector<SequenceElement> elements;
    std::expected<Dumped, Error> dumped = Dumped::Interrupted;
    for (int attempt = 0; attempt < kDumpAttempts && dumped && *dumped == Dumped::Interrupted;
         ++attempt) {
      elements.clear();
      dumped = dump_set(socket.get(), seq++, table_name, set, buffer, elements);
    }
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    if (*dumped == Dumped::Interrupted) {
      errno = EINTR;
      return std::unexpected(dump_error(set, "the dump"));
    }
    if (*dumped == Dumped::Missing) {
      result.emplace_back(std::nullopt);
    } else {
      result.emplace_back(std::move(elements));
    }
  }
  return result;
}

}  // namespace brimvale

/*
 * Reads the elements of named sets of an inet table straight from nftables netlink, keeping only
 * keys that hold a TCP sequence number, alone or with a port. read_sequence_sets opens one dump
 * socket and then, for each set in turn, builds a GETSETELEM dump request and collects that set's
 * elements. Each reply goes to on_dump_message, then on_list_message_attribute, then
 * append_sequence_elements, which passes each element to on_list_attribute. on_list_attribute uses
 * on_element_attribute and on_key_attribute to pick out the key and the expiration. The result has
 * one entry per requested name, in the same order.
 */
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
#include <string>

#include <fmt/format.h>

#include "sys/nft_dump.h"

namespace brimvale {
namespace {

// The wording handed to NftDumpSocket for a read of one set; the socket itself is opened with the
// first set's wording.
std::string reading(std::string_view set) {
  return fmt::format("Reading the elements of set {}", set);
}

// The attributes of one element that this reader uses; each stays null when the element lacks it
// or it fails validation.
struct ElementAttributes {
  const nlattr* key = nullptr;
  const nlattr* expiration = nullptr;
};

// When an attribute appears more than once, the last valid one is kept.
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

// A bare sequence number is four bytes, and the second field of a concatenation spans one more
// four-byte register.
constexpr std::uint32_t kValueLen = sizeof(std::uint32_t);
constexpr std::uint32_t kPortField = 4;

int on_key_attribute(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NFTA_DATA_VALUE) *static_cast<const nlattr**>(data) = attr;
  return MNL_CB_OK;
}

int on_list_attribute(const nlattr* attr, void* data) {
  auto* out = static_cast<std::vector<SequenceElement>*>(data);
  // Attributes that are not elements, or that are ill-formed, are passed over without stopping the
  // parse of the list.
  if (mnl_attr_get_type(attr) != NFTA_LIST_ELEM || mnl_attr_validate(attr, MNL_TYPE_NESTED) != 0) {
    return MNL_CB_OK;
  }
  ElementAttributes found;
  mnl_attr_parse_nested(attr, on_element_attribute, &found);
  if (found.key == nullptr) return MNL_CB_OK;
  const nlattr* value = nullptr;
  mnl_attr_parse_nested(found.key, on_key_attribute, &value);
  if (value == nullptr) return MNL_CB_OK;
  // The key holds the packet's bytes: a sequence number in network order,
  // and after it, in a concatenation, the port in the first two bytes of a
  // four-byte field, in network order too.
  const std::uint32_t len = mnl_attr_get_payload_len(value);
  // A length of 4 gives a sequence number alone and 8 gives it with a port; any other length, such
  // as 6, drops the element.
  if (len != kValueLen && len != kValueLen + kPortField) return MNL_CB_OK;
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(value));
  std::uint32_t network = 0;
  std::memcpy(&network, bytes, sizeof network);
  SequenceElement element{.value = ntohl(network), .port = std::nullopt, .expires_ms = std::nullopt};
  if (len == kValueLen + kPortField) {
    std::uint16_t port = 0;
    // The port sits in bytes 4 and 5, the first half of the second register.
    std::memcpy(&port, bytes + kValueLen, sizeof port);
    element.port = ntohs(port);
  }
  // The expiration arrives in network order; be64toh turns it into a host value with no change of
  // unit.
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
  // A message too short to hold the nfgenmsg header carries no attributes and is skipped.
  if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) return MNL_CB_OK;
  mnl_attr_parse(header, sizeof(nfgenmsg), on_list_message_attribute, data);
  return MNL_CB_OK;
}

}  // namespace

void append_sequence_elements(const nlattr* list, std::vector<SequenceElement>& out) {
  mnl_attr_parse_nested(list, on_list_attribute, &out);
}

std::expected<std::vector<SequenceSet>, Error> read_sequence_sets(
    std::string_view table_name, std::span<const std::string> sets) {
  std::vector<SequenceSet> result;
  // An empty list returns at once, without opening a socket.
  if (sets.empty()) return result;
  auto socket = NftDumpSocket::open(reading(sets.front()));
  if (!socket) return std::unexpected(std::move(socket.error()));
  const std::string table(table_name);
  result.reserve(sets.size());
  for (const std::string& set : sets) {
    std::vector<SequenceElement> elements;
    const auto build = [&](char* buffer, std::uint32_t seq) -> nlmsghdr* {
      // The request is refused when the two names plus 64 bytes of headroom would not fit in one
      // socket buffer.
      if (table.size() + set.size() + 64 > static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE)) {
        return nullptr;
      }
      nlmsghdr* header = mnl_nlmsg_put_header(buffer);
      header->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
      header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      header->nlmsg_seq = seq;
      auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
      family->nfgen_family = NFPROTO_INET;
      family->version = NFNETLINK_V0;
      family->res_id = 0;
      mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_TABLE, table.c_str());
      mnl_attr_put_strz(header, NFTA_SET_ELEM_LIST_SET, set.c_str());
      return header;
    };
    auto dumped = socket->dump(
        reading(set), build, [&](const nlmsghdr* header) { on_dump_message(header, &elements); },
        [&] { elements.clear(); });
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    // A missing set still gets an entry, as nullopt, so that result stays aligned index by index
    // with sets.
    if (*dumped == Dumped::Missing) {
      result.emplace_back(std::nullopt);
    } else {
      result.emplace_back(std::move(elements));
    }
  }
  return result;
}

}  // namespace brimvale

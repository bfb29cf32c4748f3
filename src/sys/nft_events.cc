#include "sys/nft_events.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "base/defaults.h"
#include "sys/nft_set_elements.h"

namespace brimvale {
namespace {

// The kernel charges the queue about 9 KiB a port for the notifications of
// the daemon's whole table, whether made (a start-up: 25.8 MB at 3000 ports,
// 34.4 MB at 4000) or deleted (`flush ruleset`: 28.4 MB, 37.9 MB). It
// doubles the figure asked for, so this holds two such transactions at the
// most ports a configuration may list: a flush and a restore by someone
// else between two reads, or one of them beside the daemon's own start-up
// when its own are not left out.
constexpr int kReceiveBufferBytes = static_cast<int>(kMaxPorts) * 12 * 1024;

// The attribute that names the object's table, per object message; none
// for messages that belong to no table.
int table_attribute(std::uint16_t message) {
  switch (message) {
    case NFT_MSG_NEWTABLE:
    case NFT_MSG_DELTABLE:
      return NFTA_TABLE_NAME;
    case NFT_MSG_NEWCHAIN:
    case NFT_MSG_DELCHAIN:
      return NFTA_CHAIN_TABLE;
    case NFT_MSG_NEWRULE:
    case NFT_MSG_DELRULE:
      return NFTA_RULE_TABLE;
    case NFT_MSG_NEWSET:
    case NFT_MSG_DELSET:
      return NFTA_SET_TABLE;
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM:
      return NFTA_SET_ELEM_LIST_TABLE;
    case NFT_MSG_NEWOBJ:
    case NFT_MSG_DELOBJ:
      return NFTA_OBJ_TABLE;
    case NFT_MSG_NEWFLOWTABLE:
    case NFT_MSG_DELFLOWTABLE:
      return NFTA_FLOWTABLE_TABLE;
    default:
      return -1;
  }
}

// A string attribute's text; the kernel ends it with a NUL, which a
// malformed message might lack.
std::string_view attribute_text(const nlattr* attr) {
  const char* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  return {text, strnlen(text, mnl_attr_get_payload_len(attr))};
}

struct Parse {
  std::string_view table_name;
  std::string_view watched_sets;
  bool* pending_touch;
  std::vector<DeletedElements>* pending_deleted;
  std::vector<RulesetTransaction>* transactions;
};

struct GenAttributes {
  const nlattr* id = nullptr;
  const nlattr* pid = nullptr;
  const nlattr* name = nullptr;
};

int on_gen_attribute(const nlattr* attr, void* data) {
  auto* gen = static_cast<GenAttributes*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NFTA_GEN_ID:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) gen->id = attr;
      break;
    case NFTA_GEN_PROC_PID:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) gen->pid = attr;
      break;
    case NFTA_GEN_PROC_NAME:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) == 0) gen->name = attr;
      break;
  }
  return MNL_CB_OK;
}

struct TableLookup {
  int wanted;
  std::string_view name;
  bool matches = false;
};

int on_object_attribute(const nlattr* attr, void* data) {
  auto* lookup = static_cast<TableLookup*>(data);
  if (mnl_attr_get_type(attr) == lookup->wanted &&
      mnl_attr_validate(attr, MNL_TYPE_STRING) == 0 && attribute_text(attr) == lookup->name) {
    lookup->matches = true;
  }
  return MNL_CB_OK;
}

struct DeletionAttributes {
  const nlattr* table = nullptr;
  const nlattr* set = nullptr;
  const nlattr* elements = nullptr;
};

int on_deletion_attribute(const nlattr* attr, void* data) {
  auto* found = static_cast<DeletionAttributes*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NFTA_SET_ELEM_LIST_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) == 0) found->table = attr;
      break;
    case NFTA_SET_ELEM_LIST_SET:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) == 0) found->set = attr;
      break;
    case NFTA_SET_ELEM_LIST_ELEMENTS:
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0) found->elements = attr;
      break;
  }
  return MNL_CB_OK;
}

// The elements a DELSETELEM message deleted from a watched set of the
// table, kept for the transaction's NEWGEN.
void take_deletion(const nlmsghdr* header, Parse& parse) {
  DeletionAttributes found;
  mnl_attr_parse(header, sizeof(nfgenmsg), on_deletion_attribute, &found);
  if (found.table == nullptr || found.set == nullptr || found.elements == nullptr ||
      attribute_text(found.table) != parse.table_name) {
    return;
  }
  const std::string_view set = attribute_text(found.set);
  if (!set.starts_with(parse.watched_sets)) return;
  DeletedElements deleted{.set = std::string(set), .elements = {}};
  append_sequence_elements(found.elements, deleted.elements);
  if (!deleted.elements.empty()) parse.pending_deleted->push_back(std::move(deleted));
}

int on_message(const nlmsghdr* header, void* data) {
  auto* parse = static_cast<Parse*>(data);
  if (NFNL_SUBSYS_ID(header->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return MNL_CB_OK;
  if (header->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) return MNL_CB_OK;
  const std::uint16_t message = NFNL_MSG_TYPE(header->nlmsg_type);
  const auto* family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));

  if (message == NFT_MSG_NEWGEN) {
    GenAttributes gen;
    mnl_attr_parse(header, sizeof(nfgenmsg), on_gen_attribute, &gen);
    RulesetTransaction transaction;
    // The kernel sends each notification with the port id of the socket
    // whose batch it committed.
    transaction.port_id = header->nlmsg_pid;
    if (gen.id != nullptr) transaction.generation = ntohl(mnl_attr_get_u32(gen.id));
    if (gen.pid != nullptr) transaction.pid = ntohl(mnl_attr_get_u32(gen.pid));
    if (gen.name != nullptr) transaction.process_name = std::string(attribute_text(gen.name));
    transaction.touches_table = std::exchange(*parse->pending_touch, false);
    transaction.deleted = std::exchange(*parse->pending_deleted, {});
    parse->transactions->push_back(std::move(transaction));
    return MNL_CB_OK;
  }

  const int wanted = table_attribute(message);
  if (wanted < 0 || family->nfgen_family != NFPROTO_INET) return MNL_CB_OK;
  if (message == NFT_MSG_DELSETELEM && !parse->watched_sets.empty()) take_deletion(header, *parse);
  if (*parse->pending_touch) return MNL_CB_OK;
  TableLookup lookup{wanted, parse->table_name};
  mnl_attr_parse(header, sizeof(nfgenmsg), on_object_attribute, &lookup);
  if (lookup.matches) *parse->pending_touch = true;
  return MNL_CB_OK;
}

}  // namespace

NftEventStream::NftEventStream(NetfilterSocket socket, std::string table_name,
                               std::string watched_sets)
    : socket_(std::move(socket)),
      table_name_(std::move(table_name)),
      watched_sets_(std::move(watched_sets)) {}

NftEventStream::NftEventStream(NftEventStream&&) noexcept = default;
NftEventStream& NftEventStream::operator=(NftEventStream&&) noexcept = default;
NftEventStream::~NftEventStream() = default;

std::expected<NftEventStream, Error> NftEventStream::open(std::string_view table_name,
                                                          std::string_view watched_sets) {
  auto socket =
      NetfilterSocket::open("nftables event socket", kReceiveBufferBytes, kNetlinkReadBytes);
  if (!socket) return std::unexpected(std::move(socket.error()));
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_setsockopt(socket->get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    return std::unexpected(socket->error("joining the nftables event group"));
  }
  return NftEventStream(std::move(*socket), std::string(table_name), std::string(watched_sets));
}

std::expected<void, Error> NftEventStream::leave_out_commits_of(std::uint32_t port_id) {
  // The kernel sends every message of a transaction, its NEWGEN included,
  // under the committing socket's port id, and batches only the messages
  // of one transaction together.
  return socket_.leave_out_sender(port_id);
}

int NftEventStream::fd() const { return socket_.fd(); }

std::expected<RulesetEvents, Error> NftEventStream::read_pending() {
  RulesetEvents events;
  Parse parse{table_name_, watched_sets_, &pending_touch_, &pending_deleted_,
              &events.transactions};
  auto lost = socket_.drain([&](std::span<const std::uint8_t> batch) {
    // Multicast notifications carry sequence 0 and the committer's port id,
    // so neither is checked here. A malformed batch is as good as lost.
    return mnl_cb_run(batch.data(), batch.size(), 0, 0, on_message, &parse) != MNL_CB_ERROR;
  });
  if (!lost) return std::unexpected(std::move(lost.error()));
  events.overflowed = *lost;
  return events;
}

}  // namespace brimvale

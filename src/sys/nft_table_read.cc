/*
 * Reads one inet table from the kernel through libnftnl messages into a LiveTable: its sets,
 * chains, each chain's rules, its objects and flowtables, and the elements of the sets the caller
 * names. TableReading keeps a heap Reading whose share() runs the phases Start, Sets, Chains,
 * Rules, Objects, Elements and End in order, a bounded amount per call, all on one dump socket.
 * Sets come first because rule text needs their key lengths and element text needs their key
 * types. The ruleset generation is read at Start and again at End; when it has moved, the read
 * starts over, at most kAttempts times in all. read_live_table drives every step in one call.
 */
#include "sys/nft_table_read.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/flowtable.h>
#include <libnftnl/gen.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "sys/nft_dump.h"
#include "sys/nft_rule_text.h"

namespace brimvale::nft {
namespace {

// The deleter calls the libnftnl free function given as the template argument, so each alias below
// frees its object with the matching function.
template <auto Free>
struct Freed {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Table = std::unique_ptr<nftnl_table, Freed<nftnl_table_free>>;
using Chain = std::unique_ptr<nftnl_chain, Freed<nftnl_chain_free>>;
using Rule = std::unique_ptr<nftnl_rule, Freed<nftnl_rule_free>>;
using Set = std::unique_ptr<nftnl_set, Freed<nftnl_set_free>>;
using Object = std::unique_ptr<nftnl_obj, Freed<nftnl_obj_free>>;
using Flowtable = std::unique_ptr<nftnl_flowtable, Freed<nftnl_flowtable_free>>;
using Generation = std::unique_ptr<nftnl_gen, Freed<nftnl_gen_free>>;
using ElementIter = std::unique_ptr<nftnl_set_elems_iter, Freed<nftnl_set_elems_iter_destroy>>;

// nft's numbers for the types of a set's key and data (datatype.h), as far
// as the daemon's sets use them; a concatenation packs one per 6 bits.
std::string type_name(std::uint32_t type) {
  switch (type) {
    case 1:
      return "verdict";
    case 4:
      return "integer";
    case 7:
      return "ipv4_addr";
    case 8:
      return "ipv6_addr";
    case 13:
      return "inet_service";
  }
  // An unknown number reads as "?" followed by the number, for example 5 gives "?5".
  return fmt::format("?{}", type);
}

// Splits a packed type into its 6-bit fields, most significant first. ipv4_addr . inet_service
// packs as 7<<6|13 = 461: 461&63 is 13 and 461>>6 is 7, which gives [7, 13]. A type of 0 still
// yields one part, [0], because of the do-while.
std::vector<std::uint32_t> type_parts(std::uint32_t type) {
  constexpr int kBits = 6;
  std::vector<std::uint32_t> parts;
  do {
    parts.insert(parts.begin(), type & ((1u << kBits) - 1));
    type >>= kBits;
  } while (type != 0);
  return parts;
}

// The parts are named and joined with " . ", so 461 gives "ipv4_addr . inet_service".
std::string key_type(std::uint32_t type) {
  std::string out;
  for (std::uint32_t part : type_parts(type)) {
    if (!out.empty()) out += " . ";
    out += type_name(part);
  }
  return out;
}

/// An element's key in nft's words: each field of a concatenation takes a
/// whole number of 4-byte registers.
std::string key_text(std::uint32_t type, const std::uint8_t* bytes, std::uint32_t len) {
  std::string out;
  std::uint32_t at = 0;
  for (std::uint32_t part : type_parts(type)) {
    // Each field's width in bytes: inet_service takes 2, ipv6_addr takes 16, and every other type
    // takes 4 and is read as a big-endian integer.
    std::uint32_t field = part == 13 ? 2 : part == 8 ? 16 : 4;
    // A key shorter than its type's fields reads as "?key" as a whole, not partly.
    if (at + field > len) return "?key";
    if (!out.empty()) out += " . ";
    char text[INET6_ADDRSTRLEN] = {};
    if (part == 7 || part == 8) {
      if (inet_ntop(part == 7 ? AF_INET : AF_INET6, bytes + at, text, sizeof text) == nullptr) {
        return "?key";
      }
      out += text;
    } else {
      std::uint64_t value = 0;
      // Bytes are taken most significant first, so 00 00 01 bb gives 443.
      for (std::uint32_t i = 0; i < field; ++i) value = value << 8 | bytes[at + i];
      out += std::to_string(value);
    }
    // The width is rounded up to whole registers. A port's 2 bytes move at by 4, so an 8-byte
    // ipv4_addr . inet_service key has the address in bytes 0 to 3 and the port in bytes 4 and 5.
    at += (field + 3) / 4 * 4;
  }
  return out;
}

std::string hook_name(std::uint32_t hook) {
  switch (hook) {
    case NF_INET_PRE_ROUTING:
      return "prerouting";
    case NF_INET_LOCAL_IN:
      return "input";
    case NF_INET_FORWARD:
      return "forward";
    case NF_INET_LOCAL_OUT:
      return "output";
    case NF_INET_POST_ROUTING:
      return "postrouting";
    case NF_INET_INGRESS:
      return "ingress";
  }
  // Any other hook number reads as "?" followed by the number.
  return fmt::format("?{}", hook);
}

std::string object_kind(std::uint32_t type) {
  switch (type) {
    case NFT_OBJECT_COUNTER:
      return "counter";
    case NFT_OBJECT_QUOTA:
      return "quota";
    case NFT_OBJECT_CT_HELPER:
      return "ct helper";
    case NFT_OBJECT_LIMIT:
      return "limit";
    case NFT_OBJECT_CT_TIMEOUT:
      return "ct timeout";
    case NFT_OBJECT_SECMARK:
      return "secmark";
    case NFT_OBJECT_CT_EXPECT:
      return "ct expectation";
    case NFT_OBJECT_SYNPROXY:
      return "synproxy";
  }
  // An unknown object type reads as "object" followed by its number.
  return fmt::format("object {}", type);
}

}  // namespace

// Named, not file-local: a read kept between its steps holds them.
namespace reading {

/// The socket and names of one read of the table.
struct Dumper {
  // This one socket carries every dump of the read, the generation queries included.
  NftDumpSocket socket;
  // Each take callback compares a reply's table with this name, besides the filter that names the
  // table in the request.
  std::string table;
  // The wording passed to every dump of this read.
  std::string what;

  /// Dumps with request made by build (header and payload, as libnftnl
  /// writes them) and hands each message to take; clear forgets what an
  /// interrupted dump took.
  std::expected<Dumped, Error> dump(std::uint16_t type,
                                    const std::function<void(nlmsghdr*)>& payload,
                                    const std::function<void(const nlmsghdr*)>& take,
                                    const std::function<void()>& clear) {
    // The builder that socket.dump calls with its buffer and sequence number. It yields no header
    // when the table name plus 256 bytes for the rest would not fit in one socket buffer.
    // Otherwise it writes an NLM_F_DUMP header for family inet and lets payload add the filter
    // attributes.
    const auto build = [&](char* buffer, std::uint32_t seq) -> nlmsghdr* {
      if (table.size() + 256 > static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE)) return nullptr;
      nlmsghdr* header = nftnl_nlmsg_build_hdr(buffer, type, NFPROTO_INET, NLM_F_DUMP, seq);
      payload(header);
      return header;
    };
    return socket.dump(what, build, take, clear);
  }
};

/// Each set's key: its length, which a rule's lookup spans, and its type,
/// which its elements are read by.
struct SetKeys {
  // read_sets fills both maps together, keyed by set name. lengths feeds live_rule, and types
  // feeds key_text in read_elements.
  KeyLengths lengths;
  std::map<std::string, std::uint32_t> types;
};

}  // namespace reading

namespace {

using reading::Dumper;
using reading::SetKeys;

// The request carries no filter, so it dumps every inet table and looks for one named r.table. An
// interrupted dump resets found before the dump resumes.
std::expected<bool, Error> table_exists(Dumper& r) {
  bool found = false;
  auto dumped = r.dump(
      NFT_MSG_GETTABLE, [](nlmsghdr*) {},
      [&](const nlmsghdr* header) {
        Table t(nftnl_table_alloc());
        if (!t || nftnl_table_nlmsg_parse(header, t.get()) < 0) return;
        const char* name = nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME);
        if (name != nullptr && name == r.table) found = true;
      },
      [&] { found = false; });
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  return found;
}

std::expected<SetKeys, Error> read_sets(Dumper& r, LiveTable& live) {
  SetKeys keys;
  // The filter names the table so the kernel dumps only that table's sets, and each reply's table
  // is still checked.
  Set filter(nftnl_set_alloc());
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, r.table.c_str());
  auto dumped = r.dump(
      NFT_MSG_GETSET, [&](nlmsghdr* h) { nftnl_set_nlmsg_build_payload(h, filter.get()); },
      [&](const nlmsghdr* header) {
        Set s(nftnl_set_alloc());
        if (!s || nftnl_set_nlmsg_parse(header, s.get()) < 0) return;
        const char* table = nftnl_set_get_str(s.get(), NFTNL_SET_TABLE);
        const char* name = nftnl_set_get_str(s.get(), NFTNL_SET_NAME);
        if (table == nullptr || name == nullptr || table != r.table) return;
        const std::uint32_t flags = nftnl_set_get_u32(s.get(), NFTNL_SET_FLAGS);
        // Anonymous sets are kept out of both live.sets and keys.
        if ((flags & NFT_SET_ANONYMOUS) != 0) return;
        LiveSet set;
        set.handle = nftnl_set_get_u64(s.get(), NFTNL_SET_HANDLE);
        set.map = (flags & NFT_SET_MAP) != 0;
        const std::uint32_t type = nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_TYPE);
        set.type = key_type(type);
        if (set.map) {
          const std::uint32_t data = nftnl_set_get_u32(s.get(), NFTNL_SET_DATA_TYPE);
          // A verdict map's data type is NFT_DATA_VERDICT and not one of nft's datatype numbers,
          // so it is named apart.
          set.map_type = data == NFT_DATA_VERDICT ? "verdict" : type_name(data);
        }
        if (nftnl_set_is_set(s.get(), NFTNL_SET_DESC_SIZE)) {
          // A declared size of 0 leaves set.size unset.
          if (const std::uint32_t size = nftnl_set_get_u32(s.get(), NFTNL_SET_DESC_SIZE)) {
            set.size = size;
          }
        }
        if (const std::uint64_t ms = nftnl_set_get_u64(s.get(), NFTNL_SET_TIMEOUT)) {
          // The kernel gives milliseconds and the listing keeps seconds, so 90000 gives 90; a zero
          // timeout leaves the field unset.
          set.timeout = ms / 1000;
        }
        if (const std::uint32_t ms = nftnl_set_get_u32(s.get(), NFTNL_SET_GC_INTERVAL)) {
          set.gc_interval = ms / 1000;
        }
        // The flags nft lists: not "dynamic", which the kernel gives a set
        // that a rule adds to, declared or not.
        for (const auto& [bit, word] : {std::pair{NFT_SET_CONSTANT, "constant"},
                                        {NFT_SET_INTERVAL, "interval"},
                                        {NFT_SET_TIMEOUT, "timeout"}}) {
          if ((flags & bit) != 0) set.flags.emplace_back(word);
        }
        // Keying by name means a set seen twice overwrites its entry and is not duplicated.
        keys.lengths[name] = nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_LEN);
        keys.types[name] = type;
        live.sets.insert_or_assign(name, std::move(set));
      },
      [&] {
        // The resumed dump starts again from the beginning, so both the sets and their keys are
        // emptied.
        live.sets.clear();
        keys = SetKeys{};
      });
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  return keys;
}

std::expected<void, Error> read_chains(Dumper& r, LiveTable& live) {
  Chain filter(nftnl_chain_alloc());
  nftnl_chain_set_str(filter.get(), NFTNL_CHAIN_TABLE, r.table.c_str());
  auto dumped = r.dump(
      NFT_MSG_GETCHAIN, [&](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, filter.get()); },
      [&](const nlmsghdr* header) {
        Chain c(nftnl_chain_alloc());
        if (!c || nftnl_chain_nlmsg_parse(header, c.get()) < 0) return;
        const char* table = nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE);
        const char* name = nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME);
        if (table == nullptr || name == nullptr || table != r.table) return;
        // operator[] creates the chain the first time its name is seen and otherwise reuses the
        // existing entry.
        LiveChain& chain = live.chains[name];
        chain.handle = nftnl_chain_get_u64(c.get(), NFTNL_CHAIN_HANDLE);
        // Only base chains carry a hook, so a regular chain keeps default type, hook, priority and
        // policy.
        if (nftnl_chain_is_set(c.get(), NFTNL_CHAIN_HOOKNUM)) {
          const char* type = nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TYPE);
          chain.type = type == nullptr ? "" : type;
          chain.hook = hook_name(nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_HOOKNUM));
          chain.priority = nftnl_chain_get_s32(c.get(), NFTNL_CHAIN_PRIO);
          const std::uint32_t policy = nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_POLICY);
          // A policy other than accept or drop reads as "?".
          chain.policy = policy == NF_ACCEPT ? "accept" : policy == NF_DROP ? "drop" : "?";
        }
      },
      [&] { live.chains.clear(); });
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  return {};
}

/// The rules of one chain, a dump of its own: a dump of the whole table's
/// rules resumes, at every buffer the kernel fills, by walking the table's
/// rules from the first, which costs the square of their number.
std::expected<void, Error> read_rules(Dumper& r, const std::string& name, LiveChain& chain,
                                      const KeyLengths& keys) {
  Rule filter(nftnl_rule_alloc());
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, r.table.c_str());
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_CHAIN, name.c_str());
  // Rules are appended in the order their replies arrive.
  std::vector<LiveRule>& rules = chain.rules;
  auto dumped = r.dump(
      NFT_MSG_GETRULE, [&](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, filter.get()); },
      [&](const nlmsghdr* header) {
        Rule rule(nftnl_rule_alloc());
        if (!rule || nftnl_rule_nlmsg_parse(header, rule.get()) < 0) return;
        const char* table = nftnl_rule_get_str(rule.get(), NFTNL_RULE_TABLE);
        const char* in = nftnl_rule_get_str(rule.get(), NFTNL_RULE_CHAIN);
        if (table == nullptr || in == nullptr || table != r.table || in != name) return;
        // The set key lengths let live_rule tell how many registers a lookup spans.
        rules.push_back(live_rule(rule.get(), keys));
      },
      [&] { rules.clear(); });
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  // A chain gone since the chains were read holds no rules.
  return {};
}

std::expected<void, Error> read_objects(Dumper& r, LiveTable& live) {
  Object filter(nftnl_obj_alloc());
  nftnl_obj_set_str(filter.get(), NFTNL_OBJ_TABLE, r.table.c_str());
  auto objects = r.dump(
      NFT_MSG_GETOBJ, [&](nlmsghdr* h) { nftnl_obj_nlmsg_build_payload(h, filter.get()); },
      [&](const nlmsghdr* header) {
        Object o(nftnl_obj_alloc());
        if (!o || nftnl_obj_nlmsg_parse(header, o.get()) < 0) return;
        const char* table = nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE);
        const char* name = nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME);
        if (table == nullptr || name == nullptr || table != r.table) return;
        live.objects.push_back(LiveObject{object_kind(nftnl_obj_get_u32(o.get(), NFTNL_OBJ_TYPE)),
                                          name, nftnl_obj_get_u64(o.get(), NFTNL_OBJ_HANDLE)});
      },
      [&] { live.objects.clear(); });
  if (!objects) return std::unexpected(std::move(objects.error()));
  // Records how many objects the first dump found, so an interrupted flowtable dump can cut
  // live.objects back to them without losing the objects dump.
  const std::size_t before_flowtables = live.objects.size();
  Flowtable flowtable_filter(nftnl_flowtable_alloc());
  nftnl_flowtable_set_str(flowtable_filter.get(), NFTNL_FLOWTABLE_TABLE, r.table.c_str());
  auto flowtables = r.dump(
      NFT_MSG_GETFLOWTABLE,
      [&](nlmsghdr* h) { nftnl_flowtable_nlmsg_build_payload(h, flowtable_filter.get()); },
      [&](const nlmsghdr* header) {
        Flowtable f(nftnl_flowtable_alloc());
        if (!f || nftnl_flowtable_nlmsg_parse(header, f.get()) < 0) return;
        const char* table = nftnl_flowtable_get_str(f.get(), NFTNL_FLOWTABLE_TABLE);
        const char* name = nftnl_flowtable_get_str(f.get(), NFTNL_FLOWTABLE_NAME);
        if (table == nullptr || name == nullptr || table != r.table) return;
        // Flowtables join the objects with the kind "flowtable" and come after every other object.
        live.objects.push_back(
            LiveObject{"flowtable", name, nftnl_flowtable_get_u64(f.get(), NFTNL_FLOWTABLE_HANDLE)});
      },
      [&] { live.objects.resize(before_flowtables); });
  if (!flowtables) return std::unexpected(std::move(flowtables.error()));
  return {};
}

/// The packets of the counter a set statement gave an element; none
/// without one.
std::optional<std::uint64_t> element_packets(nftnl_set_elem* e) {
  // The value stays empty until a counter is found, so an element without a counter gives none and
  // not 0.
  std::optional<std::uint64_t> packets;
  nftnl_set_elem_expr_foreach(
      e,
      [](nftnl_expr* expr, void* data) {
        // Each counter expression adds its packets to the total, so counters of 3 and 4 give 7.
        const char* name = nftnl_expr_get_str(expr, NFTNL_EXPR_NAME);
        if (name != nullptr && std::string_view(name) == "counter") {
          auto* out = static_cast<std::optional<std::uint64_t>*>(data);
          *out = out->value_or(0) + nftnl_expr_get_u64(expr, NFTNL_EXPR_CTR_PACKETS);
        }
        // The callback returns 0 for every expression.
        return 0;
      },
      &packets);
  return packets;
}

std::expected<void, Error> read_elements(Dumper& r, const std::string& name, LiveSet& set,
                                         std::uint32_t type) {
  Set filter(nftnl_set_alloc());
  nftnl_set_set_str(filter.get(), NFTNL_SET_TABLE, r.table.c_str());
  nftnl_set_set_str(filter.get(), NFTNL_SET_NAME, name.c_str());
  // Elements are gathered locally and replace set.elements only once the dump succeeds, so a
  // failed dump leaves the set's earlier elements in place.
  std::vector<LiveElement> elements;
  auto dumped = r.dump(
      NFT_MSG_GETSETELEM,
      [&](nlmsghdr* h) { nftnl_set_elems_nlmsg_build_payload(h, filter.get()); },
      [&](const nlmsghdr* header) {
        Set s(nftnl_set_alloc());
        if (!s || nftnl_set_elems_nlmsg_parse(header, s.get()) < 0) return;
        // If the iterator cannot be created, the loop reads no element of that message.
        ElementIter iter(nftnl_set_elems_iter_create(s.get()));
        for (nftnl_set_elem* e = iter ? nftnl_set_elems_iter_next(iter.get()) : nullptr;
             e != nullptr; e = nftnl_set_elems_iter_next(iter.get())) {
          std::uint32_t len = 0;
          const auto* key =
              static_cast<const std::uint8_t*>(nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len));
          LiveElement element;
          // A key without data reads as "?key"; otherwise it is formatted by the set's key type.
          element.key = key == nullptr ? "?key" : key_text(type, key, len);
          if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_VERDICT)) {
            const auto code = static_cast<std::int32_t>(nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_VERDICT));
            const char* chain = nftnl_set_elem_get_str(e, NFTNL_SET_ELEM_CHAIN);
            // jump and goto carry the target chain's name, empty when it is absent; any other
            // verdict code reads as "?verdict".
            element.data = code == NFT_JUMP    ? fmt::format("jump {}", chain ? chain : "")
                           : code == NFT_GOTO  ? fmt::format("goto {}", chain ? chain : "")
                           : code == NF_ACCEPT ? "accept"
                           : code == NF_DROP   ? "drop"
                                               : "?verdict";
          }
          if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION)) {
            // The expiration is turned from milliseconds into seconds, as the set timeout is.
            element.expires = nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION) / 1000;
          }
          element.packets = element_packets(e);
          elements.push_back(std::move(element));
        }
      },
      [&] { elements.clear(); });
  if (!dumped) return std::unexpected(std::move(dumped.error()));
  // A set gone since its declaration was read holds nothing.
  set.elements = std::move(elements);
  return {};
}

/// The ruleset's generation, which every commit moves on: two reads of
/// it that agree hold every dump between them to one state of the ruleset.
std::expected<std::uint32_t, Error> generation(Dumper& r) {
  // The value stays empty until a reply parses, so a query that brings back no parseable reply
  // fails.
  std::optional<std::uint32_t> id;
  auto asked = r.socket.dump(
      r.what,
      [](char* buffer, std::uint32_t seq) {
        // GETGEN is sent with NLM_F_ACK rather than as a dump, with family AF_UNSPEC, and asks for
        // the ruleset's generation.
        return nftnl_nlmsg_build_hdr(buffer, NFT_MSG_GETGEN, AF_UNSPEC, NLM_F_ACK, seq);
      },
      [&](const nlmsghdr* header) {
        Generation gen(nftnl_gen_alloc());
        if (gen && nftnl_gen_nlmsg_parse(header, gen.get()) >= 0) {
          id = nftnl_gen_get_u32(gen.get(), NFTNL_GEN_ID);
        }
      },
      [&] { id.reset(); });
  if (!asked) return std::unexpected(std::move(asked.error()));
  if (!id) {
    errno = EBADMSG;
    return std::unexpected(NftDumpSocket::failure(r.what, "reading the ruleset's generation"));
  }
  return *id;
}

}  // namespace

/// Where a read stands between two steps.
struct TableReading::Reading {
  // The phases run in this order. End either finishes the read or sends it back to Start.
  enum class Phase { Start, Sets, Chains, Rules, Objects, Elements, End };

  Dumper dumper;
  // The names of the sets whose elements are read, in the order given; a name with no declared set
  // is skipped.
  std::vector<std::string> elements;
  // The number of restarts so far, compared with kAttempts.
  int attempt = 0;
  Phase phase = Phase::Start;
  // The generation read at Start, which End compares with a fresh read.
  std::uint32_t generation = 0;
  // The table built so far, moved out when the read ends.
  LiveTable live;
  SetKeys keys;
  /// The next chain whose rules are read; the next set whose elements are.
  std::map<std::string, LiveChain>::iterator chain;
  std::size_t element = 0;

  /// One share of the read: done when it gave the table (or found none).
  std::expected<std::optional<std::optional<LiveTable>>, Error> share();
};

// An empty outer optional means call again; an empty inner optional means there is no such table;
// otherwise it holds the table. Each call runs one phase, or part of one, and moves phase on.
std::expected<std::optional<std::optional<LiveTable>>, Error> TableReading::Reading::share() {
  using Found = std::optional<std::optional<LiveTable>>;
  switch (phase) {
    case Phase::Start: {
      // The generation is read before any other dump, so End can tell whether a commit came while
      // the read was under way.
      auto gen = nft::generation(dumper);
      if (!gen) return std::unexpected(std::move(gen.error()));
      generation = *gen;
      auto exists = table_exists(dumper);
      if (!exists) return std::unexpected(std::move(exists.error()));
      // A missing table ends the read at once with no table, without the generation check at End.
      if (!*exists) return Found(std::optional<LiveTable>());
      phase = Phase::Sets;
      return Found();
    }
    case Phase::Sets: {
      auto read = read_sets(dumper, live);
      if (!read) return std::unexpected(std::move(read.error()));
      keys = std::move(*read);
      phase = Phase::Chains;
      return Found();
    }
    case Phase::Chains:
      if (auto read = read_chains(dumper, live); !read) {
        return std::unexpected(std::move(read.error()));
      }
      // The iterator stays valid through the Rules phase, which only fills the chains' rules and
      // adds or removes no chain. A restart replaces live, and the Chains phase sets the iterator
      // again.
      chain = live.chains.begin();
      phase = Phase::Rules;
      return Found();
    case Phase::Rules:
      // Each share reads up to kChainsPerStep chains. Were it 4, ten chains would take three
      // shares of 4, 4 and 2.
      for (std::size_t n = 0; n < kChainsPerStep && chain != live.chains.end(); ++n, ++chain) {
        if (auto read = read_rules(dumper, chain->first, chain->second, keys.lengths); !read) {
          return std::unexpected(std::move(read.error()));
        }
      }
      // The phase moves on only once every chain has been read.
      if (chain == live.chains.end()) phase = Phase::Objects;
      return Found();
    case Phase::Objects:
      if (auto read = read_objects(dumper, live); !read) {
        return std::unexpected(std::move(read.error()));
      }
      phase = Phase::Elements;
      return Found();
    case Phase::Elements:
      // Each share reads one set; names with no declared set are passed over within the same
      // share.
      for (; element < elements.size(); ++element) {
        const std::string& name = elements[element];
        const auto set = live.sets.find(name);
        if (set == live.sets.end()) continue;
        // keys.types holds every name that live.sets holds, because read_sets fills both in the
        // same callback.
        if (auto read = read_elements(dumper, name, set->second, keys.types[name]); !read) {
          return std::unexpected(std::move(read.error()));
        }
        // The early return skips the loop's own increment, so the index is moved on here.
        ++element;
        return Found();
      }
      // This is reached once no listed name is left.
      phase = Phase::End;
      return Found();
    case Phase::End: {
      auto gen = nft::generation(dumper);
      if (!gen) return std::unexpected(std::move(gen.error()));
      // On the last attempt the table is returned even if the generation has moved.
      if (*gen == generation || attempt + 1 >= kAttempts) {
        return Found(std::optional<LiveTable>(std::move(live)));
      }
      // A commit came between the steps: what was read may mix two states.
      ++attempt;
      // Everything this attempt read is dropped, and the next attempt begins again from Start.
      live = LiveTable{};
      keys = SetKeys{};
      element = 0;
      phase = Phase::Start;
      return Found();
    }
  }
  return Found();
}

// These members are defined here, where Reading is a complete type, as unique_ptr's deleter needs.
TableReading::TableReading(std::unique_ptr<Reading> reading) : reading_(std::move(reading)) {}
TableReading::TableReading(TableReading&&) noexcept = default;
TableReading& TableReading::operator=(TableReading&&) noexcept = default;
TableReading::~TableReading() = default;

std::expected<TableReading, Error> TableReading::begin(std::string_view table_name,
                                                       std::vector<std::string> elements) {
  const std::string what = fmt::format("Reading table inet {}", table_name);
  auto socket = NftDumpSocket::open(what);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // The read state lives on the heap and starts at Start with no restarts.
  auto reading = std::make_unique<Reading>(Reading{
      .dumper = Dumper{std::move(*socket), std::string(table_name), what},
      .elements = std::move(elements),
      .attempt = 0,
      .phase = Reading::Phase::Start,
      .generation = 0,
      .live = {},
      .keys = {},
      .chain = {},
      .element = 0});
  return TableReading(std::move(reading));
}

// Returns nullopt while the read goes on, and otherwise the table, its absence or an error. An
// attempt that is not the last runs one share per call; the last attempt runs its shares until the
// read ends.
std::optional<std::expected<std::optional<LiveTable>, Error>> TableReading::step() {
  // The last attempt goes to its end at once: no commit of the caller's
  // can come between its dumps.
  const bool last = reading_->attempt + 1 >= kAttempts;
  do {
    auto share = reading_->share();
    if (!share) return std::unexpected(std::move(share.error()));
    if (*share) return std::expected<std::optional<LiveTable>, Error>(std::move(**share));
  } while (last || reading_->attempt + 1 >= kAttempts);
  return std::nullopt;
}

// The number of restarts so far, which is the attempt index.
int TableReading::restarts() const { return reading_->attempt; }

std::expected<std::optional<LiveTable>, Error> read_live_table(
    std::string_view table_name, std::span<const std::string> elements) {
  // The element names are copied into a vector that the read owns.
  auto reading = TableReading::begin(table_name, {elements.begin(), elements.end()});
  if (!reading) return std::unexpected(std::move(reading.error()));
  // The loop ends: the phases move forward, End restarts fewer than kAttempts times, and the last
  // attempt finishes within a single step.
  for (;;) {
    if (auto read = reading->step()) return std::move(*read);
  }
}

}  // namespace brimvale::nft

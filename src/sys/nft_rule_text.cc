/*
 * Turns one libnftnl rule into nft-style text, together with its handle and the packets its
 * counters hold. live_rule collects the rule's expressions into a list, and a Reader walks that
 * list in order. Expressions that load a register (payload, meta, ct, fib, bitwise) record a Value
 * describing what the register holds, in sixteen 4-byte slots. Expressions that read registers
 * (cmp, lookup, dynset) use those Values to write statements. A cmp on meta l4proto or nfproto
 * that stands before a header load is not written; it only sets which header names payload uses.
 * Anything not recognised is written as "?" plus a word, so the text still shows where it sits.
 */
#include "sys/nft_rule_text.h"

#include <arpa/inet.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_tuple_common.h>
#include <linux/netfilter/nf_tables.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace brimvale::nft {
namespace {

// What a register holds, for reading the constants compared with it.
enum class Holds { Other, Port, Number, Protocol, Family, CtState, CtStatus, AddressType, Ip4, Ip6 };

// text is nft's words for the loaded field. len is the load's length in bytes and decides how many
// slots the value covers.
struct Value {
  std::string text;
  Holds holds = Holds::Other;
  std::uint32_t len = 0;
  /// The bits a flag test kept (ct state, ct status), after a bitwise.
  std::optional<std::uint32_t> mask;
};

// The kernel's registers as 4-byte slots: the 16-byte registers 1 to 4
// and the 4-byte ones (8 to 23) name the same space.
constexpr std::size_t kSlots = 16;

// NFT_REG_2 maps to slot 4 and NFT_REG32_03 to slot 3. Any other register, the verdict register
// included, has no slot.
std::optional<std::size_t> slot_of(std::uint32_t reg) {
  if (reg >= NFT_REG_1 && reg <= NFT_REG_4) return (reg - NFT_REG_1) * 4;
  if (reg >= NFT_REG32_00 && reg <= NFT_REG32_15) return reg - NFT_REG32_00;
  return std::nullopt;
}

// A length of 0 still takes one slot. Lengths 2 and 4 take one slot, 5 takes two, and 16 takes
// four.
std::uint32_t slots_for(std::uint32_t len) { return len == 0 ? 1 : (len + 3) / 4; }

std::string_view name_of(const nftnl_expr* e) {
  const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// The "?" marks a part the reader could not put into nft's words.
std::string unknown(std::string_view what) { return fmt::format("?{}", what); }

// Known bits are named in table order and joined with commas. If any bit is left without a name,
// or the mask is 0, the whole mask is written in hex instead: CtState mask 6 gives
// "established,related", while 0x80 gives "?0x80". Any holds other than CtState or CtStatus always
// ends up as the hex form.
std::string flag_names(Holds holds, std::uint32_t mask) {
  static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 5> kStates{
      {{1, "invalid"}, {2, "established"}, {4, "related"}, {8, "new"}, {64, "untracked"}}};
  static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 7> kStatus{
      {{1, "expected"}, {2, "seen-reply"}, {4, "assured"}, {8, "confirmed"}, {16, "snat"},
       {32, "dnat"}, {512, "dying"}}};
  std::string out;
  std::uint32_t left = mask;
  const auto take = [&](auto& names) {
    for (const auto& [bit, name] : names) {
      if ((left & bit) == 0) continue;
      if (!out.empty()) out += ',';
      out += name;
      left &= ~bit;
    }
  };
  if (holds == Holds::CtState) take(kStates);
  if (holds == Holds::CtStatus) take(kStatus);
  return left == 0 && !out.empty() ? out : unknown(fmt::format("{:#x}", mask));
}

// Reads up to the first 8 bytes in network order: {0x01, 0xbb} with len 2 gives 443.
std::uint64_t big_endian(const std::uint8_t* bytes, std::uint32_t len) {
  std::uint64_t out = 0;
  for (std::uint32_t i = 0; i < len && i < 8; ++i) out = out << 8 | bytes[i];
  return out;
}

// Copies up to 4 bytes in host order, and bytes past len stay zero. It serves values the kernel
// keeps in host order, such as ct state and the fib address type.
std::uint32_t host_u32(const std::uint8_t* bytes, std::uint32_t len) {
  std::uint32_t out = 0;
  std::memcpy(&out, bytes, std::min<std::uint32_t>(len, sizeof out));
  return out;
}

/// A constant as nft writes it for what the register holds.
std::string constant(const Value& left, const std::uint8_t* bytes, std::uint32_t len) {
  // A case that breaks out of the switch falls through to "?constant".
  switch (left.holds) {
    case Holds::Port:
    case Holds::Number:
      return std::to_string(big_endian(bytes, len));
    case Holds::Protocol: {
      // An empty constant reads as protocol 0.
      const unsigned p = len > 0 ? bytes[0] : 0;
      return p == IPPROTO_TCP ? "tcp" : p == IPPROTO_UDP ? "udp" : std::to_string(p);
    }
    case Holds::Family: {
      const unsigned f = len > 0 ? bytes[0] : 0;
      return f == NFPROTO_IPV4 ? "ipv4" : f == NFPROTO_IPV6 ? "ipv6" : std::to_string(f);
    }
    case Holds::AddressType: {
      // Indexed by the address type number; a number past the list is written as digits.
      static constexpr std::array<std::string_view, 11> kTypes{
          "unspec", "unicast", "local", "broadcast", "anycast", "multicast",
          "blackhole", "unreachable", "prohibit", "throw", "nat"};
      const std::uint32_t t = host_u32(bytes, len);
      return t < kTypes.size() ? std::string(kTypes[t]) : std::to_string(t);
    }
    case Holds::Ip4:
    case Holds::Ip6: {
      const int family = left.holds == Holds::Ip4 ? AF_INET : AF_INET6;
      const std::uint32_t want = left.holds == Holds::Ip4 ? 4 : 16;
      char text[INET6_ADDRSTRLEN] = {};
      // An address constant must have exactly the field's length (4 or 16 bytes), or it is
      // unknown.
      if (len != want || inet_ntop(family, bytes, text, sizeof text) == nullptr) break;
      return text;
    }
    case Holds::CtState:
    case Holds::CtStatus:
      return flag_names(left.holds, host_u32(bytes, len));
    case Holds::Other:
      break;
  }
  return unknown("constant");
}

// For jump or goto without a chain name, only "jump " or "goto " is written.
std::string verdict(std::int32_t code, const char* chain) {
  switch (code) {
    case NF_ACCEPT:
      return "accept";
    case NF_DROP:
      return "drop";
    case NFT_CONTINUE:
      return "continue";
    case NFT_RETURN:
      return "return";
    case NFT_JUMP:
      return fmt::format("jump {}", chain == nullptr ? "" : chain);
    case NFT_GOTO:
      return fmt::format("goto {}", chain == nullptr ? "" : chain);
  }
  return unknown("verdict");
}

// Only packet-rate limits are read; any other limit type is unknown. unit is in seconds, so unit
// 60, rate 10 and burst 5 give "limit rate 10/minute burst 5 packets". A burst of 0 is left out,
// and an unlisted unit prints "?".
std::string limit(const nftnl_expr* e) {
  if (nftnl_expr_get_u32(e, NFTNL_EXPR_LIMIT_TYPE) != NFT_LIMIT_PKTS) return unknown("limit");
  const std::uint64_t unit = nftnl_expr_get_u64(e, NFTNL_EXPR_LIMIT_UNIT);
  const std::string_view per = unit == 1        ? "second"
                               : unit == 60     ? "minute"
                               : unit == 3600   ? "hour"
                               : unit == 86400  ? "day"
                               : unit == 604800 ? "week"
                                                : "?";
  // An inverted limit reads as "rate over".
  const bool over = (nftnl_expr_get_u32(e, NFTNL_EXPR_LIMIT_FLAGS) & NFT_LIMIT_F_INV) != 0;
  std::string out = fmt::format("limit rate {}{}/{}", over ? "over " : "",
                                nftnl_expr_get_u64(e, NFTNL_EXPR_LIMIT_RATE), per);
  if (const std::uint32_t burst = nftnl_expr_get_u32(e, NFTNL_EXPR_LIMIT_BURST); burst > 0) {
    out += fmt::format(" burst {} packets", burst);
  }
  return out;
}

std::string log(const nftnl_expr* e) {
  // The daemon's records: a prefix and a group, nothing else.
  for (std::uint16_t other : {NFTNL_EXPR_LOG_SNAPLEN, NFTNL_EXPR_LOG_QTHRESHOLD,
                              NFTNL_EXPR_LOG_LEVEL, NFTNL_EXPR_LOG_FLAGS}) {
    // A log with any other option set is not one of these records, so the whole log is unknown.
    if (nftnl_expr_is_set(e, other)) return unknown("log");
  }
  // A log without a group is unknown too.
  if (!nftnl_expr_is_set(e, NFTNL_EXPR_LOG_GROUP)) return unknown("log");
  const unsigned group = nftnl_expr_get_u16(e, NFTNL_EXPR_LOG_GROUP);
  if (!nftnl_expr_is_set(e, NFTNL_EXPR_LOG_PREFIX)) return fmt::format("log group {}", group);
  return fmt::format("log prefix \"{}\" group {}", nftnl_expr_get_str(e, NFTNL_EXPR_LOG_PREFIX),
                     group);
}

/// Reads one rule's expressions in order, keeping what each register holds.
class Reader {
 public:
  // Only a reference to keys is kept, so the caller's KeyLengths must outlive the Reader.
  explicit Reader(const KeyLengths& keys) : keys_(keys) {}

  // Each expression also gets the ones after it, so that cmp can look ahead for the field a
  // dependency guards.
  void read(const std::vector<const nftnl_expr*>& exprs) {
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      take(exprs[i], std::span(exprs).subspan(i + 1));
    }
  }

  std::string text() const { return out_; }
  // Empty when the rule has no counter; otherwise the sum over all of its counters.
  std::optional<std::uint64_t> packets() const { return packets_; }

  /// One statement of a set statement (dynset), in nft's words.
  std::string statement(const nftnl_expr* e) {
    // Reads the statements nested in a dynset; only limit and counter have words.
    const std::string_view name = name_of(e);
    if (name == "limit") return limit(e);
    if (name == "counter") return "counter";
    return unknown(name);
  }

 private:
  void say(std::string text) {
    if (!out_.empty()) out_ += ' ';
    out_ += text;
  }

  // Every slot the new value covers is cleared, so a stale value behind it is never read as part
  // of a concatenation. The value itself sits only in its first slot: a 16-byte load into
  // NFT_REG_2 clears slots 4 to 7 and fills slot 4. A register without a slot is ignored.
  void load(std::uint32_t reg, Value value) {
    const auto slot = slot_of(reg);
    if (!slot || *slot >= kSlots) return;
    const std::uint32_t n = slots_for(value.len);
    for (std::size_t s = *slot; s < *slot + n && s < kSlots; ++s) slots_[s].reset();
    slots_[*slot] = std::move(value);
  }

  // Finds only values that start at the register's slot. A register that points into the middle of
  // a longer value gives nullptr.
  const Value* at(std::uint32_t reg) const {
    const auto slot = slot_of(reg);
    if (!slot || *slot >= kSlots || !slots_[*slot]) return nullptr;
    return &*slots_[*slot];
  }

  /// The key a lookup reads from reg: one value, or the concatenation that
  /// fills the set's key.
  std::string key(std::uint32_t reg, std::string_view set) const {
    const auto slot = slot_of(reg);
    if (!slot || *slot >= kSlots || !slots_[*slot]) return unknown("register");
    const auto found = keys_.find(set);
    std::string out;
    std::uint32_t covered = 0;
    const std::uint32_t want = found == keys_.end() ? 0 : found->second;
    // Joins values in consecutive filled slots until their slots cover the set's key length. With
    // a key length of 8, ip saddr (one slot) and then tcp dport (one slot) give "ip saddr . tcp
    // dport". For a set missing from keys_, want is 0, so only the first value is taken.
    for (std::size_t s = *slot; s < kSlots && slots_[s];) {
      if (!out.empty()) out += " . ";
      out += slots_[s]->text;
      const std::uint32_t n = slots_for(slots_[s]->len);
      covered += 4 * n;
      s += n;
      if (covered >= want) break;
    }
    return out;
  }

  // Header fields are named only after a dependency has set l4_ or family_. For example, TCP
  // offset 2 with len 2 is "tcp dport". Any other load becomes "?payload" of its length.
  void payload(const nftnl_expr* e) {
    const std::uint32_t base = nftnl_expr_get_u32(e, NFTNL_EXPR_PAYLOAD_BASE);
    const std::uint32_t offset = nftnl_expr_get_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET);
    const std::uint32_t len = nftnl_expr_get_u32(e, NFTNL_EXPR_PAYLOAD_LEN);
    Value v{.text = unknown("payload"), .holds = Holds::Other, .len = len, .mask = {}};
    if (base == NFT_PAYLOAD_TRANSPORT_HEADER && l4_ == IPPROTO_TCP) {
      if (offset == 0 && len == 2) v = {"tcp sport", Holds::Port, len, {}};
      if (offset == 2 && len == 2) v = {"tcp dport", Holds::Port, len, {}};
      if (offset == 4 && len == 4) v = {"tcp sequence", Holds::Number, len, {}};
    } else if (base == NFT_PAYLOAD_NETWORK_HEADER && family_ == NFPROTO_IPV4 && len == 4) {
      if (offset == 12) v = {"ip saddr", Holds::Ip4, len, {}};
      if (offset == 16) v = {"ip daddr", Holds::Ip4, len, {}};
    } else if (base == NFT_PAYLOAD_NETWORK_HEADER && family_ == NFPROTO_IPV6 && len == 16) {
      if (offset == 8) v = {"ip6 saddr", Holds::Ip6, len, {}};
      if (offset == 24) v = {"ip6 daddr", Holds::Ip6, len, {}};
    }
    load(nftnl_expr_get_u32(e, NFTNL_EXPR_PAYLOAD_DREG), std::move(v));
  }

  /// Whether the loads and dependencies that follow reach a field of the
  /// header at base: the header a dependency stands before.
  static bool before_field(std::span<const nftnl_expr* const> rest, std::uint32_t base) {
    // Only payload, meta and cmp are skipped over. Any other expression ends the search with
    // false, as does reaching the end of the rule.
    for (const nftnl_expr* e : rest) {
      const std::string_view name = name_of(e);
      if (name == "payload" && nftnl_expr_get_u32(e, NFTNL_EXPR_PAYLOAD_BASE) == base) return true;
      if (name != "payload" && name != "meta" && name != "cmp") return false;
    }
    return false;
  }

  void cmp(const nftnl_expr* e, std::span<const nftnl_expr* const> rest) {
    const Value* left = at(nftnl_expr_get_u32(e, NFTNL_EXPR_CMP_SREG));
    std::uint32_t len = 0;
    const auto* bytes =
        static_cast<const std::uint8_t*>(nftnl_expr_get(e, NFTNL_EXPR_CMP_DATA, &len));
    const std::uint32_t op = nftnl_expr_get_u32(e, NFTNL_EXPR_CMP_OP);
    // A cmp on an unloaded register, or one without data, is unknown.
    if (left == nullptr || bytes == nullptr) return say(unknown("cmp"));
    // The dependency nft puts before a header field: left out as nft
    // leaves it out, and it says which header the field is read from.
    if (op == NFT_CMP_EQ && len == 1) {
      // The dependency sets which header later payloads are read from, and produces no text.
      if (left->holds == Holds::Protocol && before_field(rest, NFT_PAYLOAD_TRANSPORT_HEADER)) {
        l4_ = bytes[0];
        return;
      }
      if (left->holds == Holds::Family && before_field(rest, NFT_PAYLOAD_NETWORK_HEADER)) {
        family_ = bytes[0];
        return;
      }
    }
    if (left->mask) {
      // A flag test: "ct state established", "ct state != established".
      if (host_u32(bytes, len) != 0) return say(unknown("cmp"));
      const std::string flags = flag_names(left->holds, *left->mask);
      if (op == NFT_CMP_NEQ) return say(fmt::format("{} {}", left->text, flags));
      if (op == NFT_CMP_EQ) return say(fmt::format("{} != {}", left->text, flags));
      return say(unknown("cmp"));
    }
    const std::string right = constant(*left, bytes, len);
    // Indexed by NFT_CMP_* in the order eq, neq, lt, lte, gt, gte; equality writes no operator.
    static constexpr std::array<std::string_view, 6> kOps{"", "!= ", "< ", "<= ", "> ", ">= "};
    if (op >= kOps.size()) return say(unknown("cmp"));
    say(fmt::format("{} {}{}", left->text, kOps[op], right));
  }

  // Only a plain AND with an all-zero xor is read. On a ct value the mask is kept for the cmp that
  // follows, and an address gets "& mask" added to its text. Anything else loads "?bitwise" into
  // dreg, which need not be the source register.
  void bitwise(const nftnl_expr* e) {
    const Value* from = at(nftnl_expr_get_u32(e, NFTNL_EXPR_BITWISE_SREG));
    const std::uint32_t dreg = nftnl_expr_get_u32(e, NFTNL_EXPR_BITWISE_DREG);
    std::uint32_t mask_len = 0;
    std::uint32_t xor_len = 0;
    const auto* mask =
        static_cast<const std::uint8_t*>(nftnl_expr_get(e, NFTNL_EXPR_BITWISE_MASK, &mask_len));
    const auto* bits =
        static_cast<const std::uint8_t*>(nftnl_expr_get(e, NFTNL_EXPR_BITWISE_XOR, &xor_len));
    // A bitwise without an op counts as the boolean form.
    const bool plain_and =
        (!nftnl_expr_is_set(e, NFTNL_EXPR_BITWISE_OP) ||
         nftnl_expr_get_u32(e, NFTNL_EXPR_BITWISE_OP) == NFT_BITWISE_BOOL) &&
        mask != nullptr && bits != nullptr &&
        std::all_of(bits, bits + xor_len, [](std::uint8_t b) { return b == 0; });
    if (from == nullptr || !plain_and) {
      return load(dreg, {unknown("bitwise"), Holds::Other, mask_len, {}});
    }
    Value v = *from;
    if (v.holds == Holds::CtState || v.holds == Holds::CtStatus) {
      v.mask = host_u32(mask, mask_len);
    } else if (v.holds == Holds::Ip4 || v.holds == Holds::Ip6) {
      v.text = fmt::format("{} & {}", v.text, constant(v, mask, mask_len));
    } else {
      v = {unknown("bitwise"), Holds::Other, mask_len, {}};
    }
    load(dreg, std::move(v));
  }

  void meta(const nftnl_expr* e) {
    // A meta without a destination register sets a value rather than loading one, and is unknown.
    if (!nftnl_expr_is_set(e, NFTNL_EXPR_META_DREG)) return say(unknown("meta"));
    const std::uint32_t key = nftnl_expr_get_u32(e, NFTNL_EXPR_META_KEY);
    Value v{unknown("meta"), Holds::Other, 4, {}};
    if (key == NFT_META_L4PROTO) v = {"meta l4proto", Holds::Protocol, 1, {}};
    if (key == NFT_META_NFPROTO) v = {"meta nfproto", Holds::Family, 1, {}};
    load(nftnl_expr_get_u32(e, NFTNL_EXPR_META_DREG), std::move(v));
  }

  // The direction becomes a word prefix. State and status are named only when there is no
  // direction, while proto-dst takes one, as in "ct original proto-dst", as a 2-byte port.
  void ct(const nftnl_expr* e) {
    if (!nftnl_expr_is_set(e, NFTNL_EXPR_CT_DREG)) return say(unknown("ct"));
    const std::uint32_t key = nftnl_expr_get_u32(e, NFTNL_EXPR_CT_KEY);
    std::string dir;
    if (nftnl_expr_is_set(e, NFTNL_EXPR_CT_DIR)) {
      dir = nftnl_expr_get_u8(e, NFTNL_EXPR_CT_DIR) == IP_CT_DIR_ORIGINAL ? "original " : "reply ";
    }
    Value v{unknown("ct"), Holds::Other, 4, {}};
    if (key == NFT_CT_STATE && dir.empty()) v = {"ct state", Holds::CtState, 4, {}};
    if (key == NFT_CT_STATUS && dir.empty()) v = {"ct status", Holds::CtStatus, 4, {}};
    if (key == NFT_CT_PROTO_DST) v = {fmt::format("ct {}proto-dst", dir), Holds::Port, 2, {}};
    load(nftnl_expr_get_u32(e, NFTNL_EXPR_CT_DREG), std::move(v));
  }

  void fib(const nftnl_expr* e) {
    const std::uint32_t flags = nftnl_expr_get_u32(e, NFTNL_EXPR_FIB_FLAGS);
    const std::uint32_t result = nftnl_expr_get_u32(e, NFTNL_EXPR_FIB_RESULT);
    Value v{unknown("fib"), Holds::Other, 4, {}};
    // Only a destination-address type lookup has words here.
    if (flags == NFTA_FIB_F_DADDR && result == NFT_FIB_RESULT_ADDRTYPE) {
      v = {"fib daddr type", Holds::AddressType, 4, {}};
    }
    load(nftnl_expr_get_u32(e, NFTNL_EXPR_FIB_DREG), std::move(v));
  }

  // With a destination register the lookup is a map. Only a verdict map is written, as "vmap"; an
  // inverted lookup writes "!=" before the set.
  void lookup(const nftnl_expr* e) {
    const char* set = nftnl_expr_get_str(e, NFTNL_EXPR_LOOKUP_SET);
    if (set == nullptr) return say(unknown("lookup"));
    const std::string k = key(nftnl_expr_get_u32(e, NFTNL_EXPR_LOOKUP_SREG), set);
    if (nftnl_expr_is_set(e, NFTNL_EXPR_LOOKUP_DREG)) {
      if (nftnl_expr_get_u32(e, NFTNL_EXPR_LOOKUP_DREG) != NFT_REG_VERDICT) {
        return say(unknown("lookup"));
      }
      return say(fmt::format("{} vmap @{}", k, set));
    }
    const bool inverted = (nftnl_expr_get_u32(e, NFTNL_EXPR_LOOKUP_FLAGS) & NFT_LOOKUP_F_INV) != 0;
    say(fmt::format("{} {}@{}", k, inverted ? "!= " : "", set));
  }

  // Only add and update without a data register (a set, not a map) are read. The timeout is in
  // milliseconds and is written in whole seconds: 30000 gives " timeout 30s", while 1500 gives
  // "?timeout".
  void dynset(const nftnl_expr* e) {
    const char* set = nftnl_expr_get_str(e, NFTNL_EXPR_DYNSET_SET_NAME);
    const std::uint32_t op = nftnl_expr_get_u32(e, NFTNL_EXPR_DYNSET_OP);
    if (set == nullptr || (op != NFT_DYNSET_OP_ADD && op != NFT_DYNSET_OP_UPDATE) ||
        nftnl_expr_is_set(e, NFTNL_EXPR_DYNSET_SREG_DATA)) {
      return say(unknown("dynset"));
    }
    std::string inner = key(nftnl_expr_get_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY), set);
    if (const std::uint64_t ms = nftnl_expr_get_u64(e, NFTNL_EXPR_DYNSET_TIMEOUT); ms > 0) {
      inner += ms % 1000 == 0 ? fmt::format(" timeout {}s", ms / 1000) : unknown("timeout");
    }
    // Carries the reader and the text through the C callback's void pointer.
    struct Inner {
      Reader* reader;
      std::string* text;
    } context{this, &inner};
    nftnl_expr_expr_foreach(
        e,
        [](nftnl_expr* stmt, void* data) {
          auto* c = static_cast<Inner*>(data);
          *c->text += ' ' + c->reader->statement(stmt);
          return 0;
        },
        &context);
    say(fmt::format("{} @{} {{ {} }}", op == NFT_DYNSET_OP_ADD ? "add" : "update", set, inner));
  }

  void take(const nftnl_expr* e, std::span<const nftnl_expr* const> rest) {
    const std::string_view name = name_of(e);
    if (name == "payload") return payload(e);
    if (name == "cmp") return cmp(e, rest);
    if (name == "bitwise") return bitwise(e);
    if (name == "meta") return meta(e);
    if (name == "ct") return ct(e);
    if (name == "fib") return fib(e);
    if (name == "lookup") return lookup(e);
    if (name == "dynset") return dynset(e);
    if (name == "counter") {
      // Counters add up, so a rule with two counters reports their sum.
      packets_ = packets_.value_or(0) + nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS);
      return say("counter");
    }
    if (name == "immediate") {
      // An immediate that loads a data register rather than a verdict is unknown.
      if (nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_DREG) != NFT_REG_VERDICT) {
        return say(unknown("immediate"));
      }
      return say(verdict(static_cast<std::int32_t>(nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_VERDICT)),
                         nftnl_expr_get_str(e, NFTNL_EXPR_IMM_CHAIN)));
    }
    // A reject's type (icmpx, tcp reset) follows from the rule's context: it
    // is the same rule whatever the kernel holds.
    if (name == "reject") return say("reject");
    if (name == "limit") return say(limit(e));
    if (name == "log") return say(log(e));
    say(unknown(name));
  }

  const KeyLengths& keys_;
  // An empty slot means nothing known was loaded there, or it was cleared by a later load.
  std::array<std::optional<Value>, kSlots> slots_{};
  std::string out_;
  std::optional<std::uint64_t> packets_;
  // Both are 0 until a dependency cmp sets them, and they stay set for the rest of the rule.
  unsigned l4_ = 0;
  unsigned family_ = 0;
};

struct IterDestroy {
  void operator()(nftnl_expr_iter* iter) const { nftnl_expr_iter_destroy(iter); }
};

}  // namespace

// All expressions are collected first so that the Reader can look ahead. If the iterator cannot be
// created, the list is empty and the text is empty.
LiveRule live_rule(const nftnl_rule* rule, const KeyLengths& keys) {
  std::vector<const nftnl_expr*> exprs;
  std::unique_ptr<nftnl_expr_iter, IterDestroy> iter(nftnl_expr_iter_create(rule));
  for (const nftnl_expr* e = iter ? nftnl_expr_iter_next(iter.get()) : nullptr; e != nullptr;
       e = nftnl_expr_iter_next(iter.get())) {
    exprs.push_back(e);
  }
  Reader reader(keys);
  reader.read(exprs);
  return LiveRule{.handle = nftnl_rule_get_u64(rule, NFTNL_RULE_HANDLE),
                  .text = reader.text(),
                  .packets = reader.packets()};
}

}  // namespace brimvale::nft

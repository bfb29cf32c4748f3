// The records of an nflog group, from bytes: the headers of a packet by
// table, and whole netlink buffers built here as the kernel lays them out.
#include "sys/nflog_reader.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace brimvale {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// An IPv4 header of header_words 32-bit words (no options: 5), protocol
/// proto, from 192.0.2.7, then a TCP header to port 2222 with seq.
Bytes ipv4(std::uint32_t seq, std::uint8_t proto = 6, std::uint8_t header_words = 5,
           std::uint16_t fragment = 0) {
  // The vector holds the IP header plus 20 bytes of TCP header. With the default 5 words it is 40
  // bytes: the TCP header starts at 20, its destination port sits at bytes 22–23 and its sequence
  // number at 24–27, all big-endian.
  Bytes b(header_words * 4u + 20u, 0);
  // Version 4 goes in the high nibble and header_words in the low one, so header_words 4 declares
  // a 16-byte header, shorter than the 20-byte minimum.
  b[0] = static_cast<std::uint8_t>(0x40 | header_words);
  // Bytes 6 and 7 hold the flags and fragment offset. 0x0010 gives a nonzero offset, which marks a
  // later fragment that carries no TCP header.
  b[6] = static_cast<std::uint8_t>(fragment >> 8);
  b[7] = static_cast<std::uint8_t>(fragment);
  b[9] = proto;
  const std::uint8_t source[] = {192, 0, 2, 7};
  std::memcpy(&b[12], source, 4);
  const std::size_t tcp = header_words * 4u;
  b[tcp + 2] = 2222 >> 8;
  b[tcp + 3] = 2222 & 0xff;
  b[tcp + 4] = static_cast<std::uint8_t>(seq >> 24);
  b[tcp + 5] = static_cast<std::uint8_t>(seq >> 16);
  b[tcp + 6] = static_cast<std::uint8_t>(seq >> 8);
  b[tcp + 7] = static_cast<std::uint8_t>(seq);
  return b;
}

/// An IPv6 header (next header proto) from 2001:db8::7, then a TCP header
/// to port 443.
Bytes ipv6(std::uint32_t seq, std::uint8_t proto = 6) {
  // A fixed 40-byte IPv6 header is followed by 20 TCP bytes: source address at byte 8, destination
  // port at 42–43, sequence at 44–47. Byte 6 is the next header, so proto 0 puts a hop-by-hop
  // extension header where TCP is expected.
  Bytes b(60, 0);
  b[0] = 0x60;
  b[6] = proto;
  inet_pton(AF_INET6, "2001:db8::7", &b[8]);
  b[42] = 443 >> 8;
  b[43] = 443 & 0xff;
  b[44] = static_cast<std::uint8_t>(seq >> 24);
  b[45] = static_cast<std::uint8_t>(seq >> 16);
  b[46] = static_cast<std::uint8_t>(seq >> 8);
  b[47] = static_cast<std::uint8_t>(seq);
  return b;
}

// Takes its argument by value and truncates it. cut(ipv4(7), 28) keeps the packet exactly through
// the sequence number, while 27 drops its last byte.
Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

struct HeadersCase {
  std::string name;
  Bytes packet;
  // A nullopt source means read_headers must refuse the packet, and sequence is then not checked.
  std::optional<std::string> source;  // nullopt: refused
  std::uint32_t sequence = 0;
};

TEST(ReadHeadersTest, ReadsTheSourceTheDestinationPortAndTheSequenceNumber) {
  const HeadersCase cases[] = {
      {"ipv4", ipv4(0x01020304), "192.0.2.7", 0x01020304},
      {"ipv4 with options", ipv4(4294967295u, 6, 8), "192.0.2.7", 4294967295u},
      {"ipv4 cut just after the sequence number", cut(ipv4(7), 28), "192.0.2.7", 7},
      {"ipv4 cut inside the sequence number", cut(ipv4(7), 27), std::nullopt},
      {"ipv4 udp", ipv4(7, 17), std::nullopt},
      {"ipv4 later fragment", ipv4(7, 6, 5, 0x0010), std::nullopt},
      {"ipv4 header length below 20", ipv4(7, 6, 4), std::nullopt},
      {"ipv6", ipv6(42), "2001:db8::7", 42},
      {"ipv6 cut inside the sequence number", cut(ipv6(42), 47), std::nullopt},
      {"ipv6 extension header", ipv6(42, 0), std::nullopt},
      {"not ip", Bytes{0x50, 0, 0, 0}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const HeadersCase& c : cases) {
    const auto headers = read_headers(c.packet);
    ASSERT_EQ(headers.has_value(), c.source.has_value()) << c.name;
    if (!headers) continue;
    EXPECT_EQ(address_text(*headers), *c.source) << c.name;
    EXPECT_EQ(headers->sequence, c.sequence) << c.name;
    // The expected port follows the reported ip_version, since the IPv4 builder always writes 2222
    // and the IPv6 builder 443.
    EXPECT_EQ(headers->destination_port, headers->ip_version == 4 ? 2222 : 443) << c.name;
  }
}

/// Netlink messages as the kernel sends nflog records.
class Buffer {
 public:
  /// A packet record; an empty prefix or packet leaves that attribute out.
  Buffer& record(const std::string& prefix, const Bytes& packet,
                 std::optional<std::uint32_t> group_sequence = std::nullopt,
                 std::uint16_t type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET) {
    // The message header is reserved as zeros first and filled in after the attributes, because
    // its length covers everything appended since start.
    const std::size_t start = bytes_.size();
    put(Bytes(NLMSG_HDRLEN, 0));
    nfgenmsg family{};
    family.nfgen_family = AF_INET;
    put(Bytes(reinterpret_cast<std::uint8_t*>(&family),
              reinterpret_cast<std::uint8_t*>(&family) + sizeof family));
    if (!prefix.empty()) {
      Bytes text(prefix.begin(), prefix.end());
      // The prefix is sent with a terminating NUL, which is counted in the attribute length.
      text.push_back(0);
      attribute(NFULA_PREFIX, text);
    }
    if (!packet.empty()) attribute(NFULA_PAYLOAD, packet);
    if (group_sequence) {
      // The group sequence is stored big-endian, in network byte order.
      const std::uint32_t be = htonl(*group_sequence);
      attribute(NFULA_SEQ, Bytes(reinterpret_cast<const std::uint8_t*>(&be),
                                 reinterpret_cast<const std::uint8_t*>(&be) + 4));
    }
    nlmsghdr header{};
    // This length includes the alignment padding that put added after the last attribute.
    header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size() - start);
    header.nlmsg_type = type;
    std::memcpy(&bytes_[start], &header, sizeof header);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void put(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    // Padding to NLMSG_ALIGN (four bytes) after each piece keeps every attribute and the next
    // message aligned.
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0);
  }
  void attribute(std::uint16_t type, const Bytes& payload) {
    nlattr attr{};
    // nla_len counts the attribute header and payload, but not the padding that put appends.
    attr.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
    attr.nla_type = type;
    Bytes b(reinterpret_cast<std::uint8_t*>(&attr), reinterpret_cast<std::uint8_t*>(&attr) + sizeof attr);
    b.insert(b.end(), payload.begin(), payload.end());
    put(b);
  }
  Bytes bytes_;
};

struct BufferCase {
  std::string name;
  Bytes buffer;
  // Each expected record is written as its prefix, source address, TCP sequence and group
  // sequence, with "-" when the record carried none. skipped counts the messages that
  // parse_records passed over.
  std::vector<std::string> records;  // "{prefix} {address} {sequence} {group sequence or -}"
  std::size_t skipped = 0;
};

std::string describe(const PacketRecord& r) {
  return r.prefix + " " + address_text(r.headers) + " " + std::to_string(r.headers.sequence) +
         " " + (r.group_sequence ? std::to_string(*r.group_sequence) : "-");
}

// The cut case keeps the first message and 10 bytes of the second, whose stated length then runs
// past the buffer. Parsing stops there, returns the first record and does not count the cut
// message as skipped.
TEST(ParseRecordsTest, ReadsEachRecordOfABuffer) {
  const BufferCase cases[] = {
      {"one record", Buffer().record("brimvale knock 22", ipv4(1111), 5).bytes(),
       {"brimvale knock 22 192.0.2.7 1111 5"}},
      {"two records of both families",
       Buffer().record("brimvale limited 22", ipv4(1)).record("brimvale banned 2222", ipv6(2), 9).bytes(),
       {"brimvale limited 22 192.0.2.7 1 -", "brimvale banned 2222 2001:db8::7 2 9"}},
      {"a record without prefix is skipped",
       Buffer().record("", ipv4(1)).record("brimvale knock 22", ipv4(2)).bytes(),
       {"brimvale knock 22 192.0.2.7 2 -"}, 1},
      {"a record without packet is skipped", Buffer().record("brimvale knock 22", {}).bytes(), {}, 1},
      {"a packet that is not TCP is skipped",
       Buffer().record("brimvale knock 22", ipv4(1, 17)).bytes(), {}, 1},
      {"another message is skipped",
       Buffer().record("brimvale knock 22", ipv4(1), std::nullopt,
                       (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG).bytes(),
       {}, 1},
      {"a message cut short ends the buffer",
       cut(Buffer().record("brimvale knock 22", ipv4(1)).record("brimvale knock 22", ipv4(2)).bytes(),
           Buffer().record("brimvale knock 22", ipv4(1)).bytes().size() + 10),
       {"brimvale knock 22 192.0.2.7 1 -"}},
      {"empty", Bytes{}, {}},
  };
  for (const BufferCase& c : cases) {
    std::size_t skipped = 0;
    std::vector<std::string> got;
    // skipped is zeroed for each case, and parse_records reports through the pointer how many
    // messages it passed over.
    for (const PacketRecord& r : parse_records(c.buffer, &skipped)) got.push_back(describe(r));
    EXPECT_EQ(got, c.records) << c.name;
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace brimvale

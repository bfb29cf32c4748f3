#include "sys/nflog_reader.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "sys/netfilter_socket.h"

namespace brimvale {
namespace {

// What the records between two reads of the loop may take, a burst of
// knocks on every published value included: each record is sent on its own
// (see open) and takes about 830 bytes of the socket's memory, so with the
// kernel's doubling of the figure this holds about 80,000 of them (1 MB
// held 2,500). Memory is taken only while records wait to be read.
constexpr int kReceiveBufferBytes = 32 * 1024 * 1024;

constexpr std::uint8_t kTcp = 6;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct RecordAttributes {
  const nlattr* prefix = nullptr;
  const nlattr* payload = nullptr;
  const nlattr* sequence = nullptr;
};

int on_record_attribute(const nlattr* attr, void* data) {
  auto* found = static_cast<RecordAttributes*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NFULA_PREFIX:
      found->prefix = attr;
      break;
    case NFULA_PAYLOAD:
      found->payload = attr;
      break;
    case NFULA_SEQ:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) found->sequence = attr;
      break;
  }
  return MNL_CB_OK;
}

struct Parse {
  std::vector<PacketRecord>* records;
  std::size_t skipped = 0;
};

int on_message(const nlmsghdr* header, void* data) {
  auto* parse = static_cast<Parse*>(data);
  if (NFNL_SUBSYS_ID(header->nlmsg_type) != NFNL_SUBSYS_ULOG ||
      NFNL_MSG_TYPE(header->nlmsg_type) != NFULNL_MSG_PACKET ||
      header->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg))) {
    ++parse->skipped;
    return MNL_CB_OK;
  }
  RecordAttributes found;
  if (mnl_attr_parse(header, sizeof(nfgenmsg), on_record_attribute, &found) != MNL_CB_OK ||
      found.prefix == nullptr || found.payload == nullptr) {
    ++parse->skipped;
    return MNL_CB_OK;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(found.payload));
  auto headers = read_headers({bytes, mnl_attr_get_payload_len(found.payload)});
  if (!headers) {
    ++parse->skipped;
    return MNL_CB_OK;
  }
  // The kernel ends the prefix with a NUL, which a malformed message might
  // lack.
  const char* text = static_cast<const char*>(mnl_attr_get_payload(found.prefix));
  PacketRecord record;
  record.prefix.assign(text, strnlen(text, mnl_attr_get_payload_len(found.prefix)));
  record.headers = *headers;
  if (found.sequence != nullptr) record.group_sequence = ntohl(mnl_attr_get_u32(found.sequence));
  parse->records->push_back(std::move(record));
  return MNL_CB_OK;
}

// One configuration message for group, with NLM_F_ACK; the kernel answers
// before send returns, so the acknowledgement is read at once.
template <typename AddAttributes>
std::expected<void, Error> configure(NetfilterSocket& socket, std::uint16_t group,
                                     std::string_view step, AddAttributes add) {
  alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* header = mnl_nlmsg_put_header(buffer);
  header->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header->nlmsg_seq = 1;
  auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
  family->nfgen_family = AF_UNSPEC;
  family->version = NFNETLINK_V0;
  family->res_id = htons(group);
  add(header);
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) {
    return std::unexpected(socket.error(step));
  }
  const ssize_t n = mnl_socket_recvfrom(socket.get(), buffer, sizeof buffer);
  if (n < 0) return std::unexpected(socket.error(step));
  if (mnl_cb_run(buffer, static_cast<std::size_t>(n), 1, mnl_socket_get_portid(socket.get()),
                 nullptr, nullptr) < 0) {
    return std::unexpected(socket.error(step));
  }
  return {};
}

}  // namespace

std::optional<PacketHeaders> read_headers(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  PacketHeaders headers;
  std::size_t tcp_at = 0;
  switch (packet[0] >> 4) {
    case 4: {
      const std::size_t header_bytes = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
      if (header_bytes < 20 || packet.size() < header_bytes || packet[9] != kTcp) {
        return std::nullopt;
      }
      // A fragment after the first holds no TCP header.
      if (((packet[6] & 0x1f) | packet[7]) != 0) return std::nullopt;
      headers.ip_version = 4;
      std::memcpy(headers.source.data(), &packet[12], 4);
      tcp_at = header_bytes;
      break;
    }
    case 6:
      if (packet.size() < 40 || packet[6] != kTcp) return std::nullopt;
      headers.ip_version = 6;
      std::memcpy(headers.source.data(), &packet[8], 16);
      tcp_at = 40;
      break;
    default:
      return std::nullopt;
  }
  if (packet.size() < tcp_at + 8) return std::nullopt;
  headers.destination_port =
      static_cast<std::uint16_t>(packet[tcp_at + 2] << 8 | packet[tcp_at + 3]);
  headers.sequence = be32(&packet[tcp_at + 4]);
  return headers;
}

std::string address_text(const PacketHeaders& headers) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(headers.ip_version == 4 ? AF_INET : AF_INET6, headers.source.data(), buffer,
            sizeof buffer);
  return buffer;
}

std::vector<PacketRecord> parse_records(std::span<const std::uint8_t> buffer,
                                        std::size_t* skipped) {
  std::vector<PacketRecord> records;
  Parse parse{&records};
  // Records carry sequence 0 and the kernel's port id: neither is checked.
  // A malformed message ends the buffer; what came before it stands.
  mnl_cb_run(buffer.data(), buffer.size(), 0, 0, on_message, &parse);
  if (skipped != nullptr) *skipped = parse.skipped;
  return records;
}

NflogReader::NflogReader(NetfilterSocket socket) : socket_(std::move(socket)) {}

NflogReader::NflogReader(NflogReader&&) noexcept = default;
NflogReader& NflogReader::operator=(NflogReader&&) noexcept = default;
NflogReader::~NflogReader() = default;

std::expected<NflogReader, Error> NflogReader::open(std::uint16_t group) {
  auto socket = NetfilterSocket::open("nflog socket", kReceiveBufferBytes, kNetlinkReadBytes);
  if (!socket) return std::unexpected(std::move(socket.error()));
  NflogReader reader(std::move(*socket));
  const std::string bind_step = fmt::format("binding to nflog group {}", group);
  auto bound = configure(reader.socket_, group, bind_step, [](nlmsghdr* header) {
    const nfulnl_msg_config_cmd command{.command = NFULNL_CFG_CMD_BIND};
    mnl_attr_put(header, NFULA_CFG_CMD, sizeof command, &command);
  });
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto set = configure(reader.socket_, group, "setting the copy mode", [](nlmsghdr* header) {
    nfulnl_msg_config_mode mode{};
    mode.copy_range = htonl(kCopyBytes);
    mode.copy_mode = NFULNL_COPY_PACKET;
    mnl_attr_put(header, NFULA_CFG_MODE, sizeof mode, &mode);
    mnl_attr_put_u16(header, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    // By default the group batches records for up to a second or 100
    // records; a knock's record must be here before a repair looks at the
    // daemon's copies, so each one goes out from the packet path itself.
    mnl_attr_put_u32(header, NFULA_CFG_QTHRESH, htonl(kQueueThreshold));
    mnl_attr_put_u32(header, NFULA_CFG_TIMEOUT, htonl(kFlushTimeout));
  });
  if (!set) return std::unexpected(std::move(set.error()));
  return reader;
}

int NflogReader::fd() const { return socket_.fd(); }

std::expected<PacketRecords, Error> NflogReader::read_pending() {
  PacketRecords out;
  auto lost = socket_.drain([&](std::span<const std::uint8_t> batch) {
    for (PacketRecord& record : parse_records(batch)) out.records.push_back(std::move(record));
    return true;
  });
  if (!lost) return std::unexpected(std::move(lost.error()));
  out.overflowed = *lost;
  return out;
}

}  // namespace brimvale

// Knock and guess-limit records for the daemon core's tests, as the kernel's
// nflog group would hand them over, and a clock the test moves by hand.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "daemon/knock_records.h"

namespace brimvale::testing {

/// A record with prefix, from address (IPv4 or IPv6 text), carrying seq.
inline PacketRecord packet_record(const std::string& prefix, const std::string& address,
                                  std::uint32_t seq) {
  PacketRecord record;
  record.prefix = prefix;
  record.headers.ip_version = address.find(':') == std::string::npos ? 4 : 6;
  inet_pton(record.headers.ip_version == 4 ? AF_INET : AF_INET6, address.c_str(),
            record.headers.source.data());
  record.headers.sequence = seq;
  return record;
}

/// What the test queued, handed out at the next read; shared with the test
/// through the pointer it keeps.
struct QueuedRecords {
  std::deque<PacketRecords> batches;
  std::vector<std::uint16_t> groups_opened;
  bool fail_open = false;
};

class FakeRecordSource final : public RecordSource {
 public:
  explicit FakeRecordSource(std::shared_ptr<QueuedRecords> queue) : queue_(std::move(queue)) {}
  int fd() const override { return -1; }
  std::expected<PacketRecords, Error> read() override {
    if (queue_->batches.empty()) return PacketRecords{};
    PacketRecords batch = std::move(queue_->batches.front());
    queue_->batches.pop_front();
    return batch;
  }

 private:
  std::shared_ptr<QueuedRecords> queue_;
};

/// An opener of FakeRecordSources on queue, which notes each group.
inline RecordSourceOpener fake_record_opener(std::shared_ptr<QueuedRecords> queue) {
  return [queue](std::uint16_t group) -> std::expected<std::unique_ptr<RecordSource>, Error> {
    queue->groups_opened.push_back(group);
    if (queue->fail_open) return std::unexpected(Error::nftables("group taken"));
    return std::make_unique<FakeRecordSource>(queue);
  };
}

}  // namespace brimvale::testing

#include "sys/journal_sink.h"

#include <sys/uio.h>
// An entry from the unit's standard output has no CODE_FILE, CODE_LINE and
// CODE_FUNC; this one should not have them either (they would name this
// file for every entry).
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brimvale {
namespace {

class NativeJournal final : public log::JournalSink {
 public:
  std::expected<void, Error> send(std::span<const log::JournalField> entry) override {
    std::vector<std::string> assignments;
    assignments.reserve(entry.size());
    std::vector<struct iovec> iov;
    iov.reserve(entry.size());
    for (const log::JournalField& field : entry) {
      std::string& text = assignments.emplace_back(field.name);
      text += '=';
      text += field.value;
      iov.push_back({.iov_base = text.data(), .iov_len = text.size()});
    }
    const int sent = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (sent < 0) return std::unexpected(Error::os(-sent));
    return {};
  }
};

}  // namespace

std::unique_ptr<log::JournalSink> native_journal() {
  if (access(kJournalSocket, F_OK) != 0) return nullptr;
  return std::make_unique<NativeJournal>();
}

}  // namespace brimvale

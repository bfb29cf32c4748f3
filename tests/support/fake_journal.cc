/*
 * Records journal entries for tests, and lets a root test stand in for the real journal.
 * RecordingJournal keeps every entry it is sent. In AsTheJournal mode it installs itself as the
 * process journal in its constructor and uninstalls itself in its destructor. For the live path,
 * PrivateRunSystemd::enter must come first, because bind_journal_socket creates its directory on
 * the fresh tmpfs. The datagrams received on that socket are then split into fields by
 * parse_native_entry.
 */
#include "support/fake_journal.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace brimvale::testing {

RecordingJournal::RecordingJournal(Install install, int os_error)
    : install_(install), os_error_(os_error) {
  // Only AsTheJournal installs itself; with ByTheCaller, setup_logging decides, so the destructor
  // must undo only what this constructor did.
  if (install_ == Install::AsTheJournal) log::set_journal_for_testing(this);
}

RecordingJournal::~RecordingJournal() {
  if (install_ == Install::AsTheJournal) log::set_journal_for_testing(nullptr);
}

std::expected<void, Error> RecordingJournal::send(std::span<const log::JournalField> entry) {
  // The entry is stored before os_error_ is checked, which is why refused entries also show up in
  // entries().
  JournalEntry& kept = entries_.emplace_back();
  for (const log::JournalField& field : entry) kept.emplace_back(field.name, field.value);
  if (os_error_ != 0) return std::unexpected(Error::os(os_error_));
  return {};
}

std::map<std::string, std::string> fields_of(const JournalEntry& entry) {
  std::map<std::string, std::string> out;
  // Assignment overwrites, so a name sent twice keeps its last value.
  for (const auto& [name, value] : entry) out[name] = value;
  return out;
}

std::map<std::string, std::string> brimvale_fields(const JournalEntry& entry) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : entry) {
    if (name.starts_with("BRIMVALE_")) out[name] = value;
  }
  return out;
}

std::expected<std::unique_ptr<PrivateRunSystemd>, std::string> PrivateRunSystemd::enter() {
  const auto failed = [](const char* what) {
    return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  };
  // The current namespace is opened before unshare so the destructor has a way back. The object is
  // built right after unshare, so that if a later mount fails, its destructor still returns the
  // thread to the original namespace.
  UniqueFd original(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!original) return failed("open /proc/thread-self/ns/mnt");
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  std::unique_ptr<PrivateRunSystemd> scope(new PrivateRunSystemd(std::move(original)));
  // Nothing mounted here may reach the machine's own mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("making / private");
  }
  // The empty tmpfs hides whatever /run/systemd held, including any journal socket the machine
  // has.
  if (mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failed("mounting a tmpfs on /run/systemd");
  }
  return scope;
}

PrivateRunSystemd::~PrivateRunSystemd() {
  // The namespace, and the tmpfs with it, goes when nothing is in it. A
  // thread left in it would hide /run/systemd from every later test.
  if (setns(original_.get(), CLONE_NEWNS) != 0) std::abort();
}

std::expected<UniqueFd, std::string> bind_journal_socket() {
  const auto failed = [](const char* what) {
    return std::unexpected(fmt::format("{}: {}", what, std::strerror(errno)));
  };
  // This fails with EEXIST outside PrivateRunSystemd wherever the machine's journal directory
  // exists.
  if (mkdir("/run/systemd/journal", 0755) != 0) return failed("mkdir /run/systemd/journal");
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The 27-character path fits well within sun_path.
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failed("bind");
  }
  // A test waiting for a datagram that never comes gets an error from recv after 60 s instead of
  // hanging.
  const struct timeval limit {.tv_sec = 60, .tv_usec = 0};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    return failed("SO_RCVTIMEO");
  }
  return fd;
}

// "A=1\n" yields (A, 1). "MESSAGE\n" followed by the bytes 03 00 00 00 00 00 00 00, then "a\nb\n",
// yields (MESSAGE, "a\nb").
std::optional<JournalEntry> parse_native_entry(std::string_view datagram) {
  JournalEntry entry;
  while (!datagram.empty()) {
    const std::size_t end = datagram.find('\n');
    // A last line without its line feed makes the whole datagram malformed.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = datagram.substr(0, end);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      entry.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
      datagram.remove_prefix(end + 1);
      continue;
    }
    datagram.remove_prefix(end + 1);
    if (datagram.size() < 8) return std::nullopt;
    std::uint64_t size = 0;
    // Bytes are read from index 7 down to 0, so datagram[0] ends up least significant, i.e.
    // little-endian.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(datagram[i]);
    datagram.remove_prefix(8);
    // The value must be followed by exactly one line feed, at offset size.
    if (datagram.size() < size + 1 || datagram[size] != '\n') return std::nullopt;
    entry.emplace_back(std::string(line), std::string(datagram.substr(0, size)));
    datagram.remove_prefix(size + 1);
  }
  return entry;
}

}  // namespace brimvale::testing

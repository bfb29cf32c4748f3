/*
 * Keeps a per-user record of knock values already sent, as text lines "expires port value host",
 * so that one value is not sent twice before it expires. used_knocks_dir picks the folder,
 * parse_used_knocks and format_used_knocks convert between that text and entries, and
 * UsedKnockFile reads the file under a shared flock in was_used and rewrites it under an exclusive
 * one in record. A read that fails in any way counts as no use, while record reports its failures
 * as runtime errors. Entries past their expiry are ignored when read and dropped when the file is
 * rewritten.
 */
#include "client/used_knocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimvale::knock {

namespace {

// Far more than a user's knocks within one period can fill; a larger file is
// not ours to read whole.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Rejects an empty host and any byte at or below the space (control characters, blanks, line
// feeds) or DEL, so the host can be the last blank-separated field of one line; bytes from 0x80 up
// pass.
bool is_host_text(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

template <typename T>
bool parse_number(std::string_view& rest, T& out) {
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view field = rest.substr(0, blank);
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  if (ec != std::errc{} || end != field.data() + field.size() || field.empty()) return false;
  rest.remove_prefix(blank + 1);
  return true;
}

// Reads from the current offset to end of file, retrying on EINTR.
std::expected<std::string, Error> read_locked(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::last_os());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file past kMaxFileSize reads as empty text, so was_used finds no entries and record
    // rewrites the file with only its new entry.
    if (text.size() > kMaxFileSize) return std::string();
  }
}

// A folder we made or own, closed to others. Anything else (a symlink,
// another user's folder) is not used: the record would leak or be forged.
// The error says why, for the caller to name the record.
std::expected<void, Error> private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted so that an existing folder goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot create {}: {}", dir.string(), Error::last_os().display())));
  }
  struct stat st {};
  // lstat does not follow a symlink, so a link to a folder fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot examine {}: {}", dir.string(), Error::last_os().display())));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        Error::runtime(fmt::format("{} is not a folder of this user", dir.string())));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot make {} private: {}", dir.string(), Error::last_os().display())));
  }
  return {};
}

}  // namespace

// Only absolute values are used; XDG_RUNTIME_DIR wins over HOME, and nullopt means neither is
// usable.
std::optional<std::filesystem::path> used_knocks_dir(const char* xdg_runtime_dir,
                                                     const char* home) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
    return std::filesystem::path(xdg_runtime_dir) / "brimvale-knock";
  }
  if (home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".cache" / "brimvale-knock";
  }
  return std::nullopt;
}

std::vector<UsedKnock> parse_used_knocks(std::string_view text) {
  std::vector<UsedKnock> entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without its line feed is dropped; malformed lines are skipped one by one.
    if (end == std::string_view::npos) break;  // a torn last line
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end + 1);
    UsedKnock entry;
    if (parse_number(rest, entry.expires) && parse_number(rest, entry.port) &&
        parse_number(rest, entry.value) && is_host_text(rest)) {
      entry.host = std::string(rest);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::string format_used_knocks(const std::vector<UsedKnock>& entries) {
  std::string text;
  for (const UsedKnock& e : entries) {
    text += fmt::format("{} {} {} {}\n", e.expires, e.port, e.value, e.host);
  }
  return text;
}

UsedKnockFile::UsedKnockFile(std::filesystem::path dir)
    : dir_(std::move(dir)), path_(dir_ / "used") {}

bool UsedKnockFile::was_used(std::string_view host, std::uint16_t port, std::uint32_t value,
                             std::uint64_t now) const {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing file, a symlink refused by O_NOFOLLOW, or a failed lock or read all mean unused.
  if (!fd || ::flock(fd.get(), LOCK_SH) != 0) return false;
  auto text = read_locked(fd.get());
  if (!text) return false;
  for (const UsedKnock& e : parse_used_knocks(*text)) {
    // An entry whose expires equals now has already expired.
    if (e.expires > now && e.port == port && e.value == value && e.host == host) return true;
  }
  return false;
}

std::expected<void, Error> UsedKnockFile::record(const UsedKnock& use, std::uint64_t now) {
  auto fail = [this](const std::string& why) {
    return std::unexpected(Error::runtime(
        fmt::format("cannot remember the used knock in {}: {}", path_.string(), why)));
  };
  // A host that cannot be written on one line was never resolved either.
  if (!is_host_text(use.host)) return {};

  // ~/.cache may not exist yet on a fresh account.
  if (dir_.has_parent_path() && ::mkdir(dir_.parent_path().c_str(), 0700) != 0 &&
      errno != EEXIST) {
    return fail(Error::last_os().display());
  }
  // Only dir_'s parent is created above; a missing folder further up fails there.
  if (auto dir = private_dir(dir_); !dir) return fail(dir.error().display());

  // O_NOFOLLOW refuses a symlink at the path; fstat then checks the very file that was opened.
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os().display());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os().display());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail("not a file of this user");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return fail(Error::last_os().display());
  }
  // The exclusive lock waits for any reader or writer; the read below comes after it, from offset
  // 0, since nothing has read the file yet.
  if (::flock(fd.get(), LOCK_EX) != 0) return fail(Error::last_os().display());

  auto text = read_locked(fd.get());
  if (!text) return fail(text.error().display());
  std::vector<UsedKnock> kept;
  for (UsedKnock& e : parse_used_knocks(*text)) {
    // Drops expired entries and any entry equal to the new one, so recording the same use twice
    // leaves one line, with the newest at the end.
    if (e.expires > now && e != use) kept.push_back(std::move(e));
  }
  kept.push_back(use);

  std::string out = format_used_knocks(kept);
  // After truncation, pwrite writes at explicit offsets from 0, not at the offset the read left at
  // the old end; a short write loops on.
  if (::ftruncate(fd.get(), 0) != 0) return fail(Error::last_os().display());
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pwrite(fd.get(), out.data() + done, out.size() - done,
                         static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().display());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace brimvale::knock

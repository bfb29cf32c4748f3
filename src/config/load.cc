#include "config/load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <optional>
#include <utility>

#include "base/secret_text.h"
#include "base/unique_fd.h"
#include "config/reader.h"
#include "config/validation.h"
#include "config/warnings.h"
#include "config/yaml_tree.h"

namespace brimvale {

namespace {

/// What tells one version of the file from the next besides its bytes:
/// every write moves the modification time on.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  explicit FileStamp(const struct stat& st)
      : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim),
        changed(st.st_ctim) {}
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

struct FileRead {
  SecretText bytes;
  uid_t owner = 0;
  mode_t mode = 0;
  /// The file as fstat saw it after the read, and whether it was the same
  /// before: a write during the read makes the bytes a mixture.
  std::optional<FileStamp> stamp;
  bool unchanged_while_read = false;
};

// A read that failed after the open is a parse failure of the reader's I/O,
// shown as Io(...) in the debug form.
Error io_parse_error(const std::string& path, const Error& os) {
  return Error::config_parse(path, Error::text({os.display(), fmt::format("Io({})", os.debug())}));
}

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

Error too_large(const std::string& path) {
  return Error::config_parse(
      path, Error::text({fmt::format("the file is larger than {} bytes, the most a "
                                     "configuration file may hold",
                                     kMaxConfigBytes),
                         fmt::format("TooLarge {{ limit: {} }}", kMaxConfigBytes)}));
}

/// Opens and reads the file once. Non-blocking open: a FIFO would otherwise
/// wait for a writer, and the daemon's only thread with it.
std::expected<FileRead, Error> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::config_io(path, Error::last_os()));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::config_io(path, Error::last_os()));
  // A directory keeps the system's own words for it, as reading one gives.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_parse_error(path, Error::os(EISDIR)));
  if (!S_ISREG(st.st_mode)) {
    const char* kind = file_kind(st.st_mode);
    return std::unexpected(Error::config_parse(
        path, Error::text({fmt::format("not a regular file: it is {}", kind),
                           fmt::format("NotRegularFile {{ kind: {} }}", debug_quote(kind))})));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return std::unexpected(too_large(path));
  }

  FileRead read;
  read.owner = st.st_uid;
  read.mode = st.st_mode;
  // One byte past the limit tells a file that grew since fstat from one
  // that fits exactly.
  if (auto done = read.bytes.read_all(fd.get(), static_cast<std::size_t>(st.st_size),
                                          kMaxConfigBytes + 1);
      !done) {
    return std::unexpected(io_parse_error(path, done.error()));
  }
  if (read.bytes.view().size() > kMaxConfigBytes) return std::unexpected(too_large(path));
  struct stat after {};
  if (::fstat(fd.get(), &after) == 0) {
    read.stamp.emplace(after);
    read.unchanged_while_read = FileStamp(st) == *read.stamp;
  }
  return read;
}

/// The identity of what one read read.
FileIdentity identity_of(const FileRead& read) {
  FileIdentity identity;
  if (read.stamp) {
    identity.device = read.stamp->device;
    identity.inode = read.stamp->inode;
    identity.size = static_cast<std::uint64_t>(read.stamp->size);
    identity.modified_sec = read.stamp->modified.tv_sec;
    identity.modified_nsec = read.stamp->modified.tv_nsec;
  }
  const std::string_view bytes = read.bytes.view();
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), identity.hash.data(), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != identity.hash.size()) {
    // A hash that cannot be had matches none: the caller parses the file.
    identity.hash.fill(0);
    identity.size = ~std::uint64_t{0};
  }
  return identity;
}

void append(std::vector<ConfigWarning>* warnings, std::vector<ConfigWarning> more) {
  if (warnings == nullptr) return;
  for (ConfigWarning& warning : more) warnings->push_back(std::move(warning));
}

std::expected<Config, Error> parse_read(const FileRead& read, const std::string& path,
                                        std::vector<ConfigWarning>* warnings,
                                        std::string* hint = nullptr) {
  append(warnings, file_warnings(read.owner, read.mode));
  return parse_config(read.bytes.view(), path, warnings, hint);
}

/// Whether text holds nothing but blank lines and comments.
bool only_comments(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return true;
}

/// What to do about a file that could not be opened or read.
std::string file_hint(const std::string& path, const Error& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "give the path of the configuration file, not of its folder";
  }
  switch (error.os_code()) {
    case ENOENT:
      return "write the configuration there, or give its path with -c";
    case EACCES:
      // The file holds the PSKs: a user's check of a root-owned 0600 file
      // fails as it should, and chmod would be the wrong advice.
      if (::geteuid() != 0) {
        return fmt::format("you are not root (uid {}): the file holds the PSKs and only root "
                           "may read it; run this as root",
                           ::geteuid());
      }
      return "the daemon reads the file with CAP_NET_ADMIN alone: make it owned by root and "
             "readable by its owner (chmod 600)";
    default:
      return error.kind() == Error::Kind::ConfigParse
                 ? "give the path of a regular file of at most 1 MiB"
                 : std::string();
  }
}

}  // namespace

std::expected<Config, Error> load_config(const std::string& path,
                                         std::vector<ConfigWarning>* warnings,
                                         std::string* hint, FileIdentity* identity) {
  auto read = read_file(path);
  if (!read) {
    if (hint != nullptr) *hint = file_hint(path, read.error());
    return std::unexpected(std::move(read.error()));
  }
  if (identity != nullptr) *identity = identity_of(*read);
  return parse_read(*read, path, warnings, hint);
}

std::expected<FileIdentity, Error> file_identity(const std::string& path) {
  auto read = read_file(path);
  if (!read) return std::unexpected(std::move(read.error()));
  return identity_of(*read);
}

struct SettlingLoad::Previous {
  FileRead read;
};

SettlingLoad::SettlingLoad(std::string path, SettleTiming timing)
    : path_(std::move(path)), timing_(std::move(timing)) {}
SettlingLoad::SettlingLoad(SettlingLoad&&) noexcept = default;
SettlingLoad& SettlingLoad::operator=(SettlingLoad&&) noexcept = default;
SettlingLoad::~SettlingLoad() = default;

std::optional<std::expected<Config, Error>> SettlingLoad::read(
    std::vector<ConfigWarning>* warnings, std::string* hint) {
  if (!previous_) start_ = std::chrono::steady_clock::now();
  auto current = read_file(path_);
  if (!current) {
    if (hint != nullptr) *hint = file_hint(path_, current.error());
    return std::unexpected(std::move(current.error()));
  }
  if (!previous_) {
    previous_ = std::make_unique<Previous>(Previous{std::move(*current)});
    return std::nullopt;
  }
  const FileRead& previous = previous_->read;
  // Equal bytes alone do not make a settled file: a writer that rewrites it
  // in place can be caught at the same point of two writes. Nothing may
  // have touched the file between the two reads, nor during either.
  const bool settled = current->bytes.view() == previous.bytes.view() &&
                       current->unchanged_while_read && previous.unchanged_while_read &&
                       current->stamp && current->stamp == previous.stamp;
  if (settled) {
    identity_ = identity_of(*current);
    return parse_read(*current, path_, warnings, hint);
  }
  if (std::chrono::steady_clock::now() - start_ >= timing_.limit) {
    return std::unexpected(Error::config_parse(
        path_,
        Error::text({fmt::format("the file kept changing while it was read: no two reads {} "
                                 "ms apart gave the same bytes within {} ms",
                                 timing_.pause.count(), timing_.limit.count()),
                     fmt::format("Unsettled {{ pause_ms: {}, limit_ms: {} }}",
                                 timing_.pause.count(), timing_.limit.count())})));
  }
  previous_->read = std::move(*current);
  return std::nullopt;
}

std::expected<Config, Error> load_settled_config(const std::string& path,
                                                 std::vector<ConfigWarning>* warnings,
                                                 SettleTiming timing) {
  SettlingLoad load(path, timing);
  for (;;) {
    if (auto done = load.read(warnings)) return std::move(*done);
    if (!timing.wait) {
      std::this_thread::sleep_for(timing.pause);
    } else if (!timing.wait(timing.pause)) {
      return std::unexpected(Error::config_parse(
          path, Error::text(SourceText{"the wait for the file to settle was cut short",
                                       "Interrupted"})));
    }
  }
}

std::expected<Config, Error> parse_config(std::string_view text, const std::string& path,
                                          std::vector<ConfigWarning>* warnings,
                                          std::string* hint) {
  std::string tree_hint;
  auto tree = config_internal::read_single_document(
      text, {.nodes = kMaxExpandedNodes, .bytes = kMaxExpandedBytes}, &tree_hint);
  if (!tree) {
    if (hint != nullptr && !tree_hint.empty()) {
      *hint = std::move(tree_hint);
    } else if (hint != nullptr) {
      *hint = only_comments(text)
                  ? "the file holds no settings: write at least ports: {}"
                  : "the file is not valid YAML at that place: check its quotes, brackets and "
                    "indentation, and that it holds one document (no second ---)";
    }
    return std::unexpected(Error::config_parse(path, std::move(tree.error())));
  }
  auto config = config_internal::read_config(*tree, warnings, hint);
  if (!config) return std::unexpected(Error::config_parse(path, std::move(config.error())));
  const ValidationReport report = validate(*config);
  if (!report.empty()) {
    if (hint != nullptr) *hint = report_hint(report, *config);
    std::string rendered = render_report(report);
    std::string debug = fmt::format("ValidationErrors({})", debug_quote(rendered));
    return std::unexpected(
        Error::config_validation(path, Error::text({std::move(rendered), std::move(debug)})));
  }
  append(warnings, content_warnings(*config));
  return std::move(*config);
}

}  // namespace brimvale

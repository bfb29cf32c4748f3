#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "config/reader.h"
#include "config/yaml_tree.h"
#include "main/error.h"

namespace brimvale {

namespace {

void wipe_string(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

/// The file's bytes, which hold PSKs: wiped when the holder goes.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_string(buffer_); }

  std::string_view view() const { return std::string_view(buffer_).substr(0, size_); }

  /// Reads fd to its end. Grows by copying into a new buffer and wiping the
  /// old one, so no stale copy of the text is left behind in freed memory.
  std::expected<void, OsError> read_all(int fd, std::size_t size_hint) {
    buffer_.resize(std::max<std::size_t>(size_hint + 1, 4096));
    for (;;) {
      if (size_ == buffer_.size()) {
        std::string bigger(buffer_.size() * 2, '\0');
        std::memcpy(bigger.data(), buffer_.data(), size_);
        wipe_string(buffer_);
        buffer_.swap(bigger);
      }
      const ssize_t n = ::read(fd, buffer_.data() + size_, buffer_.size() - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(OsError::last());
      }
      if (n == 0) return {};
      size_ += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string buffer_;
  std::size_t size_ = 0;
};

void wipe_psk(PskPortConfig& psk) {
  if (auto* single = std::get_if<std::string>(&psk.value)) {
    wipe_string(*single);
  } else {
    for (std::string& text : std::get<std::vector<std::string>>(psk.value)) wipe_string(text);
  }
}

/// The port's entry, or nullptr; one lookup, no allocation.
const PortConfig* entry_of(const std::map<std::uint16_t, PortConfig>& ports,
                           std::uint16_t port) {
  const auto found = ports.find(port);
  return found == ports.end() ? nullptr : &found->second;
}

template <typename T>
T resolve(const PortConfig* entry, const std::optional<PortConfig>& global,
          std::optional<T> PortConfig::*key, T fallback) {
  if (entry != nullptr && (entry->*key).has_value()) return *(entry->*key);
  if (global && ((*global).*key).has_value()) return *((*global).*key);
  return fallback;
}

}  // namespace

std::expected<Config, Error> Config::load(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::config_io(path, OsError::last()));

  struct stat st {};
  const std::size_t size_hint =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size)
                                                         : 0;
  SecretText text;
  // A file that opened but cannot be read (a directory, say) is a parse
  // failure: the reader could not get at the document.
  if (auto read = text.read_all(fd.get(), size_hint); !read) {
    return std::unexpected(Error::config_parse(
        path, SourceText{read.error().display(), fmt::format("Io({})", read.error().debug())}));
  }
  return parse(text.view(), path);
}

std::expected<Config, Error> Config::parse(std::string_view text, const std::string& path) {
  auto tree = config_internal::read_single_document(text);
  if (!tree) {
    return std::unexpected(
        Error::config_parse(path, SourceText{tree.error().text(), tree.error().debug()}));
  }
  auto config = config_internal::read_config(*tree);
  if (!config) {
    return std::unexpected(
        Error::config_parse(path, SourceText{config.error().text(), config.error().debug()}));
  }
  const ValidationReport report = config->validate();
  if (!report.empty()) {
    wipe_psks(*config);
    std::string rendered = render_report(report);
    std::string debug = fmt::format("ValidationErrors({})", debug_quote(rendered));
    return std::unexpected(
        Error::config_validation(path, SourceText{std::move(rendered), std::move(debug)}));
  }
  return std::move(*config);
}

std::vector<std::uint16_t> Config::port_numbers() const {
  std::vector<std::uint16_t> numbers;
  numbers.reserve(ports.size());
  for (const auto& entry : ports) numbers.push_back(entry.first);
  return numbers;
}

std::optional<std::vector<std::string>> Config::port_psks(std::uint16_t port) const {
  const PortConfig* entry = entry_of(ports, port);
  const PskPortConfig* psk = nullptr;
  if (entry != nullptr && entry->psk) {
    psk = &*entry->psk;
  } else if (global && global->psk) {
    psk = &*global->psk;
  }
  if (psk == nullptr) return std::nullopt;
  if (const auto* single = std::get_if<std::string>(&psk->value)) {
    // Copied once, straight into the list: an initializer list would leave
    // an unwiped intermediate copy of the PSK on the heap.
    std::vector<std::string> list;
    list.emplace_back(*single);
    return list;
  }
  return std::get<std::vector<std::string>>(psk->value);
}

std::uint64_t Config::port_period(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::period, kDefaultPeriod);
}

std::uint64_t Config::port_tolerance(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::tolerance, kDefaultTolerance);
}

bool Config::port_reject(std::uint16_t port) const {
  return resolve(entry_of(ports, port), global, &PortConfig::reject, false);
}

void wipe_psks(PortConfig& port) {
  if (port.psk) wipe_psk(*port.psk);
  port.psk.reset();
}

void wipe_psks(Config& config) {
  for (auto& entry : config.ports) wipe_psks(entry.second);
  if (config.global) wipe_psks(*config.global);
}

}  // namespace brimvale

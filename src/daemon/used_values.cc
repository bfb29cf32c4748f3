#include "daemon/used_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/logging.h"
#include "base/unique_fd.h"

namespace brimvale {
namespace {

// The step that failed on path, with errno. Call right after the failing
// call.
Error os_failure(const std::string& path, std::string_view step) {
  Error os = Error::last_os();
  return Error::state_file(fmt::format("{} '{}'", step, lossy_utf8(path)), std::move(os));
}

Error refused(std::string msg) { return Error::state_file(std::move(msg)); }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A decimal number of at most max, digits only: no sign, no blanks.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number > max) return std::nullopt;
  return static_cast<T>(number);
}

// "{port} {value} {expires_at}", or why not (the reason alone: the caller
// names the file and the line).
std::expected<UsedValue, Error> parse_line(std::string_view line) {
  std::string_view fields[3];
  std::size_t count = 0;
  for (std::size_t blank = 0; blank != std::string_view::npos; line.remove_prefix(blank + 1)) {
    blank = line.find(' ');
    if (count == 3) {
      count = 4;
      break;
    }
    fields[count++] = line.substr(0, blank);
    if (blank == std::string_view::npos) break;
  }
  if (count != 3) {
    return std::unexpected(refused("expected \"{port} {value} {expires_at}\" with one blank between"));
  }
  UsedValue used;
  auto port = parse_decimal<std::uint16_t>(fields[0], 65535);
  if (!port || *port == 0) return std::unexpected(refused("port is not a number from 1 to 65535"));
  auto value = parse_decimal<std::uint32_t>(fields[1], std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(refused("value is not a number from 0 to 4294967295"));
  auto expires = parse_decimal<std::uint64_t>(fields[2], std::numeric_limits<std::uint64_t>::max());
  if (!expires) return std::unexpected(refused("expiry is not a number of seconds"));
  return UsedValue{*port, *value, *expires};
}

// Creates the state file's directory, private to the daemon's user. Only
// the last component: a missing parent is more likely a typing error than a
// place to make.
std::expected<void, Error> create_directory(const std::string& directory) {
  if (mkdir(directory.c_str(), 0700) != 0) {
    // Made meanwhile by someone else: the temporary file tells whether it
    // can be used.
    if (errno == EEXIST) return {};
    return std::unexpected(os_failure(directory, "Unable to create the directory"));
  }
  // mkdir asks for 0700 but a umask could take more away.
  if (chmod(directory.c_str(), 0700) != 0) {
    return std::unexpected(os_failure(directory, "Unable to set the mode of"));
  }
  return {};
}

// A new file of mode 0600 at temp, whose XXXXXX it fills in.
UniqueFd create_temporary(std::string& temp) { return UniqueFd(mkostemp(temp.data(), O_CLOEXEC)); }

}  // namespace

std::expected<void, Error> write_used_values(const std::string& path,
                                             std::span<const UsedValue> values) {
  std::string text = std::string(kUsedValuesHeader) + '\n';
  for (const UsedValue& used : values) {
    text += fmt::format("{} {} {}\n", used.port, used.value, used.expires_at);
  }

  const std::string directory = directory_of(path);
  std::string temp = path + ".XXXXXX";
  UniqueFd fd = create_temporary(temp);
  if (!fd && errno == ENOENT) {
    // A first run, or a run by hand without the service's runtime
    // directory.
    if (auto created = create_directory(directory); !created) {
      return std::unexpected(std::move(created.error()));
    }
    temp = path + ".XXXXXX";
    fd = create_temporary(temp);
  }
  if (!fd) return std::unexpected(os_failure(path, "Unable to create a temporary file beside"));
  std::optional<Error> error;
  // mkostemp asks for 0600 but a umask could take more away.
  if (fchmod(fd.get(), 0600) != 0) {
    error = os_failure(temp, "Unable to set the mode of");
  } else if (!write_all(fd.get(), text)) {
    error = os_failure(temp, "Unable to write");
  } else if (fsync(fd.get()) != 0) {
    error = os_failure(temp, "Unable to sync");
  } else if (close(fd.release()) != 0) {
    error = os_failure(temp, "Unable to close");
  } else if (rename(temp.c_str(), path.c_str()) != 0) {
    error = os_failure(path, "Unable to replace");
  }
  if (error) {
    unlink(temp.c_str());
    return std::unexpected(std::move(*error));
  }
  // The rename is durable only once the directory is.
  UniqueFd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || fsync(dir.get()) != 0) {
    return std::unexpected(os_failure(directory, "Unable to sync the directory"));
  }
  return {};
}

std::expected<std::optional<std::vector<UsedValue>>, Error> read_used_values(
    const std::string& path, std::uint64_t now) {
  // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO from
  // waiting for a writer, and fstat below refuses it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    Error failure = os_failure(path, "Unable to open");
    if (failure.is_not_found()) return std::nullopt;
    if (failure.os_code() == ELOOP) {
      return std::unexpected(refused(
          fmt::format("Refusing '{}': it is a symbolic link, not a regular file", lossy_utf8(path))));
    }
    return std::unexpected(std::move(failure));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(path, "Unable to examine"));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refused(fmt::format("Refusing '{}': not a regular file", lossy_utf8(path))));
  }
  // Whoever can write the file can make the daemon forget a used value's
  // refusal, or fill the sets: only root's own file, and only root's to
  // write. (The daemon's own user, for a daemon run by hand in tests.)
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return std::unexpected(refused(fmt::format("Refusing '{}': owned by uid {}, not by root",
                                               lossy_utf8(path), st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refused(fmt::format(
        "Refusing '{}': writable by its group or by others (mode {:04o})", lossy_utf8(path),
        st.st_mode & 07777)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kUsedValuesMaxBytes) {
    return std::unexpected(refused(fmt::format("Refusing '{}': {} bytes, more than the {} allowed",
                                               lossy_utf8(path), st.st_size, kUsedValuesMaxBytes)));
  }

  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure(path, "Unable to read"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (text.size() > kUsedValuesMaxBytes) {
      return std::unexpected(refused(fmt::format("Refusing '{}': more than {} bytes",
                                                 lossy_utf8(path), kUsedValuesMaxBytes)));
    }
  }

  std::vector<UsedValue> values;
  std::string_view rest = text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return std::unexpected(refused(fmt::format(
          "{} line {}: the last line has no line feed (cut short?)", lossy_utf8(path), number)));
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (number == 1) {
      if (line != kUsedValuesHeader) {
        return std::unexpected(refused(fmt::format("{} line 1: expected \"{}\", found {}",
                                                   lossy_utf8(path), kUsedValuesHeader,
                                                   debug_quote(line))));
      }
      continue;
    }
    auto used = parse_line(line);
    if (!used) {
      return std::unexpected(refused(fmt::format("{} line {}: {}, found {}", lossy_utf8(path),
                                                 number, used.error().display(),
                                                 debug_quote(line))));
    }
    if (used->expires_at > now) values.push_back(*used);
  }
  if (text.empty()) {
    return std::unexpected(refused(fmt::format("{} line 1: expected \"{}\", the file is empty",
                                               lossy_utf8(path), kUsedValuesHeader)));
  }
  return values;
}

}  // namespace brimvale

namespace brimvale {

std::vector<nft::HeldValue> restore_used_values(const std::string& path, const Config& config,
                                                std::uint64_t now) {
  std::vector<nft::HeldValue> held;
  auto read = read_used_values(path, now);
  if (!read) {
    BV_WARN(log::kCoreTarget, "Used values not restored: {}", read.error().display());
    return held;
  }
  if (!*read) return held;
  for (const UsedValue& v : **read) {
    if (!config.ports.contains(v.port)) continue;
    held.push_back(nft::HeldValue{v.port, v.value, v.expires_at - now});
  }
  return held;
}

void save_used_values(const std::string& path, nft::Firewall& firewall,
                      const std::vector<std::uint16_t>& ports, std::uint64_t now,
                      std::span<const nft::HeldValue> copies) {
  auto held = firewall.held_values(ports);
  if (!held) {
    BV_WARN(log::kCoreTarget, "Used values not saved: {}", held.error().display());
    return;
  }
  // The kernel's and the daemon's copies, each value once with its later
  // expiry, in the kernel's order and then the copies it lacked.
  std::vector<UsedValue> values;
  values.reserve(held->size() + copies.size());
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::size_t> at;
  const auto add = [&](const nft::HeldValue& v) {
    const std::uint64_t expires_at = now + v.remaining;
    const auto [it, inserted] = at.try_emplace({v.port, v.value}, values.size());
    if (inserted) {
      values.push_back({v.port, v.value, expires_at});
    } else {
      values[it->second].expires_at = std::max(values[it->second].expires_at, expires_at);
    }
  };
  for (const nft::HeldValue& v : *held) add(v);
  for (const nft::HeldValue& v : copies) add(v);
  if (auto written = write_used_values(path, values); !written) {
    BV_WARN(log::kCoreTarget, "Used values not saved: {}", written.error().display());
  }
}

std::vector<nft::HeldValue> held_copies(const DaemonState& state, std::uint64_t now) {
  std::vector<nft::HeldValue> held;
  for (const auto& [port, port_state] : state.ports) {
    for (const auto& [value, expires_at] : port_state.used) {
      if (expires_at > now) held.push_back({port, value, expires_at - now});
    }
  }
  return held;
}

void remember_used(DaemonState& state, std::uint16_t port, std::uint32_t value,
                   std::uint64_t expires_at) {
  const auto port_state = state.ports.find(port);
  if (port_state == state.ports.end()) return;
  std::uint64_t& kept = port_state->second.used[value];
  kept = std::max(kept, expires_at);
}

void forget_expired(DaemonState& state, std::uint64_t now) {
  for (auto& [port, port_state] : state.ports) {
    std::erase_if(port_state.used, [&](const auto& entry) { return entry.second <= now; });
  }
}

}  // namespace brimvale

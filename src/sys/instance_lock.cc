#include "sys/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace brimvale {

std::string InstanceLockError::message() const {
  if (kind == Kind::HeldByAnother) return "another instance is running in this network namespace";
  return fmt::format("unable to take the instance lock: {}", os.display());
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading NUL of sun_path makes the name abstract.
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Os, OsError{EINVAL}});
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  // A stream socket that never listens: a connect to the name is refused,
  // so the lock carries no traffic.
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) {
    return std::unexpected(InstanceLockError{InstanceLockError::Kind::Os, OsError::last()});
  }
  if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const OsError os = OsError::last();
    return std::unexpected(InstanceLockError{os.code == EADDRINUSE
                                                 ? InstanceLockError::Kind::HeldByAnother
                                                 : InstanceLockError::Kind::Os,
                                             os});
  }
  return InstanceLock(std::move(socket_fd));
}

}  // namespace brimvale

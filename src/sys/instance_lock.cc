#include "sys/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace brimvale {

std::expected<InstanceLock, Error> InstanceLock::acquire(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading NUL of sun_path makes the name abstract.
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
    return std::unexpected(Error::instance_lock(EINVAL));
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  // A stream socket that never listens: a connect to the name is refused,
  // so the lock carries no traffic.
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::unexpected(Error::instance_lock(errno));
  if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return std::unexpected(errno == EADDRINUSE ? Error::already_running()
                                               : Error::instance_lock(errno));
  }
  return InstanceLock(std::move(socket_fd));
}

}  // namespace brimvale

// The daemon's control socket: a unix stream socket in its runtime
// directory, one per network namespace, named by the namespace's inode.
//
// The socket is also what keeps a second daemon out of the namespace: a
// daemon that finds the socket answering refuses to start, and one that
// finds it refusing connections (its daemon died) removes it and takes its
// place. The runtime directory belongs to root and nobody else can write
// there, so no other user can take the name first, as anybody could with
// an abstract socket name.
//
// One request per connection: a line of text from the client, a reply from
// the daemon (sys/control_wire.h), then the daemon closes. Who asked is told
// by the kernel (sys/peer_credentials.h), never by the client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "sys/control_wire.h"

namespace brimvale {

inline constexpr const char* kDefaultRuntimeDir = "/run/brimvale-nftables";
/// Names another runtime directory (the tests' own), for the daemon and the
/// client alike.
inline constexpr const char* kRuntimeDirVariable = "BRIMVALE_RUNTIME_DIR";

/// $BRIMVALE_RUNTIME_DIR when set and not empty, else /run/brimvale-nftables.
std::string runtime_dir();

/// "{dir}/control-{inode}.sock", the inode being that of the calling
/// thread's network namespace.
[[nodiscard]] std::expected<std::string, Error> control_socket_path(const std::string& dir);

// ---------------------------------------------------------------------------
// The daemon's end

/// The listening socket. Move-only; removes its file when it goes, unless
/// another socket has taken the path meanwhile.
class ControlListener {
 public:
  /// Creates dir (0755) when missing, refuses one that others can write to
  /// or that belongs to another user, and binds the namespace's control
  /// socket there (mode 0666: each peer is checked when it asks). Fails
  /// with AlreadyRunning when a daemon answers on it; a socket that refuses
  /// connections is left from a daemon that died, and is replaced.
  [[nodiscard]] static std::expected<ControlListener, Error> open(const std::string& dir);

  ControlListener(ControlListener&& other) noexcept = default;
  ControlListener& operator=(ControlListener&& other) noexcept;
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  ~ControlListener();

  int fd() const { return socket_.get(); }
  const std::string& path() const { return path_; }

  /// The next waiting connection (non-blocking, close-on-exec); nullopt
  /// when none waits.
  [[nodiscard]] std::expected<std::optional<UniqueFd>, Error> accept() const;

 private:
  ControlListener(UniqueFd socket, std::string path, dev_t device, ino_t inode)
      : socket_(std::move(socket)), path_(std::move(path)), device_(device), inode_(inode) {}
  void remove_file();

  UniqueFd socket_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

/// Takes what has arrived of a request line into got, without waiting: the
/// line (without its line feed) once it is complete, or once the client
/// closed its end; nullopt while more must come. An error for a line
/// longer than kMaxRequestBytes or a broken connection.
[[nodiscard]] std::expected<std::optional<std::string>, Error> take_request_line(int fd,
                                                                               std::string& got);

/// Reads one line of at most kMaxRequestBytes from a connection, waiting at
/// most timeout_ms in all. The line feed is not part of the result.
[[nodiscard]] std::expected<std::string, Error> read_request_line(int fd, int timeout_ms);

/// Writes all of text, waiting at most timeout_ms in all.
[[nodiscard]] std::expected<void, Error> write_all(int fd, std::string_view text, int timeout_ms);

// ---------------------------------------------------------------------------
// The client's end

/// Connects to the control socket at path, sends request and reads the
/// reply to its end, within timeout_ms. A Socket error whose os_code() is
/// ENOENT or ECONNREFUSED means that no daemon listens there (see
/// no_daemon_listens).
[[nodiscard]] std::expected<ControlReply, Error> ask_daemon(const std::string& path,
                                                          const ControlRequest& request,
                                                          int timeout_ms);

/// Whether an error of ask_daemon means that no daemon listens.
bool no_daemon_listens(const Error& error);

}  // namespace brimvale

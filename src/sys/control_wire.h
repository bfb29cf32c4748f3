// The control socket's wire format: one request line from the client, one
// reply from the daemon, both plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimvale {

/// The longest request line the daemon reads, line feed included.
inline constexpr std::size_t kMaxRequestBytes = 256;

struct ControlRequest {
  enum class Kind { Status, Unban };
  Kind kind = Kind::Status;
  /// Unban: the source as the client wrote it, and the one port (none: all).
  std::string address{};
  std::optional<std::uint16_t> port{};
  /// Status: with the banned sources (the ban sets are read only then).
  bool banned = false;

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

/// "status\n", "status banned\n", "unban {address}\n" or
/// "unban {address} {port}\n".
std::string encode_request(const ControlRequest& request);
/// Reads one request line (with or without its line feed); a Usage error
/// that quotes no more than the first word otherwise.
[[nodiscard]] std::expected<ControlRequest, Error> decode_request(std::string_view line);

struct ControlReply {
  enum class Verdict { Ok, Refused, Failed };
  Verdict verdict = Verdict::Ok;
  /// Ok: the answer (a JSON document, or a line); otherwise one line that
  /// says why.
  std::string body{};

  friend bool operator==(const ControlReply&, const ControlReply&) = default;
};

/// "ok\n{body}", "refused\n{body}" or "error\n{body}".
std::string encode_reply(const ControlReply& reply);
[[nodiscard]] std::expected<ControlReply, Error> decode_reply(std::string_view text);

}  // namespace brimvale

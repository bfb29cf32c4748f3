// Text that holds secrets (a configuration with PSKs, a PSK file): read
// without leaving stale copies in freed memory, and wiped when dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimvale {

/// Overwrites the string's bytes and empties it.
void wipe(std::string& text);

/// A file's bytes, wiped when the holder goes. Move-only.
class SecretText {
 public:
  SecretText() = default;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(buffer_); }

  std::string_view view() const { return std::string_view(buffer_).substr(0, size_); }

  /// Reads fd to its end, or to limit bytes, whichever comes first. Grows by
  /// copying into a new buffer and wiping the old one, so no stale copy of
  /// the text is left behind in freed memory. Fails with the Os error of
  /// read.
  [[nodiscard]] std::expected<void, Error> read_all(
      int fd, std::size_t size_hint, std::size_t limit = static_cast<std::size_t>(-1));

 private:
  std::string buffer_;
  std::size_t size_ = 0;
};

}  // namespace brimvale

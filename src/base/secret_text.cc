/*
 * Implements the secret buffer. wipe cleanses the bytes before clearing them. A move leaves the
 * source empty with a size of zero. read_all fills the buffer with repeated reads and grows it by
 * copying to a new buffer, then wiping the old one.
 */
#include "base/secret_text.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brimvale {

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept
    : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {
  other.buffer_.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(buffer_);
    // A moved std::string hands over its heap buffer; a short one is copied
    // into the small-string buffer, so the source is wiped as well.
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    wipe(other.buffer_);
  }
  return *this;
}

std::expected<void, Error> SecretText::read_all(int fd, std::size_t size_hint,
                                                  std::size_t limit) {
  // The first size is size_hint+1, at least 4096 and at most limit. With a hint of 10000 the
  // buffer is 10001 bytes, so a 10000-byte file reaches end-of-file without a grow.
  buffer_.resize(std::min(std::max<std::size_t>(size_hint + 1, 4096), limit));
  for (;;) {
    if (size_ == buffer_.size()) {
      // Reaching limit counts as success: the text stops at limit bytes and the rest stays unread
      // in fd.
      if (size_ == limit) return {};
      std::string bigger(std::min(buffer_.size() * 2, limit), '\0');
      std::memcpy(bigger.data(), buffer_.data(), size_);
      wipe(buffer_);
      buffer_.swap(bigger);
    }
    const ssize_t n = ::read(fd, buffer_.data() + size_, buffer_.size() - size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }
    if (n == 0) return {};
    size_ += static_cast<std::size_t>(n);
  }
}

}  // namespace brimvale

// The one owner of key material (a PSK): move-only, and wiped
// (OPENSSL_cleanse) when destroyed and when moved from, so that no stray
// copy outlives its owner. clone() is the only way to copy one, and says so
// where it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brimvale {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t> bytes);
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  /// A second owner of the same bytes.
  [[nodiscard]] Secret clone() const { return Secret(bytes()); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  /// Equal bytes (compared without an early exit).
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

}  // namespace brimvale

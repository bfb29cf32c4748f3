// Knock values: the first four bytes, big-endian, of HMAC-SHA3-256 keyed with
// (port, 2 bytes big-endian) + 0x3A + PSK over the decimal text of t / period.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace brimvale {

/// The separator byte at offset 2 of the key material. Part of the wire
/// contract with every client: it never changes.
inline constexpr std::uint8_t kKeySeparator = 0x3A;

/// The prepared HMAC state of one (PSK, port, period). Holds no copy of the
/// PSK or the key material. Immutable after creation.
class KnockKey {
 public:
  /// Prepares the key. Throws std::invalid_argument for a period of 0, and
  /// std::bad_alloc if OpenSSL cannot set up its SHA3-256 states.
  static KnockKey create(std::span<const std::uint8_t> psk, std::uint16_t port,
                         std::uint64_t period);

  /// The knock value for time t (whole seconds since the epoch). Safe to
  /// call from several threads at once; throws only std::bad_alloc. Not on
  /// a moved-from key.
  std::uint32_t value_at(std::uint64_t t) const;

  std::uint64_t period() const { return period_; }

  KnockKey(KnockKey&&) noexcept;
  KnockKey& operator=(KnockKey&&) noexcept;
  KnockKey(const KnockKey&);
  KnockKey& operator=(const KnockKey&);
  ~KnockKey();

 private:
  struct State;
  KnockKey(std::unique_ptr<State> state, std::uint64_t period);
  std::unique_ptr<State> state_;
  std::uint64_t period_;
};

}  // namespace brimvale

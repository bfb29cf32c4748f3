// Knock values: the first four bytes, big-endian, of HMAC-SHA3-256 keyed with
// (port, 2 bytes big-endian) + 0x3A + PSK over the decimal text of t / period.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "base/error.h"

struct evp_md_ctx_st;

namespace brimvale {

/// The separator byte at offset 2 of the key material. Part of the wire
/// contract with every client: it never changes.
inline constexpr std::uint8_t kKeySeparator = 0x3A;

/// The prepared HMAC state of one (PSK, port, period). Holds no copy of the
/// PSK or the key material. Immutable after creation; move-only.
class KnockKey {
 public:
  /// Prepares the key. A period of 0 is a Usage error; OpenSSL failing to
  /// set up its SHA3-256 states (out of memory, or no SHA3-256 at all) a
  /// Crypto error.
  [[nodiscard]] static std::expected<KnockKey, Error> create(std::span<const std::uint8_t> psk,
                                                             std::uint16_t port,
                                                             std::uint64_t period);

  /// The knock value for time t (whole seconds since the epoch). Safe to
  /// call from several threads at once. Fails with a Crypto error only when
  /// OpenSSL cannot allocate its working copy of the state. Not on a
  /// moved-from key.
  [[nodiscard]] std::expected<std::uint32_t, Error> value_at(std::uint64_t t) const;

  std::uint64_t period() const { return period_; }

  KnockKey(KnockKey&&) noexcept;
  KnockKey& operator=(KnockKey&&) noexcept;
  KnockKey(const KnockKey&) = delete;
  KnockKey& operator=(const KnockKey&) = delete;
  ~KnockKey();

 private:
  struct FreeContext {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  using Context = std::unique_ptr<evp_md_ctx_st, FreeContext>;

  KnockKey(Context inner, Context outer, std::uint64_t period);

  Context inner_;  // has absorbed K' ^ ipad
  Context outer_;  // has absorbed K' ^ opad
  std::uint64_t period_;
};

}  // namespace brimvale

/*
 * Computes time-based knock values as a SHA3-256 HMAC (RFC 2104) keyed with the port and a PSK.
 * create builds the HMAC key once: the port in big-endian, a separator byte and the PSK. It hashes
 * that key first if it exceeds one block, pads it, and lets two contexts absorb the inner and
 * outer key blocks. value_at copies those keyed contexts for each time, hashes the decimal counter
 * of the current period and keeps the first four bytes of the tag. The key material and the
 * intermediate digests sit in stack blocks that are zeroed on every way out.
 */
#include "protocol/knock_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "protocol/digest_handles.h"
#include "protocol/openssl_error.h"

namespace brimvale {
namespace {

// The SHA3-256 rate, which RFC 2104 calls the block size B.
constexpr std::size_t kBlockSize = 136;
// The SHA3-256 output size; a hashed long key also fills this many bytes of the block.
constexpr std::size_t kDigestSize = 32;
// RFC 2104's ipad and opad bytes, XORed into every byte of the padded key.
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;
// u64 max is 18446744073709551615.
constexpr std::size_t kMaxCounterDigits = 20;

// Zeroes a stack buffer on every way out of the scope that holds it.
template <std::size_t N>
struct WipedBlock {
  // Zero-initialised, so bytes past the copied key stay zero: that is the zero padding.
  std::array<std::uint8_t, N> bytes{};
  ~WipedBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::expected<MdCtx, Error> new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected(openssl_failure("EVP_MD_CTX_new"));
  return ctx;
}

// The context absorbs the block-sized key material.
std::expected<MdCtx, Error> keyed_ctx(const EVP_MD* sha3, std::span<const std::uint8_t> block) {
  auto ctx = new_ctx();
  if (!ctx) return ctx;
  if (EVP_DigestInit_ex(ctx->get(), sha3, nullptr) != 1) {
    return std::unexpected(openssl_failure("EVP_DigestInit_ex"));
  }
  if (EVP_DigestUpdate(ctx->get(), block.data(), block.size()) != 1) {
    return std::unexpected(openssl_failure("EVP_DigestUpdate"));
  }
  return ctx;
}

// A copy of a keyed context that absorbs message and gives the digest.
std::expected<void, Error> finish_copy(const EVP_MD_CTX* keyed,
                                       std::span<const std::uint8_t> message,
                                       std::span<std::uint8_t, kDigestSize> digest) {
  // Works on a copy so the keyed context stays unchanged and serves every later value.
  auto ctx = new_ctx();
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  if (EVP_MD_CTX_copy_ex(ctx->get(), keyed) != 1) {
    return std::unexpected(openssl_failure("EVP_MD_CTX_copy_ex"));
  }
  unsigned int len = 0;
  if (EVP_DigestUpdate(ctx->get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(ctx->get(), digest.data(), &len) != 1) {
    return std::unexpected(openssl_failure("EVP_DigestFinal_ex"));
  }
  return {};
}

}  // namespace

// Defined here so that the header needs no OpenSSL include for the context type.
void KnockKey::FreeContext::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

std::expected<KnockKey, Error> KnockKey::create(std::span<const std::uint8_t> psk,
                                                std::uint16_t port, std::uint64_t period) {
  // A zero period would divide by zero in value_at.
  if (period == 0) return std::unexpected(Error::usage("knock period must be at least 1 second"));

  Md sha3(EVP_MD_fetch(nullptr, "SHA3-256", nullptr));
  if (!sha3) return std::unexpected(openssl_failure("EVP_MD_fetch(SHA3-256)"));

  // Port 443 gives 0x01, 0xBB, then the separator.
  const std::array<std::uint8_t, 3> prefix = {static_cast<std::uint8_t>(port >> 8),
                                              static_cast<std::uint8_t>(port & 0xff),
                                              kKeySeparator};

  // K' zero-padded to one block. K itself is never assembled in one piece
  // when it is too long: its two parts are hashed in sequence instead, so
  // no heap copy of the PSK exists at any point.
  WipedBlock<kBlockSize> block_key;
  // With the three prefix bytes, a PSK of up to 133 bytes fits the 136-byte block directly. From
  // 134 bytes on, the key is hashed to 32 bytes.
  if (prefix.size() + psk.size() > kBlockSize) {
    auto hash = new_ctx();
    if (!hash) return std::unexpected(std::move(hash.error()));
    unsigned int len = 0;
    if (EVP_DigestInit_ex(hash->get(), sha3.get(), nullptr) != 1 ||
        EVP_DigestUpdate(hash->get(), prefix.data(), prefix.size()) != 1 ||
        EVP_DigestUpdate(hash->get(), psk.data(), psk.size()) != 1 ||
        EVP_DigestFinal_ex(hash->get(), block_key.bytes.data(), &len) != 1) {
      return std::unexpected(openssl_failure("hashing the long key"));
    }
  } else {
    std::copy(prefix.begin(), prefix.end(), block_key.bytes.begin());
    std::copy(psk.begin(), psk.end(), block_key.bytes.begin() + prefix.size());
  }

  WipedBlock<kBlockSize> pad;
  // The same pad buffer is reused for the outer key, so the inner pad is gone before the outer
  // context is keyed.
  for (std::size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = block_key.bytes[i] ^ kInnerPad;
  auto inner = keyed_ctx(sha3.get(), pad.bytes);
  if (!inner) return std::unexpected(std::move(inner.error()));
  for (std::size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = block_key.bytes[i] ^ kOuterPad;
  auto outer = keyed_ctx(sha3.get(), pad.bytes);
  if (!outer) return std::unexpected(std::move(outer.error()));

  // release hands each context over to a Context, which frees it through FreeContext.
  return KnockKey(Context(inner->release()), Context(outer->release()), period);
}

std::expected<std::uint32_t, Error> KnockKey::value_at(std::uint64_t t) const {
  // The period number, e.g. t = 1000 and period 30 give counter 33, hashed as the two ASCII
  // characters "33", with no leading zeros and no terminator.
  std::uint64_t counter = t / period_;
  char digits[kMaxCounterDigits];
  char* first = digits + kMaxCounterDigits;
  // The loop runs at least once, so counter 0 gives "0" and not an empty message.
  do {
    *--first = static_cast<char>('0' + counter % 10);
    counter /= 10;
  } while (counter != 0);
  const auto digits_len = static_cast<std::size_t>(digits + kMaxCounterDigits - first);

  WipedBlock<kDigestSize> inner_digest;
  WipedBlock<kDigestSize> tag;
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(first), digits_len);
  if (auto done = finish_copy(inner_.get(), message, inner_digest.bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The outer hash takes the 32-byte inner digest as its message, giving H(outer key block ‖
  // H(inner key block ‖ digits)).
  if (auto done = finish_copy(outer_.get(), inner_digest.bytes, tag.bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }

  // The first four tag bytes read as a big-endian number: bytes 12 34 56 78 give 0x12345678.
  return static_cast<std::uint32_t>(tag.bytes[0]) << 24 |
         static_cast<std::uint32_t>(tag.bytes[1]) << 16 |
         static_cast<std::uint32_t>(tag.bytes[2]) << 8 | static_cast<std::uint32_t>(tag.bytes[3]);
}

KnockKey::KnockKey(Context inner, Context outer, std::uint64_t period)
    : inner_(std::move(inner)), outer_(std::move(outer)), period_(period) {}

// Moves only transfer the two context pointers and the period.
KnockKey::KnockKey(KnockKey&&) noexcept = default;
KnockKey& KnockKey::operator=(KnockKey&&) noexcept = default;

// The contexts wipe their Keccak state when freed.
KnockKey::~KnockKey() = default;

}  // namespace brimvale

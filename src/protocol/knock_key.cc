#include "protocol/knock_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

namespace brimvale {
namespace {

// The SHA3-256 rate, which RFC 2104 calls the block size B.
constexpr std::size_t kBlockSize = 136;
constexpr std::size_t kDigestSize = 32;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;
// u64 max is 18446744073709551615.
constexpr std::size_t kMaxCounterDigits = 20;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Zeroes a stack buffer on every way out of the scope that holds it.
template <std::size_t N>
struct WipedBlock {
  std::array<std::uint8_t, N> bytes{};
  ~WipedBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL only fails these calls when it cannot allocate (or the default
// provider is missing, which leaves no SHA3 at all); both are out of memory
// as far as a caller can tell.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

MdCtx copy_ctx(const EVP_MD_CTX* from) {
  MdCtx ctx = new_ctx();
  check(EVP_MD_CTX_copy_ex(ctx.get(), from));
  return ctx;
}

}  // namespace

struct KnockKey::State {
  MdCtx inner;  // has absorbed K' ^ ipad
  MdCtx outer;  // has absorbed K' ^ opad
};

KnockKey KnockKey::create(std::span<const std::uint8_t> psk, std::uint16_t port,
                          std::uint64_t period) {
  if (period == 0) throw std::invalid_argument("knock period must be at least 1 second");

  std::unique_ptr<EVP_MD, MdDeleter> sha3(EVP_MD_fetch(nullptr, "SHA3-256", nullptr));
  if (!sha3) throw std::bad_alloc();

  const std::array<std::uint8_t, 3> prefix = {static_cast<std::uint8_t>(port >> 8),
                                              static_cast<std::uint8_t>(port & 0xff),
                                              kKeySeparator};

  // K' zero-padded to one block. K itself is never assembled in one piece
  // when it is too long: its two parts are hashed in sequence instead, so
  // no heap copy of the PSK exists at any point.
  WipedBlock<kBlockSize> block_key;
  if (prefix.size() + psk.size() > kBlockSize) {
    MdCtx hash = new_ctx();
    unsigned int len = 0;
    check(EVP_DigestInit_ex(hash.get(), sha3.get(), nullptr));
    check(EVP_DigestUpdate(hash.get(), prefix.data(), prefix.size()));
    check(EVP_DigestUpdate(hash.get(), psk.data(), psk.size()));
    check(EVP_DigestFinal_ex(hash.get(), block_key.bytes.data(), &len));
  } else {
    std::copy(prefix.begin(), prefix.end(), block_key.bytes.begin());
    std::copy(psk.begin(), psk.end(), block_key.bytes.begin() + prefix.size());
  }

  WipedBlock<kBlockSize> pad;
  auto state = std::make_unique<State>();
  state->inner = new_ctx();
  state->outer = new_ctx();

  for (std::size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = block_key.bytes[i] ^ kInnerPad;
  check(EVP_DigestInit_ex(state->inner.get(), sha3.get(), nullptr));
  check(EVP_DigestUpdate(state->inner.get(), pad.bytes.data(), pad.bytes.size()));

  for (std::size_t i = 0; i < kBlockSize; ++i) pad.bytes[i] = block_key.bytes[i] ^ kOuterPad;
  check(EVP_DigestInit_ex(state->outer.get(), sha3.get(), nullptr));
  check(EVP_DigestUpdate(state->outer.get(), pad.bytes.data(), pad.bytes.size()));

  return KnockKey(std::move(state), period);
}

std::uint32_t KnockKey::value_at(std::uint64_t t) const {
  std::uint64_t counter = t / period_;
  char digits[kMaxCounterDigits];
  char* first = digits + kMaxCounterDigits;
  do {
    *--first = static_cast<char>('0' + counter % 10);
    counter /= 10;
  } while (counter != 0);
  const auto digits_len = static_cast<std::size_t>(digits + kMaxCounterDigits - first);

  WipedBlock<kDigestSize> inner_digest;
  WipedBlock<kDigestSize> tag;
  unsigned int len = 0;

  MdCtx inner = copy_ctx(state_->inner.get());
  check(EVP_DigestUpdate(inner.get(), first, digits_len));
  check(EVP_DigestFinal_ex(inner.get(), inner_digest.bytes.data(), &len));

  MdCtx outer = copy_ctx(state_->outer.get());
  check(EVP_DigestUpdate(outer.get(), inner_digest.bytes.data(), inner_digest.bytes.size()));
  check(EVP_DigestFinal_ex(outer.get(), tag.bytes.data(), &len));

  return static_cast<std::uint32_t>(tag.bytes[0]) << 24 |
         static_cast<std::uint32_t>(tag.bytes[1]) << 16 |
         static_cast<std::uint32_t>(tag.bytes[2]) << 8 | static_cast<std::uint32_t>(tag.bytes[3]);
}

KnockKey::KnockKey(std::unique_ptr<State> state, std::uint64_t period)
    : state_(std::move(state)), period_(period) {}

KnockKey::KnockKey(KnockKey&&) noexcept = default;
KnockKey& KnockKey::operator=(KnockKey&&) noexcept = default;

KnockKey::KnockKey(const KnockKey& other)
    : state_(std::make_unique<State>(State{copy_ctx(other.state_->inner.get()),
                                           copy_ctx(other.state_->outer.get())})),
      period_(other.period_) {}

KnockKey& KnockKey::operator=(const KnockKey& other) {
  if (this != &other) *this = KnockKey(other);
  return *this;
}

// The contexts wipe their Keccak state when freed.
KnockKey::~KnockKey() = default;

}  // namespace brimvale

/*
 * Computes key fingerprints and formats key names beside them. key_fingerprints maps each PSK to
 * its fingerprint, or to an empty string on failure, and with_fingerprints joins names with
 * whatever fingerprints exist.
 */
#include "protocol/fingerprint.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "protocol/digest_handles.h"
#include "protocol/openssl_error.h"

namespace brimvale {
namespace {

constexpr std::string_view kWhat = "computing the key's fingerprint (SHA3-256)";

}  // namespace

std::expected<std::string, Error> key_fingerprint(std::span<const std::uint8_t> psk) {
  Md sha3(EVP_MD_fetch(nullptr, "SHA3-256", nullptr));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!sha3 || !ctx) return std::unexpected(openssl_failure(kWhat));
  // The PSK is hashed where it lies: no copy of it is made.
  const std::uint8_t zero = 0;
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  const bool done = EVP_DigestInit_ex(ctx.get(), sha3.get(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), kFingerprintLabel.data(),
                                     kFingerprintLabel.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), &zero, 1) == 1 &&
                    EVP_DigestUpdate(ctx.get(), psk.data(), psk.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1;
  if (!done) return std::unexpected(openssl_failure(kWhat));
  std::string text;
  // Five digest bytes at two lowercase hex digits each make the ten digits; a byte 0x4a gives
  // "4a".
  for (std::size_t i = 0; i < kFingerprintDigits / 2; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

std::vector<std::string> key_fingerprints(const std::vector<Secret>& psks) {
  std::vector<std::string> out;
  out.reserve(psks.size());
  // A failure turns into an empty string here, so with_fingerprints shows that key's name alone
  // and the list keeps one entry per PSK.
  for (const Secret& psk : psks) out.push_back(key_fingerprint(psk.bytes()).value_or(""));
  return out;
}

std::string with_fingerprints(const std::vector<std::string>& key_names,
                              const std::vector<std::string>& fingerprints) {
  std::string text;
  for (std::size_t i = 0; i < key_names.size(); ++i) {
    if (i != 0) text += ", ";
    text += key_names[i];
    // Extra fingerprints beyond the names are ignored; a missing or empty one leaves the name
    // bare.
    if (i < fingerprints.size() && !fingerprints[i].empty()) {
      text += fmt::format(" ({})", fingerprints[i]);
    }
  }
  return text;
}

}  // namespace brimvale

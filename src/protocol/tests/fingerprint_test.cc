#include "protocol/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/knock_key.h"

namespace brimvale {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string fingerprint_of(std::string_view psk) {
  auto fingerprint = key_fingerprint(bytes_of(psk));
  EXPECT_TRUE(fingerprint.has_value()) << fingerprint.error().display();
  return fingerprint.value_or("");
}

// The vectors the design document and the manual give: a quote or a blank
// more is another key, and shows as one.
TEST(FingerprintTest, KnownVectors) {
  struct Case {
    std::string_view psk;
    std::string_view fingerprint;
  };
  const Case cases[] = {
      {"a long enough secret", "4af325c819"},
      {"\"a long enough secret\"", "61cf36056e"},
      {"a long enough secret ", "06c3868729"},
      {"", "c1acc9d354"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.psk));
    EXPECT_EQ(fingerprint_of(c.psk), c.fingerprint);
  }
}

// As a client would compute it from scratch, with the label spelled out
// here, so that a change to the label fails the test.
TEST(FingerprintTest, IsTheStartOfTheLabelledHash) {
  const std::string psk = "0123456789abcdef0123456789abcdef";
  std::string input = "brimvale-nftables key fingerprint";
  input += '\0';
  input += psk;
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha3_256(), nullptr),
            1);
  std::string hex;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (int i = 0; i < 5; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  EXPECT_EQ(fingerprint_of(psk), hex);
  EXPECT_EQ(hex.size(), kFingerprintDigits);
}

// The fingerprint is not one of the key's knock values, whatever the port.
TEST(FingerprintTest, IsNoKnockValue) {
  const std::string psk = "a long enough secret";
  const std::string fingerprint = fingerprint_of(psk);
  const auto first = static_cast<std::uint32_t>(std::stoul(fingerprint.substr(0, 8), nullptr, 16));
  for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{22}, std::uint16_t{65535}}) {
    auto key = KnockKey::create(bytes_of(psk), port, 30);
    ASSERT_TRUE(key.has_value());
    for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1765800000}}) {
      EXPECT_NE(key->value_at(t).value(), first);
    }
  }
}

TEST(FingerprintTest, ShownBesideTheKeysNames) {
  std::vector<Secret> psks;
  psks.emplace_back(std::string_view("a long enough secret"));
  psks.emplace_back(std::string_view("\"a long enough secret\""));
  const std::vector<std::string> fingerprints = key_fingerprints(psks);
  EXPECT_EQ(fingerprints, (std::vector<std::string>{"4af325c819", "61cf36056e"}));
  EXPECT_EQ(with_fingerprints({"alice", "#2"}, fingerprints),
            "alice (4af325c819), #2 (61cf36056e)");
  // One that could not be computed, or an older daemon's report without any.
  EXPECT_EQ(with_fingerprints({"alice", "#2"}, {"4af325c819", ""}), "alice (4af325c819), #2");
  EXPECT_EQ(with_fingerprints({"#1"}, {}), "#1");
  EXPECT_EQ(with_fingerprints({}, {}), "");
}

}  // namespace
}  // namespace brimvale

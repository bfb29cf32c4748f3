#include "protocol/host_psk.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/knock_key.h"

namespace brimvale {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string derived(std::string_view user_key, std::string_view host) {
  auto psk = derive_host_psk(bytes_of(user_key), host);
  EXPECT_TRUE(psk.has_value()) << psk.error().display();
  return psk ? std::string(psk->view()) : std::string();
}

struct Vector {
  std::string_view user_key;
  std::string_view host;
  std::string_view host_psk;
  std::uint32_t first_knock;  // port 22, period 30, t = 1700000000
};

// The vectors the design document and the manual give, computed apart from
// this code (Python's hashlib and hmac, cross-checked with `openssl kdf`).
constexpr Vector kVectors[] = {
    {"correct horse battery staple", "host1.example.org",
     "c42f67d327957402ea4b2e592b3bb2d4a4d59b5084c17c1157e7848f8428c15f", 2128922623},
    {"correct horse battery staple", "host2.example.org",
     "94f830e493e6ae6dd60964cffdabf9c6629a51e188e0fdf12db24c8b0df3a449", 4121400625},
    // The name is taken byte for byte: another spelling is another host.
    {"correct horse battery staple", "HOST1.example.org",
     "465869a9ff161a84786dc00930c207c6f54e07a7708ec8f3b17f2dd69cda5ccf", 1371966439},
    {"5f0c3b1e9a7d2c4b6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f9011223344e91", "web-17",
     "e11d0ea5374cca5003d21bb34b7490fdc060ce108c082a501ca8a5685a9b8550", 3308228923},
    {"correct horse battery staple", "b\xc3\xbc" "cher.example",
     "699d66cdba507925527e4bcc0dee5be07ecb925c6c187dfc10a6b97f393bb383", 1535881514},
};

TEST(HostPskTest, KnownVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.host));
    EXPECT_EQ(derived(v.user_key, v.host), v.host_psk);
  }
}

// The host's PSK is its 64 digits as text, as a configured key is: the
// first knock value is keyed with those digits, not with the 32 bytes.
TEST(HostPskTest, FirstKnockValueIsKeyedWithTheDigits) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.host));
    auto key = KnockKey::create(bytes_of(v.host_psk), 22, 30);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->value_at(1700000000).value(), v.first_knock);
  }
}

// RFC 5869 spelled out on HMAC-SHA3-256, sharing no code with OpenSSL's
// HKDF, with the label written here so that a change to it fails the test.
std::string reference_host_psk(std::string_view user_key, std::string_view host) {
  std::string info = "brimvale-nftables host key v1";
  info += '\0';
  info += host;
  const auto hmac = [](std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EXPECT_NE(HMAC(EVP_sha3_256(), key.data(), static_cast<int>(key.size()), data.data(),
                   data.size(), out.data(), &len),
              nullptr);
    return out;
  };
  const std::array<std::uint8_t, 32> prk = hmac({}, bytes_of(user_key));
  std::string block = info;
  block += '\x01';
  const std::array<std::uint8_t, 32> okm = hmac(prk, bytes_of(block));
  std::string hex;
  constexpr std::string_view kHex = "0123456789abcdef";
  for (std::uint8_t byte : okm) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

TEST(HostPskTest, AgreesWithRfc5869AcrossKeysAndNames) {
  // 136 bytes fill the SHA3-256 block; 137 make the key longer than one.
  const std::vector<std::string> user_keys = {"x", std::string(136, 'k'), std::string(137, 'k'),
                                              "trailing space ", "line\rbreak"};
  const std::vector<std::string> hosts = {"a", "host1.example.org", "host1.example.org.",
                                          "192.0.2.7", "2001:db8::1",
                                          std::string(kLongestHostName, 'h')};
  for (const std::string& user_key : user_keys) {
    for (const std::string& host : hosts) {
      SCOPED_TRACE(user_key.size());
      SCOPED_TRACE(host);
      const std::string psk = derived(user_key, host);
      EXPECT_EQ(psk, reference_host_psk(user_key, host));
      EXPECT_EQ(psk.size(), kHostPskDigits);
      EXPECT_EQ(psk.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST(HostPskTest, RefusesWhatNamesNoHost) {
  struct Case {
    std::string user_key;
    std::string host;
    std::string message;
  };
  const Case cases[] = {
      {"a user key", "", "the host name is empty: a host's PSK is derived for its name"},
      {"a user key", std::string(kLongestHostName + 1, 'h'),
       "the host name is 254 bytes long; a host name is at most 253 bytes"},
      {"", "host1.example.org", "the user key is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto psk = derive_host_psk(bytes_of(c.user_key), c.host);
    ASSERT_FALSE(psk.has_value());
    EXPECT_TRUE(psk.error().is_usage());
    EXPECT_EQ(psk.error().display(), c.message);
  }
}

}  // namespace
}  // namespace brimvale

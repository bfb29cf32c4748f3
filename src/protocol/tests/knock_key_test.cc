#include "protocol/knock_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMaxT = std::numeric_limits<std::uint64_t>::max();

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The value as a client computes it from scratch, through OpenSSL's own
// HMAC: key = port (big-endian) + 0x3A + PSK, message = decimal counter.
// The separator is spelled out here rather than taken from the header, so a
// change to it fails these tests.
std::uint32_t reference_value(const Bytes& psk, std::uint16_t port, std::string_view message) {
  Bytes key = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x3A};
  key.insert(key.end(), psk.begin(), psk.end());
  std::array<unsigned char, 32> tag{};
  std::size_t tag_len = 0;
  const unsigned char* out =
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA3-256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(),
                tag.size(), &tag_len);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(tag_len, 32u);
  return std::uint32_t{tag[0]} << 24 | std::uint32_t{tag[1]} << 16 | std::uint32_t{tag[2]} << 8 |
         std::uint32_t{tag[3]};
}

std::uint32_t reference_value_at(const Bytes& psk, std::uint16_t port, std::uint64_t period,
                                 std::uint64_t t) {
  return reference_value(psk, port, std::to_string(t / period));
}

KnockKey make_key(const Bytes& psk, std::uint16_t port, std::uint64_t period) {
  auto key = KnockKey::create(psk, port, period);
  EXPECT_TRUE(key) << key.error().display();
  return std::move(key.value());
}

// Every length class of the key material: only the separator and port
// (empty PSK), short, exactly one block (133 + 3 = 136), one byte over the
// block (hashed first), well over it; plus bytes outside ASCII.
std::vector<std::pair<std::string, Bytes>> psk_cases() {
  Bytes all_bytes(200);
  for (std::size_t i = 0; i < all_bytes.size(); ++i) all_bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return {
      {"empty", {}},
      {"one byte", bytes_of("k")},
      {"133 bytes", Bytes(133, 'a')},
      {"134 bytes", Bytes(134, 'a')},
      {"200 bytes", all_bytes},
      {"utf-8", bytes_of("p\xC3\xA4ssw\xC3\xB6rd \xE2\x9C\x93")},
      {"trailing space", bytes_of("secret ")},
  };
}

TEST(KnockKeyTest, MatchesIndependentHmacAcrossKeysPortsAndTimes) {
  const std::uint16_t ports[] = {0, 22, 256, 65535};
  const std::uint64_t periods[] = {1, 30, 86400, kMaxT};
  for (const auto& [psk_name, psk] : psk_cases()) {
    for (std::uint16_t port : ports) {
      for (std::uint64_t period : periods) {
        const KnockKey key = make_key(psk, port, period);
        // Start of time, the last second of the first period, the first of
        // the second, an ordinary date, and the end of u64.
        const std::uint64_t times[] = {0, period - 1, period, 1'700'000'000, kMaxT};
        for (std::uint64_t t : times) {
          SCOPED_TRACE(testing::Message() << "psk " << psk_name << ", port " << port
                                          << ", period " << period << ", t " << t);
          EXPECT_EQ(key.value_at(t), reference_value_at(psk, port, period, t));
        }
      }
    }
  }
}

// Published values that any client implementation can check itself against.
// Each was computed with the reference HMAC above and with Python's
// hmac + hashlib.sha3_256.
struct Vector {
  std::string_view psk;
  std::uint16_t port;
  std::uint64_t period;
  std::uint64_t t;
  std::uint32_t value;
};

constexpr Vector kPublishedVectors[] = {
    {"correct horse battery staple", 22, 30, 1'700'000'000, 282'997'548},
    {"brimvale-demo", 443, 60, 0, 2'224'296'330},
    {"Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C", 65535, 86400, kMaxT, 3'951'323'287},
};

TEST(KnockKeyTest, PublishedVectors) {
  for (const Vector& v : kPublishedVectors) {
    SCOPED_TRACE(testing::Message() << "psk \"" << v.psk << "\", port " << v.port << ", period "
                                    << v.period << ", t " << v.t);
    const Bytes psk = bytes_of(v.psk);
    EXPECT_EQ(make_key(psk, v.port, v.period).value_at(v.t), v.value);
    EXPECT_EQ(reference_value_at(psk, v.port, v.period, v.t), v.value);
  }
}

TEST(KnockKeyTest, MessageIsTheDecimalCounter) {
  const Bytes psk = bytes_of("correct horse battery staple");
  const KnockKey every_30s = make_key(psk, 22, 30);
  const KnockKey every_60s = make_key(psk, 22, 60);
  struct Case {
    const KnockKey* key;
    std::uint64_t t;
    std::string_view message;
  };
  const Case cases[] = {
      {&every_30s, 905, "30"}, {&every_30s, 900, "30"}, {&every_30s, 929, "30"},
      {&every_30s, 930, "31"}, {&every_30s, 29, "0"},   {&every_60s, 905, "15"},
      {&every_30s, kMaxT, "614891469123651720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.key->period() << ", t " << c.t);
    EXPECT_EQ(c.key->value_at(c.t), reference_value(psk, 22, c.message));
  }
}

TEST(KnockKeyTest, EqualCountersGiveEqualValuesAcrossPeriods) {
  const Bytes psk = bytes_of("shared");
  const KnockKey every_30s = make_key(psk, 22, 30);
  const KnockKey every_60s = make_key(psk, 22, 60);
  // Counter 30 under both periods, then counter 15.
  EXPECT_EQ(every_30s.value_at(905).value(), every_60s.value_at(1800).value());
  EXPECT_EQ(every_30s.value_at(450).value(), every_60s.value_at(905).value());
  EXPECT_NE(every_30s.value_at(905).value(), every_60s.value_at(905).value());
}

TEST(KnockKeyTest, PortAndPskBytesSeparateTheValues) {
  const Bytes psk = bytes_of("secret");
  const std::uint64_t t = 1'700'000'000;
  const std::uint32_t base = make_key(psk, 22, 30).value_at(t).value();
  EXPECT_NE(make_key(psk, 23, 30).value_at(t).value(), base);
  // Port 22 is 0x0016 and port 5632 is 0x1600: byte order matters.
  EXPECT_NE(make_key(psk, 5632, 30).value_at(t).value(), base);
  EXPECT_NE(make_key(bytes_of("secret "), 22, 30).value_at(t).value(), base);
  EXPECT_NE(make_key(bytes_of("Secret"), 22, 30).value_at(t).value(), base);
}

TEST(KnockKeyTest, ValueAtDoesNotDisturbTheKey) {
  const KnockKey key = make_key(bytes_of("secret"), 22, 30);
  const std::uint32_t first = key.value_at(905).value();
  for (std::uint64_t t : {0ull, 930ull, 123'456'789ull, ~0ull}) (void)key.value_at(t).value();
  EXPECT_EQ(key.value_at(905).value(), first);
}

TEST(KnockKeyTest, MovesKeepTheState) {
  const Bytes psk = bytes_of("secret");
  const std::uint32_t expected = reference_value_at(psk, 443, 60, 905);
  KnockKey original = make_key(psk, 443, 60);

  KnockKey moved = std::move(original);
  EXPECT_EQ(moved.value_at(905), expected);
  EXPECT_EQ(moved.period(), 60u);

  KnockKey assigned = make_key(bytes_of("other"), 1, 1);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.value_at(905), expected);
  EXPECT_EQ(assigned.period(), 60u);

  std::vector<KnockKey> keys;
  keys.push_back(std::move(assigned));
  keys.push_back(make_key(bytes_of("second"), 443, 60));  // reallocation moves the first
  EXPECT_EQ(keys.front().value_at(905), expected);
}

TEST(KnockKeyTest, ZeroPeriodIsRefused) {
  const auto key = KnockKey::create(bytes_of("secret"), 22, 0);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), Error::Kind::Usage);
  EXPECT_EQ(key.error().display(), "knock period must be at least 1 second");
}

}  // namespace
}  // namespace brimvale

// The cost of one knock value from a prepared KnockKey, next to a one-shot
// HMAC-SHA3-256 of the same key material and message, which pays for the
// key schedule (two more Keccak permutations) and OpenSSL's set-up on every
// call.
#include <benchmark/benchmark.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/knock_key.h"

namespace {

constexpr std::string_view kPsk = "correct horse battery staple";
constexpr std::uint16_t kPort = 22;
constexpr std::uint64_t kPeriod = 30;
constexpr std::uint64_t kT = 1'700'000'000;

void BM_value_at(benchmark::State& state) {
  const brimvale::KnockKey key = brimvale::KnockKey::create(
      {reinterpret_cast<const std::uint8_t*>(kPsk.data()), kPsk.size()}, kPort, kPeriod).value();
  std::uint64_t t = kT;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(key.value_at(t));
  }
}
BENCHMARK(BM_value_at);

void BM_oneshot_hmac_sha3(benchmark::State& state) {
  std::vector<unsigned char> key = {static_cast<unsigned char>(kPort >> 8),
                                    static_cast<unsigned char>(kPort & 0xff),
                                    brimvale::kKeySeparator};
  key.insert(key.end(), kPsk.begin(), kPsk.end());
  const std::string message = std::to_string(kT / kPeriod);
  unsigned char tag[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int len = 0;
    HMAC(EVP_sha3_256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &len);
    const std::uint32_t value = std::uint32_t{tag[0]} << 24 | std::uint32_t{tag[1]} << 16 |
                                std::uint32_t{tag[2]} << 8 | std::uint32_t{tag[3]};
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_oneshot_hmac_sha3);

}  // namespace

BENCHMARK_MAIN();

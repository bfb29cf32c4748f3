// Refused knocks, end to end: the daemon says once, from the kernel's
// refusal record, why a knock was refused (a client clock two minutes ahead,
// a wrong key), a flood from one source gives a line a minute, and no line
// above Debug holds a PSK or a value.
//
//   private namespace, lo: 127.0.0.1
//
//   test ── SYNs with chosen values, a raw SYN flood ──> 127.0.0.1:2222
//                                                         │ table inet brimvale
//                                                         │ (records: nflog group 2701)
//   brimvale-nftables --debug ◀── refusal records ────────┘

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fixture.h"
#include "protocol/fingerprint.h"
#include "support/sockets.h"

namespace brimvale::e2e {
namespace {
namespace refusal_records_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint64_t kPeriod = 30;
const std::string kFirstPsk = "e2e-refusals-psk-of-the-first-key";
const std::string kAlicePsk = "e2e-refusals-psk-of-alice-herself";
const std::string kWrongPsk = "e2e-refusals-psk-that-no-port-has";

const std::string kRefused = fmt::format("Knock refused on port {} from 127.0.0.1: ", kPort);

class RefusalRecordsTest : public DaemonTest {
 protected:
  void start() {
    ASSERT_NO_FATAL_FAILURE(serve(kPort));
    ASSERT_NO_FATAL_FAILURE(start_daemon(testing::YamlConfig()
                                             .port(kPort, testing::YamlPort()
                                                              .psks({kFirstPsk})
                                                              .named_key("alice", kAlicePsk)
                                                              .period(kPeriod)
                                                              .tolerance(10)
                                                              .guess_limit(10))
                                             .text()));
  }

  /// A SYN with value, which the port drops.
  void knock_refused(std::uint32_t value) {
    Attempt attempt = try_connect(AF_INET, kPort, value, kUnansweredAfter);
    ASSERT_EQ(outcome_name(attempt.outcome), outcome_name(Outcome::kTimedOut)) << attempt.detail;
  }

  /// The refusal line's reason, once it came.
  std::string reason() {
    auto at = wait_for_prefix("INFO", kRefused);
    if (!at) {
      ADD_FAILURE() << "no refusal line";
      return {};
    }
    return daemon().records()[*at].message.substr(kRefused.size());
  }

  std::size_t refusal_lines() const {
    return count_messages(
        [](const std::string& m) { return m.starts_with("Knock refused on port "); });
  }

  /// No line above Debug holds a PSK or one of the values.
  void expect_no_secret(const std::vector<std::uint32_t>& values) {
    for (const Record& r : daemon().records()) {
      if (r.level == "DEBUG") continue;
      for (const std::string& psk : {kFirstPsk, kAlicePsk, kWrongPsk}) {
        EXPECT_EQ(r.message.find(psk), std::string::npos) << r.message;
      }
      for (std::uint32_t value : values) {
        EXPECT_EQ(r.message.find(std::to_string(value)), std::string::npos) << r.message;
      }
    }
  }
};

TEST_F(RefusalRecordsTest, AClientClockTwoMinutesAheadIsSaidWithItsKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint32_t value = knock_value(kAlicePsk, kPort, kPeriod, now_secs() + 120);
  ASSERT_NO_FATAL_FAILURE(knock_refused(value));
  // Four periods ahead, or three if a period began since the value was made.
  // The key is named with its fingerprint, as status and the client show it.
  const std::string fingerprint =
      key_fingerprint(std::span(reinterpret_cast<const std::uint8_t*>(kAlicePsk.data()),
                                kAlicePsk.size()))
          .value();
  const std::string ahead =
      "the value of key alice ({1}) for a period {0} s ahead: the client's clock is about {0} s "
      "ahead (or its period setting differs)";
  const std::string said = reason();
  EXPECT_TRUE(said == fmt::format(fmt::runtime(ahead), 120, fingerprint) ||
              said == fmt::format(fmt::runtime(ahead), 90, fingerprint))
      << said;
  // The fingerprint is no knock value and no PSK.
  EXPECT_EQ(said.find(kAlicePsk), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(refusal_lines(), 1u);
  expect_no_secret({value});
}

TEST_F(RefusalRecordsTest, AWrongKeyIsSaidAsNoKeysValue) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint32_t value = knock_value(kWrongPsk, kPort, kPeriod, now_secs());
  ASSERT_NO_FATAL_FAILURE(knock_refused(value));
  // Ten periods each way.
  EXPECT_EQ(reason(), "no key's value within 300 s of now: a wrong PSK, port or period");
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(refusal_lines(), 1u);
  expect_no_secret({value});
}

TEST_F(RefusalRecordsTest, AFloodFromOneSourceGivesALineAMinute) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto sent = testing::send_random_syns("127.0.0.1", "127.0.0.1", kPort, 2000);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(reason().empty());
  auto more = testing::send_random_syns("127.0.0.1", "127.0.0.1", kPort, 2000);
  ASSERT_TRUE(more) << more.error();
  ASSERT_NO_FATAL_FAILURE(settle());
  // A second line only if a whole minute went by meanwhile on a busy
  // machine.
  EXPECT_GE(refusal_lines(), 1u);
  EXPECT_LE(refusal_lines(), 2u);
  expect_no_secret({});
}

}  // namespace refusal_records_test
}  // namespace
}  // namespace brimvale::e2e

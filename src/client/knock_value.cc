/*
 * Computes one key's knock value at a time together with its place in the period, and formats it
 * as text or JSON. choose_knock picks the first period, at or after now, whose value is not 0.
 */
#include "client/knock_value.h"

#include <fmt/format.h>

namespace brimvale::knock {

std::expected<KnockReading, Error> read_knock(const KnockKey& key, std::uint32_t psk_index,
                                              std::uint16_t port, std::uint64_t t) {
  auto value = key.value_at(t);
  if (!value) return std::unexpected(std::move(value.error()));
  KnockReading reading;
  reading.psk_index = psk_index;
  reading.port = port;
  reading.period = key.period();
  reading.counter = t / key.period();
  reading.value = *value;
  // Ranges from 1 to period: with period 30, t = 900 leaves 30 and t = 929 leaves 1.
  reading.seconds_left = key.period() - t % key.period();
  return reading;
}

std::string format_text(const KnockReading& reading) { return fmt::format("{}", reading.value); }

std::string format_json(const KnockReading& reading) {
  return fmt::format(
      "{{\"port\":{},\"period\":{},\"counter\":{},\"value\":{},\"seconds_left\":{},"
      "\"psk_index\":{}}}",
      reading.port, reading.period, reading.counter, reading.value, reading.seconds_left,
      reading.psk_index);
}

std::expected<KnockChoice, Error> choose_knock(const KnockValueAt& value_at, std::uint64_t now,
                                               std::uint64_t period) {
  std::uint64_t t = now;
  for (;;) {
    auto value = value_at(t);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value != 0) return KnockChoice{*value, t - now};
    // Jumps to the start of the next period: now 905 with period 30 tries 930, which gives
    // wait_secs 25 if that value is not 0. The loop goes on while the values stay 0.
    t = (t / period + 1) * period;
  }
}

}  // namespace brimvale::knock

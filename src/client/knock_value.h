// Knock values as the client reports them: the value of one PSK at one time,
// with the period it belongs to, and the text and JSON forms of `value`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/error.h"
#include "protocol/knock_key.h"

namespace brimvale::knock {

/// The knock value of one PSK of a port at one time, and where that time sits
/// in its period.
struct KnockReading {
  std::uint32_t psk_index = 1;  // 1-based position of the PSK in its source
  std::uint16_t port = 0;
  std::uint64_t period = 0;
  std::uint64_t counter = 0;       // t / period
  std::uint32_t value = 0;
  std::uint64_t seconds_left = 0;  // until the next period begins, 1..period
};

/// Reads `key` (prepared for `port`) at time t. Fails as KnockKey::value_at.
[[nodiscard]] std::expected<KnockReading, Error> read_knock(const KnockKey& key,
                                                            std::uint32_t psk_index,
                                                            std::uint16_t port, std::uint64_t t);

/// The text form: the value in decimal.
std::string format_text(const KnockReading& reading);

/// The JSON form, one object on one line without a line feed:
/// {"port":22,"period":30,"counter":56666666,"value":123,"seconds_left":7,"psk_index":1}
std::string format_json(const KnockReading& reading);

/// The knock value of one key at a time (KnockKey::value_at, or a test's).
using KnockValueAt = std::function<std::expected<std::uint32_t, Error>(std::uint64_t t)>;

/// The value to send, and how long to wait before sending it.
struct KnockChoice {
  std::uint32_t value = 0;
  std::uint64_t wait_secs = 0;  // 0: send now
};

/// A SYN cannot carry the sequence number 0 (the kernel takes 0 as "choose
/// one yourself"), so a period whose value is 0 cannot be knocked in. Returns
/// the value for `now` when it is not 0, else the first later period's value
/// with the seconds until that period begins. Fails as value_at does.
[[nodiscard]] std::expected<KnockChoice, Error> choose_knock(
    const KnockValueAt& value_at, std::uint64_t now, std::uint64_t period);

}  // namespace brimvale::knock

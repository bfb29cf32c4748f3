// The defaults and limits of the configuration, declared once: the reader,
// validation, resolution, the firewall, the client and the manual's table of
// fields all take them from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimvale {

inline constexpr std::uint64_t kDefaultPeriod = 30;
inline constexpr std::uint64_t kDefaultTolerance = 10;
inline constexpr std::uint64_t kDefaultGuessLimit = 10;
inline constexpr std::uint64_t kDefaultGuessBan = 0;

/// The longest period, tolerance and ban, in seconds: a day.
inline constexpr std::uint64_t kMaxSeconds = 86400;
/// A period of 0 would divide the time by nothing.
inline constexpr std::uint64_t kMinPeriod = 1;
inline constexpr std::uint64_t kMaxPeriod = kMaxSeconds;
inline constexpr std::uint64_t kMaxTolerance = kMaxSeconds;
inline constexpr std::uint64_t kMaxGuessBan = kMaxSeconds;
/// A source that keeps up a million refused SYNs a second fills a gigabit
/// link on its own; a higher limit could never trigger and would only hide
/// a typo (an extra digit or two) behind "no limit".
inline constexpr std::uint64_t kMaxGuessLimit = 1'000'000;

/// The most ports a configuration may list: the start-up transaction grows
/// with the square of the number of ports, and a larger one would hold the
/// kernel for seconds.
inline constexpr std::size_t kMaxPorts = 4000;
/// The most PSKs one port (or global) may have: each is one knock value
/// published a period, and 100,000 made a start-up take 13 s and 220 MB.
inline constexpr std::size_t kMaxPsksPerPort = 10000;
/// The most knock values all ports together may have valid at once (see
/// Config::port_values_at_once). The daemon computes and writes each one at
/// every period boundary, start-up, reload and repair: 4000 ports with five
/// keys each have 40,000, and 200,000 (100,000 PSKs on one port) made a
/// start-up take 13 s and 220 MB.
inline constexpr std::uint64_t kMaxPublishedValues = 200'000;

/// The nflog group that knock and guess-limit records go to when the
/// configuration names none.
inline constexpr std::uint16_t kDefaultLogGroup = 2701;
/// The same group, by the name the firewall's records know it.
inline constexpr std::uint16_t kDefaultRecordGroup = kDefaultLogGroup;

inline constexpr const char* kDefaultConfigPath = "/etc/brimvale-nftables/config.yaml";

}  // namespace brimvale

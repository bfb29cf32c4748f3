// The idle cost of the main loop: between two period boundaries a tick runs
// no nft command, creates no runner and allocates nothing, and the loop
// sleeps to the next whole second.
//
// This file replaces the global operator new and delete of its test binary
// with ones that count while counting is switched on.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"
#include "support/test_support.h"
#include "support/recording_runner.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

void* counted_allocation(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not pair an inlined operator new
// with free and warn about a mismatch that the replacement makes correct.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_allocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace brimvale {
namespace {

using nft::testing::RecordingFactory;
using testing::LogCapture;

Config ports(std::initializer_list<std::uint16_t> numbers) {
  Config config;
  for (std::uint16_t port : numbers) {
    config.ports[port].psk =
        PskPortConfig{std::vector<std::string>{"one " + std::to_string(port), "two"}};
  }
  config.ports[443].period = 60;
  config.ports[443].tolerance = 0;
  return config;
}

TEST(IdleTickTest, QuietTicksRunNoCommandAllocateNothingAndSleepToTheNextSecond) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug logging on" : "debug logging off");
    LogCapture log(debug);
    RecordingFactory nft;
    nft.script("list set ", Error::nftables("Error: No such file or directory"));
    nft::Firewall firewall(nft);
    DaemonState state{.config_path = "/nonexistent", .config = ports({22, 80, 443}), .keys = {},
                      .published = {}};
    ASSERT_TRUE(apply_config(firewall, state.keys, state.config, nullptr));
    SignalFlags flags;

    // 110 publishes every port; 111 to 119 lie in the same periods; 120
    // begins a period of 30 (not of 60) and publishes ports 22 and 80 only.
    constexpr std::array<std::uint64_t, 11> kSeconds = {110, 111, 112, 113, 114, 115,
                                                        116, 117, 118, 119, 120};
    struct AtSleep {
      std::size_t allocations = 0;
      std::size_t runners = 0;
      std::uint32_t millis = 0;
    };
    std::array<AtSleep, kSeconds.size()> at_sleep{};
    std::size_t tick = 0;
    std::size_t sleeps = 0;
    const LoopClock clock{
        .epoch_secs = [&] { return kSeconds[tick++]; },
        .epoch_millis =
            [&] { return static_cast<unsigned __int128>(kSeconds[tick - 1]) * 1000 + 250; },
        .sleep_ms =
            [&](std::uint32_t ms) {
              at_sleep[sleeps] = {g_allocations.load(), nft.runners_created(), ms};
              if (++sleeps == kSeconds.size()) flags.exit_requested = true;
            },
    };

    g_allocations = 0;
    g_counting = true;
    const int status = run_loop(firewall, state, flags, clock);
    g_counting = false;
    EXPECT_EQ(status, 0);
    ASSERT_EQ(sleeps, kSeconds.size());

    for (std::size_t i = 1; i + 1 < kSeconds.size(); ++i) {
      SCOPED_TRACE(kSeconds[i]);
      EXPECT_EQ(at_sleep[i].allocations, at_sleep[0].allocations);
      EXPECT_EQ(at_sleep[i].runners, at_sleep[0].runners);
    }
    for (const AtSleep& s : at_sleep) EXPECT_EQ(s.millis, 750u);
    // The boundary at 120 is one command again, allocated afresh only for
    // its text.
    EXPECT_EQ(at_sleep.back().runners, at_sleep[0].runners + 1);
    EXPECT_GT(at_sleep.back().allocations, at_sleep[0].allocations);
  }
}

}  // namespace
}  // namespace brimvale

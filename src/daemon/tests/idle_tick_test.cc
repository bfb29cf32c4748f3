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
#include "support/daemon_state.h"
#include "support/fake_firewall.h"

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

using testing::FakeFirewall;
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

TEST(IdleTickTest, QuietTicksCallNoFirewallAllocateNothingAndWaitToTheNextSecond) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug logging on" : "debug logging off");
    LogCapture log(debug);
    FakeFirewall firewall;
    DaemonState state = testing::state_of(ports({22, 80, 443}), "/nonexistent");
    ASSERT_TRUE(apply_config(firewall, state, state.resolved, 110));
    firewall.clear();
    SignalFlags flags;

    // Start-up published at 110; 111 to 119 lie in the same periods; 120
    // begins a period of 30 (not of 60) and publishes ports 22 and 80 only.
    constexpr std::size_t kWaits = 11;
    struct AtWait {
      std::size_t allocations = 0;
      std::size_t calls = 0;
      std::uint32_t millis = 0;
    };
    std::array<AtWait, kWaits> at_wait{};
    std::size_t waits = 0;
    unsigned __int128 now_ms = 110'250;
    const LoopEnvironment env{
        .epoch_secs = [&] { return static_cast<std::uint64_t>(now_ms / 1000); },
        .epoch_millis = [&] { return now_ms; },
        .monotonic_millis = [&] { return static_cast<std::uint64_t>(now_ms); },
        .wait_ms =
            [&](std::uint32_t ms) {
              at_wait[waits] = {g_allocations.load(), firewall.calls().size(), ms};
              // The next second, and a quarter past it as before.
              now_ms += ms + 250;
              if (++waits == kWaits) flags.exit_requested = true;
              return WaitEnd::Elapsed;
            },
    };

    g_allocations = 0;
    g_counting = true;
    const int status = run_loop(firewall, state, flags, env);
    g_counting = false;
    EXPECT_EQ(status, 0);
    ASSERT_EQ(waits, kWaits);

    for (std::size_t i = 1; i + 1 < kWaits; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(at_wait[i].allocations, at_wait[0].allocations);
      EXPECT_EQ(at_wait[i].calls, 0u);
    }
    for (const AtWait& w : at_wait) EXPECT_EQ(w.millis, 750u);
    // The boundary at 120 is one publication again, allocated afresh only
    // for its batch.
    EXPECT_EQ(at_wait.back().calls, 1u);
    EXPECT_EQ(firewall.published().size(), 1u);
  }
}

}  // namespace
}  // namespace brimvale

// A clock and wait for the daemon's main loop that run on made-up time:
// every wait moves the clock on by the time waited, and a hook can act
// (raise a flag, change a file, report a ruleset change) at chosen waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/loop.h"

namespace brimvale::testing {

class FakeLoop : public ServiceNotifier {
 public:
  explicit FakeLoop(unsigned __int128 start_ms) : now_ms_(start_ms) {}

  /// Runs at the start of the n-th wait (from 1), before time moves on.
  /// Returning true ends that wait early, as a signal or event would.
  std::function<bool(int wait)> on_wait = [](int) { return false; };
  /// Ends the loop after this many waits, as a safety net for a test that
  /// forgot to: the loop is then told to exit.
  int max_waits = 100;

  /// "tick 130", "wait 750", "notify READY=1" ... in order.
  std::vector<std::string> events;
  /// News to hand out at the next look, then cleared.
  RulesetNews news;

  /// The n-th wait (from 1) fails, as a broken ppoll would; 0: none does.
  int fail_wait_at = 0;
  /// How long ago the configuration file changed, as the loop asks it
  /// (nullopt: unknown, which applies a file at once).
  std::function<std::optional<std::uint64_t>()> file_age_ms = [] {
    return std::optional<std::uint64_t>();
  };

  std::uint64_t now() const { return static_cast<std::uint64_t>(now_ms_ / 1000); }
  void advance_ms(std::uint32_t ms) { now_ms_ += ms; }
  /// Steps the real-time clock by ms (negative: back); the monotonic clock
  /// does not see it.
  void step_wall_clock(std::int64_t ms) {
    now_ms_ = static_cast<unsigned __int128>(static_cast<__int128>(now_ms_) + ms);
    wall_offset_ms_ += ms;
  }

  LoopEnvironment environment(SignalFlags& flags) {
    return LoopEnvironment{
        .epoch_secs =
            [this] {
              events.push_back(fmt::format("tick {}", now()));
              return now();
            },
        .epoch_millis = [this] { return now_ms_; },
        // Made-up time moves both clocks alike; a test may step the
        // real-time one alone (step_wall_clock).
        .monotonic_millis =
            [this] {
              return static_cast<std::uint64_t>(static_cast<__int128>(now_ms_) - wall_offset_ms_);
            },
        .wait_ms =
            [this, &flags](std::uint32_t ms) {
              events.push_back(fmt::format("wait {}", ms));
              ++waits_;
              if (waits_ > max_waits) {
                ADD_FAILURE() << "the loop waited more often than the test expected";
                flags.exit_requested = true;
                return WaitEnd::Woken;
              }
              if (fail_wait_at == waits_) return WaitEnd::Failed;
              const bool early = on_wait(waits_);
              if (!early) now_ms_ += ms;
              return early ? WaitEnd::Woken : WaitEnd::Elapsed;
            },
        .ruleset_news =
            [this] {
              RulesetNews out = std::move(news);
              news = {};
              return out;
            },
        .notifier = this,
        .file_age_ms = [this](const std::string&) { return file_age_ms(); },
    };
  }

  /// The events without the ticks' clock readings and the watchdog.
  std::vector<std::string> main_events() const {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (!e.starts_with("tick ") && e != "notify WATCHDOG=1") out.push_back(e);
    }
    return out;
  }

  void ready(std::string_view status) override {
    events.push_back(fmt::format("notify READY=1\nSTATUS={}", status));
  }
  void reloading() override { events.emplace_back("notify RELOADING=1"); }
  void stopping() override { events.emplace_back("notify STOPPING=1"); }
  void status(std::string_view status) override {
    events.push_back(fmt::format("notify STATUS={}", status));
  }
  void watchdog() override { events.emplace_back("notify WATCHDOG=1"); }

 private:
  unsigned __int128 now_ms_;
  __int128 wall_offset_ms_ = 0;
  int waits_ = 0;
};

}  // namespace brimvale::testing

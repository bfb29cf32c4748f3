// A clock and wait for the daemon's main loop that run on made-up time:
// every wait moves the clock on by the time waited, and a script says what
// happens meanwhile (a reload with a new file, an exit once the change went
// in, a ruleset change by another process) by what the test means.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/loop.h"

namespace brimvale::testing {

/// How a wait in which something happens ends.
enum class Wake {
  AtEnd,  ///< it runs its whole time; the loop finds the news after it
  Early,  ///< it ends at once, as a signal or a ruleset event ends it
};

class FakeLoop : public ServiceNotifier {
 public:
  explicit FakeLoop(unsigned __int128 start_ms) : now_ms_(start_ms) {}

  /// Runs at the start of the n-th wait (from 1), before time moves on and
  /// before the script. Returning true ends that wait early.
  std::function<bool(int wait)> on_wait = [](int) { return false; };

  // The script: each line acts once, at the start of the first wait at
  // which it is due, before time moves on. The flags acted on are those the
  // environment was made with.

  /// act at the n-th wait (from 1).
  void at_wait(int n, std::function<void()> act, Wake wake = Wake::AtEnd);
  /// act at the first wait at which condition holds.
  void once(std::function<bool()> condition, std::function<void()> act, Wake wake = Wake::AtEnd);

  /// The file at config_path is rewritten with text (nullopt: left as it
  /// is) and a reload is asked for, at the first wait or the n-th.
  void reload_at_first_wait(std::optional<std::string> text = std::nullopt,
                            Wake wake = Wake::AtEnd);
  void reload_at_wait(int n, std::optional<std::string> text, Wake wake = Wake::AtEnd);
  /// An exit is asked for at the n-th wait.
  void exit_at_wait(int n, Wake wake = Wake::AtEnd);
  /// An exit is asked for at the first wait after a reload was over (the
  /// loop told the service manager it is ready again).
  void exit_once_reloaded();
  /// An exit is asked for at the first wait while a reload is under way
  /// (between the loop's RELOADING=1 and its READY=1); it ends the wait.
  void exit_during_reload();
  /// An exit is asked for at the first wait after condition holds.
  void exit_once(std::function<bool()> condition);
  /// An exit is asked for once the firewall took a protection (a change or
  /// a repair).
  template <typename Firewall>
  void exit_once_applied(const Firewall& firewall) {
    exit_once([&firewall] { return !firewall.applied().empty(); });
  }
  /// Another process changed the table, told by the event that ends the
  /// n-th wait.
  void change_at_wait(int n, ForeignChange change = {4242, "nft"});
  /// The ruleset's events were lost (their queue overflowed), told at the
  /// end of the n-th wait, which it ends.
  void lost_events_at_wait(int n);
  /// Ruleset news that end the n-th wait.
  void news_at_wait(int n, RulesetNews news);

  /// The file the reload lines write.
  std::string config_path;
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
              const bool early = act_at_wait(flags);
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

  void ready(std::string_view status) override;
  void reloading() override;
  void stopping() override { events.emplace_back("notify STOPPING=1"); }
  void status(std::string_view status) override {
    events.push_back(fmt::format("notify STATUS={}", status));
  }
  void watchdog() override { events.emplace_back("notify WATCHDOG=1"); }

 private:
  struct Line {
    std::function<bool()> due;
    std::function<void()> act;
    Wake wake = Wake::AtEnd;
    bool done = false;
  };
  /// Runs on_wait and the script's lines due at this wait; true: the wait
  /// ends early.
  bool act_at_wait(SignalFlags& flags);
  void exit_when(std::function<bool()> due, Wake wake);

  std::vector<Line> script_;
  SignalFlags* flags_ = nullptr;
  bool reloading_ = false;
  int reloads_over_ = 0;
  unsigned __int128 now_ms_;
  __int128 wall_offset_ms_ = 0;
  int waits_ = 0;
};

}  // namespace brimvale::testing

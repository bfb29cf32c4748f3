/*
 * Decides which knock value the client sends and when. It reads the clock, asks choose_knock for a
 * nonzero value and checks that value against the remembered spent ones. wait_for_knock sleeps
 * through the given clock and repeats until a period gives a usable value, or fails at once with
 * no_wait. describe_knock turns its result into the verbose line.
 */
#include "client/knock_wait.h"

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "client/knock_value.h"
#include "protocol/clock.h"

namespace brimvale::knock {

KnockClock KnockClock::system() {
  // For the real clock, now reads the epoch seconds through read_epoch_secs and sleep blocks the
  // calling thread.
  return KnockClock{
      [] { return read_epoch_secs(); },
      [](std::uint64_t secs) { std::this_thread::sleep_for(std::chrono::seconds(secs)); }};
}

std::string describe_knock(const PlannedKnock& knock) {
  // With period_end 930 and period 30, the period spans 900 to 929 and counter() gives 30.
  const std::uint64_t start = knock.period_end - knock.period;
  std::string which = "the current period";
  if (knock.periods_later == 1) {
    which = fmt::format("the next period, after waiting {} s", knock.waited_secs);
  } else if (knock.periods_later > 1) {
    which = fmt::format("{} periods later, after waiting {} s", knock.periods_later,
                        knock.waited_secs);
  }
  return fmt::format("brimvale-knock: sending knock value {} for period {} (unix time {} to {}, "
                     "{} s): {}",
                     knock.value, knock.counter(), start, knock.period_end - 1, knock.period,
                     which);
}

std::expected<PlannedKnock, Error> wait_for_knock(
    const KnockValueAt& value_at, std::uint64_t period,
    const std::string& host, std::uint16_t port, const ValueUsed& used, bool no_wait,
    const KnockClock& clock, std::ostream& notes) {
  std::uint64_t waited = 0;
  std::optional<std::uint64_t> first_counter;
  for (;;) {
    const auto read = clock.now();
    if (!read) return std::unexpected(read.error());
    const std::uint64_t now = *read;
    // Set only on the first reading, so periods_later counts the periods since the call began.
    if (!first_counter) first_counter = now / period;
    const auto chosen = choose_knock(value_at, now, period);
    if (!chosen) return std::unexpected(chosen.error());
    const KnockChoice& choice = *chosen;
    // A nonzero wait means the current value is 0. After sleeping, the loop reads the clock again
    // instead of trusting the computed time.
    if (choice.wait_secs != 0) {
      if (no_wait) {
        return std::unexpected(Error::runtime(fmt::format(
            "the knock value of this period is 0, which a SYN cannot carry; the next period "
            "begins in {} s (--no-wait was given)",
            choice.wait_secs)));
      }
      notes << fmt::format(
          "brimvale-knock: the knock value of this period is 0, which a SYN cannot carry; "
          "waiting {} s for the next period\n",
          choice.wait_secs);
      notes.flush();
      clock.sleep(choice.wait_secs);
      waited += choice.wait_secs;
      continue;
    }
    std::uint64_t period_end = (now / period + 1) * period;
    // Reached only with wait_secs 0, so the chosen value belongs to the period that contains now;
    // an empty used skips the check. With now 905 and period 30, period_end is 930.
    if (used && used(choice.value, now)) {
      std::uint64_t wait = period_end - now;
      if (no_wait) {
        return std::unexpected(Error::runtime(fmt::format(
            "this period's knock for {} port {} is used; the next period begins in {} s "
            "(--no-wait was given)",
            host, port, wait)));
      }
      notes << fmt::format(
          "brimvale-knock: this period's knock for {} port {} is used; waiting {} s for the "
          "next\n",
          host, port, wait);
      notes.flush();
      // Sleeps to the next period's start. The loop then rereads the clock, so a value that is
      // again 0 or spent leads to another wait.
      clock.sleep(wait);
      waited += wait;
      continue;
    }
    return PlannedKnock{.value = choice.value,
                        .period_end = period_end,
                        .period = period,
                        .waited_secs = waited,
                        .periods_later = now / period - *first_counter};
  }
}

}  // namespace brimvale::knock

/*
 * Builds each notification text and hands it to sd_notify through the one helper send, which turns
 * a negative return into an Os error and any other into a bool. Status texts pass through one_line
 * first, and the constructor only reads the watchdog setting, so the notifier keeps no other
 * state.
 */
#include "sys/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace brimvale {
namespace {

std::expected<bool, Error> send(const std::string& state) {
  const int result = sd_notify(0, state.c_str());
  // sd_notify returns a negative errno, so negating it gives the code; zero means there is no
  // NOTIFY_SOCKET, which send reports as false.
  if (result < 0) return std::unexpected(Error::os(-result));
  return result > 0;
}

std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
  std::uint64_t usec = 0;
  // The interval stays zero, and watchdog_enabled false, unless the watchdog is on for this
  // process.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_interval_ = std::chrono::microseconds(usec);
}

std::expected<bool, Error> SystemdNotifier::ready(std::string_view status) {
  return send("READY=1\nSTATUS=" + one_line(status));
}

std::expected<bool, Error> SystemdNotifier::reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds times a million plus nanoseconds over a thousand: 12 s and 500000 ns give
  // 12000500 µs.
  const std::uint64_t usec =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  return send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

std::expected<bool, Error> SystemdNotifier::stopping() { return send("STOPPING=1"); }

std::expected<bool, Error> SystemdNotifier::status(std::string_view status) {
  return send("STATUS=" + one_line(status));
}

std::expected<bool, Error> SystemdNotifier::watchdog() { return send("WATCHDOG=1"); }

}  // namespace brimvale

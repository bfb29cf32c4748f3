// Readiness and liveness reports to systemd (sd_notify(3)).
//
// Each call sends one datagram of "KEY=value" lines to the socket named by
// NOTIFY_SOCKET. Without that variable (not started by systemd as
// Type=notify, or started by hand) nothing is sent and nothing fails. The
// texts, one datagram per call:
//
//   ready("Protecting 3 ports")  "READY=1\nSTATUS=Protecting 3 ports"
//   reloading()                  "RELOADING=1\nMONOTONIC_USEC={CLOCK_MONOTONIC in µs}"
//   stopping()                   "STOPPING=1"
//   status("...")                "STATUS=..."
//   watchdog()                   "WATCHDOG=1"
//
// After a reload, ready() ends the reloading state again.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace brimvale {

class SystemdNotifier {
 public:
  /// Reads the watchdog settings (WATCHDOG_USEC, WATCHDOG_PID) once.
  SystemdNotifier();

  // Each returns true when the datagram was sent, false when there is no
  // service manager to send it to, and the Os error when sending failed.
  // A line feed in a status text would start a new assignment, so it is
  // sent as a blank.

  [[nodiscard]] std::expected<bool, Error> ready(std::string_view status);
  /// Carries MONOTONIC_USEC, which Type=notify-reload needs to match the
  /// reload to its request.
  [[nodiscard]] std::expected<bool, Error> reloading();
  [[nodiscard]] std::expected<bool, Error> stopping();
  [[nodiscard]] std::expected<bool, Error> status(std::string_view status);
  [[nodiscard]] std::expected<bool, Error> watchdog();

  /// True when systemd expects watchdog() at least every watchdog_interval().
  bool watchdog_enabled() const { return watchdog_interval_.count() > 0; }
  /// WatchdogSec= of the unit; zero when the watchdog is off. Sending at
  /// half of it leaves room for a slow tick.
  std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }

 private:
  std::chrono::microseconds watchdog_interval_{0};
};

}  // namespace brimvale

/*
 * Supplies two real defaults for the loop environment: a file's age in milliseconds by the
 * real-time clock, and a service notifier whose every report does nothing.
 */
#include "daemon/loop_environment.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace brimvale {

std::optional<std::uint64_t> real_file_age_ms(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto millis = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  };
  // The later of the modification and status-change stamps counts, so a change to the file's
  // metadata alone also makes it young.
  const std::int64_t changed = std::max(millis(st.st_mtim), millis(st.st_ctim));
  const std::int64_t age = millis(now) - changed;
  // A stamp in the future (a clock set back) counts as just now.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
}

ServiceNotifier& no_service_manager() {
  class Nobody final : public ServiceNotifier {
   public:
    void ready(std::string_view) override {}
    void reloading() override {}
    void stopping() override {}
    void status(std::string_view) override {}
    void watchdog() override {}
  };
  // One function-local static is shared by every caller; it keeps no state.
  static Nobody nobody;
  return nobody;
}

}  // namespace brimvale

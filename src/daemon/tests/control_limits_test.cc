// The control socket's bookkeeping under abuse: refusals said once a minute
// per uid, and the places of the waiting connections.
#include "daemon/control_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale {
namespace {

TEST(RefusalLogTest, SaysTheFirstRefusalAtOnceAndTheRestOnceAMinutePerUid) {
  // Refusals and looks at the log, in order; each look's lines expected.
  struct Step {
    std::uint64_t at_ms;
    std::optional<uid_t> refused;  // none: a look at what is due
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {0, 65534, {"Refused a status request of uid 65534, pid 7"}},
      {10, 65534, {}},
      {20, 1000, {"Refused a status request of uid 1000, pid 7"}},
      {30, 65534, {}},
      {59'999, std::nullopt, {}},
      // 65534's minute ends with two counted; 1000's with none.
      {60'000, std::nullopt, {"Refused 2 requests from uid 65534 in the last minute"}},
      {60'020, std::nullopt, {}},
      {70'000, 65534, {}},
      {80'000, 1000, {"Refused a status request of uid 1000, pid 7"}},
      {119'999, std::nullopt, {}},
      {120'000, std::nullopt, {"Refused 1 request from uid 65534 in the last minute"}},
      // A quiet minute: the next refusal is said at once again.
      {180'000, std::nullopt, {}},
      {180'001, 65534, {"Refused a status request of uid 65534, pid 7"}},
  };
  RefusalLog log;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    std::vector<std::string> lines;
    if (step.refused) {
      if (auto line = log.refused(*step.refused, 7, "a status request", step.at_ms)) {
        lines.push_back(*line);
      }
    } else {
      lines = log.due(step.at_ms);
    }
    EXPECT_EQ(lines, step.lines);
  }
}

TEST(RefusalLogTest, AFloodGivesTwoLinesAMinute) {
  RefusalLog log;
  std::size_t lines = 0;
  for (std::uint64_t ms = 0; ms < 10 * 60'000; ms += 1) {
    lines += log.refused(65534, 7, "a status request", ms).has_value();
    if (ms % 100 == 0) lines += log.due(ms).size();
  }
  // The first at once, then one each minute.
  EXPECT_EQ(lines, 10u);
}

TEST(AdmissionTest, OneUserCannotHoldThePlacesAndRootIsAlwaysAdmitted) {
  const ConnectionLimits limits{.max_waiting = 4, .max_per_uid = 2};
  struct Case {
    const char* what;
    std::vector<uid_t> waiting;
    uid_t uid;
    Admission expected;
  };
  const std::vector<Case> cases = {
      {"room", {}, 1000, {.admit = true, .drop = std::nullopt}},
      {"the user's share taken", {1000, 1000}, 1000, {.admit = false, .drop = std::nullopt}},
      {"another user's share taken", {1000, 1000}, 1001, {.admit = true, .drop = std::nullopt}},
      {"root has no share", {0, 0, 0}, 0, {.admit = true, .drop = std::nullopt}},
      {"full: root makes room", {1000, 1000, 1001, 1001}, 0, {.admit = true, .drop = 0}},
      {"full: the oldest of another user goes", {0, 1001, 1000, 1000}, 1002,
       {.admit = true, .drop = 1}},
      {"full of root's: a user is refused", {0, 0, 0, 0}, 1000,
       {.admit = false, .drop = std::nullopt}},
      {"full of root's: root's oldest goes", {0, 0, 0, 0}, 0, {.admit = true, .drop = 0}},
      {"full, the user's share taken", {1000, 1000, 1001, 1001}, 1000,
       {.admit = false, .drop = std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(admit_connection(c.waiting, c.uid, limits), c.expected);
  }
}

}  // namespace
}  // namespace brimvale

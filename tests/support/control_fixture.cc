/*
 * Sets up the control answer tests. SetUp writes control_config to the fixture's directory, loads
 * and resolves it, and applies it to the fake firewall at kLoadedAt. It then clears the firewall's
 * record, so a test sees only what its own request does. ask hands the fixture's state, clock,
 * bans and reload check to answer_request.
 */
#include "support/control_fixture.h"

#include <string>

#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/counting_since.h"
#include "support/daemon_state.h"

namespace brimvale::testing {

namespace {
// kNow is 15 s after this load time.
constexpr std::uint64_t kLoadedAt = 1765800000;
}  // namespace

YamlConfig control_config() {
  return YamlConfig()
      .port(22, YamlPort().psk(kPsk))
      .port(2222, YamlPort()
                      .psks({std::string(kPskOne), "control-test-psk-two-sixteen-bytes"})
                      .guess_ban(60));
}

void ControlAnswerTest::SetUp() {
  const auto path = control_config().write(dir_);
  auto loaded = load_config(path.string());
  ASSERT_TRUE(loaded) << loaded.error().display();
  state_ = state_of(*loaded, path.string());
  state_.loaded_at = kLoadedAt;
  ASSERT_TRUE(apply_config(firewall_, state_, state_.resolved, kLoadedAt));
  firewall_.clear();
  // Counters start at the load time, so an answer at kNow sees 15 s of counting.
  note_counters_restart(state_, nullptr, kLoadedAt);
}

ControlReply ControlAnswerTest::ask(const ControlRequest& request, const PeerCredentials& peer) {
  return answer_request(request, peer, firewall_, state_, now_, bans_, reload_);
}

}  // namespace brimvale::testing

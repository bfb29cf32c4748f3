// The running daemon's answers on its control socket: its status, and the
// lifting of a ban. Served from the main loop as a side channel, one short
// request per connection, never waiting long for a client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/control_limits.h"
#include "daemon/control_status.h"
#include "daemon/loop.h"
#include "config/load.h"
#include "daemon/state.h"
#include "firewall/firewall.h"
#include "status/report.h"
#include "sys/control_socket.h"
#include "sys/peer_credentials.h"

namespace brimvale {

/// The protection config asks for, its values left empty: what status
/// compares the table with (wanted_protection of the file resolved).
nft::Protection status_protection(const Config& config);

/// The answer to one request of peer at now (seconds since the epoch).
/// Status is for root and the members of the configuration's status_group,
/// unban for root alone (a lifted ban also drops the bans kept). Logs no
/// refusal: the caller says those, sparingly.
ControlReply answer_request(const ControlRequest& request, const PeerCredentials& peer,
                            nft::Firewall& firewall, DaemonState& state, std::uint64_t now,
                            ListedBans& bans, ReloadCheck& reload);

/// The control socket as a side channel of the main loop. It never waits
/// for a client's request: every waiting connection is taken at once and
/// its peer known by the kernel's word; a connection whose line has not
/// come yet is looked at again at the next serve, and closed when it has
/// not come within a short while. Refusals are said once a minute per uid.
class ControlService final : public SideChannel {
 public:
  /// monotonic_ms: a clock no one sets, for the clients' deadlines and the
  /// refusals' minutes; epoch_secs: the wall clock, for the status.
  ControlService(ControlListener listener, std::function<std::uint64_t()> monotonic_ms,
                 std::function<std::uint64_t()> epoch_secs, ConnectionLimits limits = {});

  /// Readable when a connection waits to be taken or a waiting one has
  /// sent something: the loop wakes for a request as soon as it comes.
  int fd() const override { return ready_fds_ ? ready_fds_.get() : listener_.fd(); }
  /// Takes the connections waiting now, closes those past their time or
  /// their user's share, refuses who may not ask, makes a share of the
  /// status answer under way (one at a time, started in turn), and answers
  /// at most kAnswersPerServe requests whose line has come (root's first; a
  /// refusal is not counted); a reply is written within a bounded time.
  void serve(nft::Firewall& firewall, DaemonState& state) override;
  /// Whether requests whose line has come (a status under way among them)
  /// are left for the next serve.
  bool has_work() const override { return ready_ > 0; }

  /// Requests answered by one serve, at most: the rest wait for the next,
  /// after the loop has looked at its signals and events, so that no more
  /// than one answer's time passes before a repair, a tick or an exit.
  static constexpr std::size_t kAnswersPerServe = 1;
  /// A serve goes on with the status under way while less than this has
  /// passed since it began (on the monotonic clock), and then lets the
  /// loop go round: one share of the answer past it at most.
  static constexpr std::uint64_t kStatusShareMs = 5;

 private:
  struct Pending {
    UniqueFd connection;
    PeerCredentials peer;
    std::uint64_t deadline_ms = 0;
    std::string got;
    /// The request line once complete; an error for a malformed one.
    std::optional<std::expected<std::string, Error>> line;
    /// Its status answer under way.
    std::unique_ptr<StatusAnswer> job{};
  };
  void accept_waiting();
  /// Answers p's request and closes it, or starts its status answer;
  /// returns the verdict, nullopt while the answer is under way.
  std::optional<ControlReply::Verdict> answer(Pending& p, nft::Firewall& firewall,
                                              DaemonState& state);
  /// Makes shares of p's status answer for a serve's time; answers and
  /// closes p once it is whole.
  std::optional<ControlReply::Verdict> go_on(Pending& p, nft::Firewall& firewall,
                                             const DaemonState& state, std::uint64_t since_ms);
  /// Writes reply to p and closes it; returns the verdict.
  ControlReply::Verdict reply_to(Pending& p, ControlReply reply);
  void note_refusal(const PeerCredentials& peer, std::string_view what);

  /// Watches p's connection until its line has come.
  void watch(const Pending& p);
  void unwatch(const Pending& p);

  ControlListener listener_;
  /// An epoll set of the listener and the connections whose line is due.
  UniqueFd ready_fds_;
  std::function<std::uint64_t()> monotonic_ms_;
  std::function<std::uint64_t()> epoch_secs_;
  ConnectionLimits limits_;
  std::vector<Pending> pending_;
  std::size_t ready_ = 0;
  RefusalLog refusals_;
  StatusMemory memory_;
};

}  // namespace brimvale

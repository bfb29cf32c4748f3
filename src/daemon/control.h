// The running daemon's answers on its control socket: its status, and the
// lifting of a ban. Served from the main loop as a side channel, one short
// request per connection, never waiting long for a client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/control_limits.h"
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

/// How long a listing of the ban sets answers `status --banned`: a full
/// set takes the library seconds to list, and no one may have the loop
/// spend that on every request.
inline constexpr std::uint64_t kBansKeptSecs = 10;

/// The ban sets' sources as last listed for `status --banned`, and when
/// (seconds since the epoch).
struct ListedBans {
  std::optional<std::vector<nft::BannedSource>> sources;
  std::uint64_t at = 0;
};

/// Whether a reload would change the running configuration, as last found:
/// for the file as it then stood (its identity) and the configuration
/// loaded at loaded_at. While both stay, the file is not parsed again.
struct ReloadCheck {
  std::optional<FileIdentity> file;
  std::string path;
  std::uint64_t loaded_at = 0;
  bool pending = false;
  std::string reason;
};

/// The daemon's status at now (seconds since the epoch): the state and the
/// counters of the running configuration's ports as the kernel holds them
/// (one listing of the table's structure, the map and the exempt sets),
/// the values valid and used as the daemon published and saw them, and
/// with banned the ban sets' sources: those of bans when listed less than
/// kBansKeptSecs ago (their times aged since), else listed anew into bans.
/// No read touches the guess limit's sets, which a flood can fill. Whether
/// a reload is pending comes from reload while the file's identity and the
/// running configuration are those it was found for; else the file is
/// parsed and compared, and reload keeps what was found.
[[nodiscard]] std::expected<StatusReport, Error> daemon_status(nft::Firewall& firewall,
                                                             const DaemonState& state,
                                                             bool banned, std::uint64_t now,
                                                             ListedBans& bans,
                                                             ReloadCheck& reload);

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
  /// their user's share, refuses who may not ask, and answers at most
  /// kAnswersPerServe requests whose line has come (root's first; a
  /// refusal is not counted); a reply is written within a bounded time.
  void serve(nft::Firewall& firewall, DaemonState& state) override;
  /// Whether requests whose line has come are left for the next serve.
  bool has_work() const override { return ready_ > 0; }

  /// Requests answered by one serve, at most: the rest wait for the next,
  /// after the loop has looked at its signals and events, so that no more
  /// than one answer's time passes before a repair, a tick or an exit.
  static constexpr std::size_t kAnswersPerServe = 1;

 private:
  struct Pending {
    UniqueFd connection;
    PeerCredentials peer;
    std::uint64_t deadline_ms = 0;
    std::string got;
    /// The request line once complete; an error for a malformed one.
    std::optional<std::expected<std::string, Error>> line;
  };
  void accept_waiting();
  /// Answers p's request and closes it; returns the verdict.
  ControlReply::Verdict answer(Pending& p, nft::Firewall& firewall, DaemonState& state);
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
  ListedBans bans_;
  ReloadCheck reload_;
};

}  // namespace brimvale

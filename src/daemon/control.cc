#include "daemon/control.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "base/count.h"
#include "base/logging.h"
#include "base/version.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/knock_records_events.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

/// A client has this long to send its request line after it connected: the
/// client sends it at once, an idle connection only holds a place.
constexpr std::uint64_t kRequestTimeoutMs = 1500;
/// The longest the loop waits for a client to take its reply (only root and
/// the status group get more than a line).
constexpr int kReplyTimeoutMs = 2000;
/// A refusal is one short line, which the socket's buffer takes at once.
constexpr int kRefusalTimeoutMs = 100;
/// Past this an answer's memory is handed back to the system.
constexpr std::size_t kLargeReplyBytes = 1 << 20;

/// The source a ban is keyed by: an IPv4 address, or the /64 of an IPv6
/// address.
std::optional<AddressPrefix> banned_source(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  auto address = AddressPrefix::parse(text);
  if (!address || address->version == 4) return address;
  for (std::size_t i = 8; i < address->bytes.size(); ++i) address->bytes[i] = 0;
  address->length = 64;
  return address;
}

ControlReply refused(std::string why) {
  return ControlReply{.verdict = ControlReply::Verdict::Refused, .body = std::move(why) + "\n"};
}

ControlReply failed(std::string why) {
  return ControlReply{.verdict = ControlReply::Verdict::Failed, .body = std::move(why) + "\n"};
}

/// The refusal of a status request of peer's; nullopt when peer may ask.
std::optional<ControlReply> status_refusal(const PeerCredentials& peer, const DaemonState& state) {
  const std::optional<std::string>& group = state.resolved.status_group;
  // Root needs no look into the group database.
  const std::optional<gid_t> gid = group && peer.uid != 0 ? group_id(*group) : std::nullopt;
  if (may_ask(peer, gid)) return std::nullopt;
  return refused(group ? fmt::format("uid {} is neither root nor a member of the group '{}'",
                                     peer.uid, *group)
                       : fmt::format("uid {} is not root, and no status_group lets others ask",
                                     peer.uid));
}

ControlReply status_answer(std::expected<std::string, Error> document) {
  if (!document) return failed("Unable to read the ruleset: " + document.error().display());
  return ControlReply{.verdict = ControlReply::Verdict::Ok, .body = std::move(*document)};
}

ControlReply status_reply(const ControlRequest& request, const PeerCredentials& peer,
                          nft::Firewall& firewall, const DaemonState& state, std::uint64_t now,
                          ListedBans& bans, ReloadCheck& reload) {
  if (auto refusal = status_refusal(peer, state)) return std::move(*refusal);
  auto report = daemon_status(firewall, state, request.banned, now, bans, reload);
  if (!report) return status_answer(std::unexpected(std::move(report.error())));
  return status_answer(status_json(*report));
}

ControlReply unban_reply(const ControlRequest& request, const PeerCredentials& peer,
                         nft::Firewall& firewall, const ResolvedConfig& config) {
  if (peer.uid != 0) {
    return refused(fmt::format("uid {} is not root: only root may lift a ban", peer.uid));
  }
  const std::optional<AddressPrefix> source = banned_source(request.address);
  if (!source) {
    return failed(fmt::format("'{}' is not an IPv4 or IPv6 address", lossy_utf8(request.address)));
  }
  // No ban can stand on a port the daemon does not protect: a typing error.
  if (request.port && config.find(*request.port) == nullptr) {
    return failed(fmt::format("port {} is not protected: give one of the configured ports, or "
                              "no --port for all of them",
                              *request.port));
  }
  const std::string what = source->text();
  const std::string where =
      request.port ? fmt::format("port {}", *request.port) : std::string("every port");
  auto lifted = firewall.unban(*source, request.port);
  if (!lifted) {
    BV_LOG_FIELDS(log::Level::Error, kCoreTarget,
                  event_fields({.event = KnockEvent::UnbanFailed,
                                .port = request.port,
                                .source = what}),
                  "Unban of {} on {} asked by uid {}, pid {} failed: {}", what, where, peer.uid,
                  peer.pid, lifted.error().display());
    return failed("Unable to lift the ban: " + lifted.error().display());
  }
  BV_LOG_FIELDS(log::Level::Info, kCoreTarget,
                event_fields({.event = KnockEvent::Unbanned,
                              .port = request.port,
                              .source = what,
                              .lifted = *lifted}),
                "Unban of {} on {} asked by uid {}, pid {}: {} lifted", what, where, peer.uid,
                peer.pid, count_of(*lifted, "ban", "bans"));
  return ControlReply{
      .verdict = ControlReply::Verdict::Ok,
      .body = *lifted == 0 ? fmt::format("{} is not banned on {}\n", what,
                                         request.port ? where : std::string("any port"))
                           : fmt::format("{} lifted for {} on {}\n",
                                         count_of(*lifted, "ban", "bans"), what, where)};
}

/// Whether a request line asks for the status (which waits its turn while
/// another status answer is under way).
bool is_status(const std::expected<std::string, Error>& line) {
  if (!line) return false;
  auto request = decode_request(*line);
  return request && request->kind == ControlRequest::Kind::Status;
}

}  // namespace

nft::Protection status_protection(const Config& config) {
  return wanted_protection(resolve(config));
}

ControlReply answer_request(const ControlRequest& request, const PeerCredentials& peer,
                            nft::Firewall& firewall, DaemonState& state, std::uint64_t now,
                            ListedBans& bans, ReloadCheck& reload) {
  switch (request.kind) {
    case ControlRequest::Kind::Status:
      return status_reply(request, peer, firewall, state, now, bans, reload);
    case ControlRequest::Kind::Unban: {
      ControlReply reply = unban_reply(request, peer, firewall, state.resolved);
      // The next --banned must not show a ban just lifted.
      if (reply.verdict == ControlReply::Verdict::Ok) bans = ListedBans{};
      return reply;
    }
  }
  return failed("unknown request");
}

ControlService::ControlService(ControlListener listener,
                               std::function<std::uint64_t()> monotonic_ms,
                               std::function<std::uint64_t()> epoch_secs, ConnectionLimits limits)
    : listener_(std::move(listener)),
      ready_fds_(epoll_create1(EPOLL_CLOEXEC)),
      monotonic_ms_(std::move(monotonic_ms)),
      epoch_secs_(std::move(epoch_secs)),
      limits_(limits) {
  epoll_event event{.events = EPOLLIN, .data = {.fd = listener_.fd()}};
  if (!ready_fds_ || epoll_ctl(ready_fds_.get(), EPOLL_CTL_ADD, listener_.fd(), &event) != 0) {
    // The listener alone then wakes the loop; a request that comes after
    // its connection was taken waits for the next wake (a tick at most).
    BV_DEBUG(kCoreTarget, "Control socket: epoll: {}", Error::last_os().display());
    ready_fds_ = UniqueFd();
  }
}

void ControlService::watch(const Pending& p) {
  if (!ready_fds_) return;
  epoll_event event{.events = EPOLLIN, .data = {.fd = p.connection.get()}};
  (void)epoll_ctl(ready_fds_.get(), EPOLL_CTL_ADD, p.connection.get(), &event);
}

void ControlService::unwatch(const Pending& p) {
  // A connection whose client has closed its end stays readable.
  if (ready_fds_) (void)epoll_ctl(ready_fds_.get(), EPOLL_CTL_DEL, p.connection.get(), nullptr);
}

void ControlService::note_refusal(const PeerCredentials& peer, std::string_view what) {
  if (auto line = refusals_.refused(peer.uid, peer.pid, what, monotonic_ms_())) {
    BV_INFO(kCoreTarget, "{}", *line);
  }
}

void ControlService::accept_waiting() {
  // Everything waiting is taken, so that no user can hold the listener's
  // backlog; who may not stay is closed at once.
  for (;;) {
    auto accepted = listener_.accept();
    if (!accepted) {
      BV_DEBUG(kCoreTarget, "Control socket: {}", accepted.error().display());
      return;
    }
    if (!*accepted) return;
    UniqueFd connection = std::move(**accepted);
    auto peer = peer_credentials(connection.get());
    if (!peer) {
      BV_DEBUG(kCoreTarget, "Control socket: {}", peer.error().display());
      continue;
    }
    std::vector<uid_t> waiting;
    waiting.reserve(pending_.size());
    for (const Pending& p : pending_) waiting.push_back(p.peer.uid);
    const Admission admission = admit_connection(waiting, peer->uid, limits_);
    if (!admission.admit) {
      note_refusal(*peer, "a request (too many of its connections wait)");
      (void)write_all(connection.get(),
                      encode_reply(refused(fmt::format(
                          "uid {} has too many connections waiting for an answer", peer->uid))),
                      kRefusalTimeoutMs);
      continue;
    }
    if (admission.drop) {
      const Pending& dropped = pending_[*admission.drop];
      BV_DEBUG(kCoreTarget, "Control socket: closed a waiting connection of uid {} to make room",
               dropped.peer.uid);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(*admission.drop));
    }
    pending_.push_back(Pending{.connection = std::move(connection),
                               .peer = std::move(*peer),
                               .deadline_ms = monotonic_ms_() + kRequestTimeoutMs,
                               .got = {},
                               .line = std::nullopt});
    watch(pending_.back());
  }
}

std::optional<ControlReply::Verdict> ControlService::answer(Pending& p, nft::Firewall& firewall,
                                                            DaemonState& state) {
  ControlReply reply;
  const std::expected<std::string, Error>& line = *p.line;
  std::optional<ControlRequest::Kind> kind;
  if (!line) {
    reply = failed(line.error().display());
  } else if (auto request = decode_request(*line); !request) {
    reply = failed(request.error().display());
  } else if (request->kind == ControlRequest::Kind::Status) {
    kind = request->kind;
    if (auto refusal = status_refusal(p.peer, state)) {
      reply = std::move(*refusal);
    } else {
      // Made in shares, the loop going round between them.
      p.job = std::make_unique<StatusAnswer>(request->banned);
      return std::nullopt;
    }
  } else {
    kind = request->kind;
    reply = answer_request(*request, p.peer, firewall, state, epoch_secs_(), memory_.bans,
                           memory_.reload);
  }
  if (reply.verdict == ControlReply::Verdict::Refused) {
    note_refusal(p.peer, kind == ControlRequest::Kind::Unban ? "an unban request"
                                                               : "a status request");
  }
  return reply_to(p, std::move(reply));
}

std::optional<ControlReply::Verdict> ControlService::go_on(Pending& p, nft::Firewall& firewall,
                                                           const DaemonState& state,
                                                           std::uint64_t since_ms) {
  auto document = p.job->step(firewall, state, epoch_secs_(), memory_,
                              [&] { return monotonic_ms_() - since_ms < kStatusShareMs; });
  if (!document) return std::nullopt;
  p.job.reset();
  return reply_to(p, status_answer(std::move(*document)));
}

ControlReply::Verdict ControlService::reply_to(Pending& p, ControlReply reply) {
  const int timeout =
      reply.verdict == ControlReply::Verdict::Refused ? kRefusalTimeoutMs : kReplyTimeoutMs;
  const std::size_t size = reply.body.size();
  if (auto written = write_all(p.connection.get(), encode_reply(reply), timeout); !written) {
    BV_DEBUG(kCoreTarget, "Control socket: the reply was not taken: {}", written.error().display());
  }
  p.connection = UniqueFd();
  const ControlReply::Verdict verdict = reply.verdict;
  reply = ControlReply{};
  // A large answer (the bans of full sets) leaves its peak with the heap.
  if (size > kLargeReplyBytes) malloc_trim(0);
  return verdict;
}

void ControlService::serve(nft::Firewall& firewall, DaemonState& state) {
  for (const std::string& line : refusals_.due(monotonic_ms_())) BV_INFO(kCoreTarget, "{}", line);
  ListedBans& bans = memory_.bans;
  if (bans.sources && epoch_secs_() - bans.at >= kBansKeptSecs) {
    // Up to a full set's worth, kept no longer than it answers.
    const bool large = bans.sources->size() > 4096;
    bans = ListedBans{};
    if (large) malloc_trim(0);
  }
  accept_waiting();

  // What has come of each request; an idle connection past its time goes.
  const std::uint64_t now = monotonic_ms_();
  std::erase_if(pending_, [&](Pending& p) {
    if (p.line) return false;
    auto line = take_request_line(p.connection.get(), p.got);
    if (!line) {
      BV_DEBUG(kCoreTarget, "Control socket: {}", line.error().display());
      if (line.error().kind() == Error::Kind::Socket) return true;  // gone
      unwatch(p);
      p.line = std::unexpected(std::move(line.error()));
      return false;
    }
    if (*line) {
      unwatch(p);
      p.line = std::move(**line);
      return false;
    }
    return now >= p.deadline_ms;
  });

  // The status under way goes on for a serve's time; a bounded share of
  // answers follows, root's first, then in the order they came. A refusal
  // costs a line and is not counted; a status answer starts when none is
  // under way.
  std::size_t answered = 0;
  const auto counted = [&](std::optional<ControlReply::Verdict> verdict) {
    if (verdict && *verdict != ControlReply::Verdict::Refused) ++answered;
  };
  const auto under_way = [&] {
    return std::any_of(pending_.begin(), pending_.end(),
                       [](const Pending& p) { return p.job && p.connection; });
  };
  for (Pending& p : pending_) {
    if (p.job && p.connection) counted(go_on(p, firewall, state, now));
  }
  for (bool root : {true, false}) {
    for (Pending& p : pending_) {
      if (answered == kAnswersPerServe) break;
      if (!p.line || !p.connection || p.job || (p.peer.uid == 0) != root) continue;
      if (under_way() && is_status(*p.line)) continue;
      const auto verdict = answer(p, firewall, state);
      counted(verdict ? verdict : go_on(p, firewall, state, now));
    }
  }
  std::erase_if(pending_, [](const Pending& p) { return !p.connection; });
  ready_ = static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return p.line.has_value(); }));
}

}  // namespace brimvale

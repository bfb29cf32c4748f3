#include "daemon/control.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/count.h"
#include "base/logging.h"
#include "base/version.h"
#include "config/load.h"
#include "daemon/apply.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

/// A client has this long to send its request line after it connected.
constexpr std::uint64_t kRequestTimeoutMs = 5000;
/// The longest the loop waits for a client to take its reply (only root and
/// the status group get more than a line).
constexpr int kReplyTimeoutMs = 2000;
/// Connections whose request has not come yet; past this the oldest goes.
constexpr std::size_t kMaxPending = 16;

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

ControlReply status_reply(const PeerCredentials& peer, nft::Firewall& firewall,
                          const DaemonState& state) {
  const std::optional<std::string>& group = state.config.status_group;
  // Root needs no look into the group database.
  const std::optional<gid_t> gid = group && peer.uid != 0 ? group_id(*group) : std::nullopt;
  if (!may_ask(peer, gid)) {
    BV_INFO(kCoreTarget, "Refused a status request of uid {}, pid {}", peer.uid, peer.pid);
    return refused(group ? fmt::format("uid {} is neither root nor a member of the group '{}'",
                                       peer.uid, *group)
                         : fmt::format("uid {} is not root, and no status_group lets others ask",
                                       peer.uid));
  }
  auto report = daemon_status(firewall, state);
  if (!report) return failed("Unable to read the ruleset: " + report.error().display());
  return ControlReply{.verdict = ControlReply::Verdict::Ok, .body = status_json(*report)};
}

ControlReply unban_reply(const ControlRequest& request, const PeerCredentials& peer,
                         nft::Firewall& firewall) {
  if (peer.uid != 0) {
    BV_INFO(kCoreTarget, "Refused an unban request of uid {}, pid {}", peer.uid, peer.pid);
    return refused(fmt::format("uid {} is not root: only root may lift a ban", peer.uid));
  }
  const std::optional<AddressPrefix> source = banned_source(request.address);
  if (!source) {
    return failed(fmt::format("'{}' is not an IPv4 or IPv6 address", lossy_utf8(request.address)));
  }
  const std::string what = source->text();
  const std::string where =
      request.port ? fmt::format("port {}", *request.port) : std::string("every port");
  auto lifted = firewall.unban(*source, request.port);
  if (!lifted) {
    BV_ERROR(kCoreTarget, "Unban of {} on {} asked by uid {}, pid {} failed: {}", what, where,
             peer.uid, peer.pid, lifted.error().display());
    return failed("Unable to lift the ban: " + lifted.error().display());
  }
  BV_INFO(kCoreTarget, "Unban of {} on {} asked by uid {}, pid {}: {} lifted", what, where,
          peer.uid, peer.pid, count_of(*lifted, "ban", "bans"));
  return ControlReply{
      .verdict = ControlReply::Verdict::Ok,
      .body = *lifted == 0 ? fmt::format("{} is not banned on {}\n", what, where)
                           : fmt::format("{} lifted for {} on {}\n",
                                         count_of(*lifted, "ban", "bans"), what, where)};
}

}  // namespace

StatusReport report_of(const Config& config, const nft::TableReport& table) {
  StatusReport report;
  const std::vector<std::uint16_t> ports = config.port_numbers();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    PortReport port{.settings = config.port_settings(ports[i]),
                    .keys = config.port_key_names(ports[i]),
                    .status = i < table.ports.size() ? table.ports[i] : nft::PortStatus{},
                    .counting_since = std::nullopt,
                    .last_knock = std::nullopt};
    report.ports.push_back(std::move(port));
  }
  report.banned = table.banned;
  return report;
}

nft::Protection status_protection(const Config& config) {
  nft::Protection want{.ports = {}, .retired = {}, .global_exempt = config.global_exempt(),
                       .keep_closed = config.leave()};
  for (std::uint16_t port : config.port_numbers()) {
    want.ports.push_back(port_protection(config, port));
  }
  return want;
}

std::expected<StatusReport, Error> daemon_status(nft::Firewall& firewall,
                                                 const DaemonState& state) {
  auto table = firewall.report(status_protection(state.config));
  if (!table) return std::unexpected(std::move(table.error()));
  StatusReport report = report_of(state.config, *table);
  for (PortReport& port : report.ports) {
    const std::uint16_t number = port.settings.port;
    if (auto since = state.counting_since.find(number); since != state.counting_since.end()) {
      port.counting_since = since->second;
    }
    if (auto knock = state.last_knock.find(number); knock != state.last_knock.end()) {
      port.last_knock = knock->second;
    }
  }
  DaemonFacts facts{.pid = static_cast<std::int64_t>(getpid()),
                    .version = kVersion,
                    .config_path = state.config_path,
                    .loaded_at = state.loaded_at,
                    .reload_pending = false,
                    .reload_reason = {},
                    .records_unavailable = state.records_unavailable.value_or("")};
  // What a reload would find: the file as parsed, compared as the reload
  // compares it.
  auto on_disk = load_config(state.config_path);
  if (!on_disk) {
    facts.reload_pending = true;
    facts.reload_reason = "the file on disk does not load: " + on_disk.error().display();
  } else if (!(*on_disk == state.config)) {
    facts.reload_pending = true;
    facts.reload_reason = "the file on disk differs from the running configuration";
  }
  report.daemon = std::move(facts);
  return report;
}

ControlReply answer_request(const ControlRequest& request, const PeerCredentials& peer,
                            nft::Firewall& firewall, DaemonState& state) {
  switch (request.kind) {
    case ControlRequest::Kind::Status:
      return status_reply(peer, firewall, state);
    case ControlRequest::Kind::Unban:
      return unban_reply(request, peer, firewall);
  }
  return failed("unknown request");
}

bool ControlService::try_answer(Pending& p, nft::Firewall& firewall, DaemonState& state) {
  auto line = take_request_line(p.connection.get(), p.got);
  if (line && !*line) return monotonic_ms_() >= p.deadline_ms;  // not yet, or never
  ControlReply reply;
  auto peer = peer_credentials(p.connection.get());
  if (!line) {
    BV_DEBUG(kCoreTarget, "Control socket: {}", line.error().display());
    if (line.error().kind() == Error::Kind::Socket) return true;  // gone
    reply = failed(line.error().display());
  } else if (!peer) {
    reply = failed(peer.error().display());
  } else if (auto request = decode_request(**line); !request) {
    reply = failed(request.error().display());
  } else {
    reply = answer_request(*request, *peer, firewall, state);
  }
  if (auto written = write_all(p.connection.get(), encode_reply(reply), kReplyTimeoutMs);
      !written) {
    BV_DEBUG(kCoreTarget, "Control socket: the reply was not taken: {}", written.error().display());
  }
  return true;
}

void ControlService::serve(nft::Firewall& firewall, DaemonState& state) {
  for (;;) {
    auto accepted = listener_.accept();
    if (!accepted) {
      BV_DEBUG(kCoreTarget, "Control socket: {}", accepted.error().display());
      break;
    }
    if (!*accepted) break;
    if (pending_.size() == kMaxPending) pending_.erase(pending_.begin());
    pending_.push_back(Pending{.connection = std::move(**accepted),
                               .deadline_ms = monotonic_ms_() + kRequestTimeoutMs,
                               .got = {}});
  }
  std::erase_if(pending_, [&](Pending& p) { return try_answer(p, firewall, state); });
}

}  // namespace brimvale

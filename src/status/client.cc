#include "status/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>

#include "base/port_settings.h"
#include "config/load.h"
#include "firewall/nft_context.h"
#include "status/report.h"
#include "status/text.h"
#include "sys/control_socket.h"

namespace brimvale {
namespace {

/// The daemon is local: its answer at the port limit (4000) takes two to
/// three seconds on a busy machine, made in shares between the loop's
/// passes, and a request may wait behind a repair of the whole table (ten
/// seconds) and the status answers before it, made one at a time. Far
/// above all of it for a dozen clients at once, and still an end for a
/// daemon that hangs.
constexpr int kAskTimeoutMs = 60000;

constexpr std::string_view kNoDaemon = "No daemon answers in this network namespace";

constexpr std::string_view kTableForRoot = "only root may read the kernel's table";

/// Exit statuses: every port protected, and not (or no daemon running).
constexpr int kProtected = 0;
constexpr int kNotProtected = 3;

int write_report(const StatusReport& report, StatusFormat format, bool banned, std::ostream& out) {
  switch (format) {
    case StatusFormat::Text:
      out << status_text(report, banned);
      break;
    case StatusFormat::Json:
      out << status_json(report);
      break;
    case StatusFormat::Prometheus:
      out << status_prometheus(report);
      break;
  }
  out.flush();
  // Without a daemon nothing publishes a knock value: whatever the file
  // and the table hold, a monitor must not see that as fine.
  return report.daemon && report.all_protected() ? kProtected : kNotProtected;
}

/// What to do when a read failed for want of root (why: who may do it),
/// else nothing.
std::string not_root_hint(std::string_view why) {
  if (::geteuid() == 0) return {};
  return fmt::format("You are not root (uid {}): {}; run it as root\n", ::geteuid(), why);
}

/// The report of the file and the table, as status gave it before the
/// daemon could be asked. Not running, whatever it finds: exit 3.
int report_without_daemon(const std::string& config_path, StatusFormat format, bool banned,
                          ProtectionOf protection_of, std::ostream& out, std::ostream& err) {
  std::string hint;
  std::expected<Config, Error> config = load_config(config_path, nullptr, &hint);
  if (!config) {
    err << "Unable to load config: " << config.error().display() << '\n';
    if (!hint.empty()) err << hint << '\n';
    return kNotProtected;
  }
  auto context = nft::NftContext::create();
  if (!context) {
    err << "Unable to read the ruleset: " << context.error().display() << '\n'
        << not_root_hint(kTableForRoot);
    return kNotProtected;
  }
  nft::NftFirewall firewall(**context);
  auto table = firewall.report(protection_of(*config),
                               nft::ReportScope{.values = true, .bans = banned});
  if (!table) {
    err << "Unable to read the ruleset: " << table.error().display() << '\n'
        << not_root_hint(kTableForRoot);
    return kNotProtected;
  }
  StatusReport report = report_of(*config, *table);
  report.config_read = config_path;
  return write_report(report, format, banned, out);
}

/// The daemon's reply, or the exit status when there is none to use (the
/// reason written to err); nullopt when no daemon answers.
std::optional<std::expected<std::string, int>> ask(const ControlRequest& request, std::ostream& err) {
  auto path = control_socket_path(runtime_dir());
  if (!path) {
    err << "Unable to find the daemon's control socket: " << path.error().display() << '\n';
    return std::unexpected(1);
  }
  auto reply = ask_daemon(*path, request, kAskTimeoutMs);
  if (!reply) {
    if (no_daemon_listens(reply.error())) return std::nullopt;
    err << "Unable to ask the daemon: " << reply.error().display() << '\n';
    if (reply.error().os_code() == EACCES) {
      err << not_root_hint("the daemon answers root, and the members of its status_group");
    }
    return std::unexpected(1);
  }
  std::string body = reply->body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  switch (reply->verdict) {
    case ControlReply::Verdict::Ok:
      return reply->body;
    case ControlReply::Verdict::Refused:
      err << "The daemon refused the request: " << body << '\n';
      return std::unexpected(1);
    case ControlReply::Verdict::Failed:
      err << "The daemon could not answer: " << body << '\n';
      return std::unexpected(1);
  }
  return std::unexpected(1);
}

}  // namespace

int run_status(const std::string& config_path, StatusFormat format, bool banned,
               ProtectionOf protection_of, std::ostream& out, std::ostream& err) {
  const ControlRequest request{.kind = ControlRequest::Kind::Status, .address = {}, .port = {},
                               .banned = banned};
  auto answer = ask(request, err);
  if (!answer) {
    err << kNoDaemon << "; reading the configuration file and the ruleset\n";
    err.flush();
    return report_without_daemon(config_path, format, banned, protection_of, out, err);
  }
  if (!*answer) return answer->error();
  auto report = parse_status_json(**answer);
  if (!report) {
    err << report.error().display() << '\n';
    return 1;
  }
  return write_report(*report, format, banned, out);
}

int run_unban(const std::string& address, std::optional<std::uint16_t> port, std::ostream& out,
              std::ostream& err) {
  // Checked here too, so that a typing error is told before the daemon is
  // asked (and a blank cannot cut the request line).
  const auto parsed = AddressPrefix::parse(address);
  if (!parsed || address.find('/') != std::string::npos) {
    err << "'" << lossy_utf8(address) << "' is not an IPv4 or IPv6 address\n";
    return 2;
  }
  const ControlRequest request{.kind = ControlRequest::Kind::Unban, .address = address, .port = port};
  auto answer = ask(request, err);
  if (!answer) {
    err << kNoDaemon << ": unban needs the running daemon\n";
    return 1;
  }
  if (!*answer) return answer->error();
  out << **answer;
  out.flush();
  return 0;
}

}  // namespace brimvale

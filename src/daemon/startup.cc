// Process start-up in its fixed order: privileges, command line, logging,
// signals, configuration, first apply, main loop.
#include "daemon/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/count.h"
#include "base/logging.h"
#include "base/version.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/command_line.h"
#include "daemon/control.h"
#include "daemon/counting_since.h"
#include "daemon/environment.h"
#include "daemon/knock_records.h"
#include "daemon/signals.h"
#include "daemon/used_values.h"
#include "firewall/nft_context.h"
#include "protocol/clock.h"
#include "protocol/fingerprint.h"
#include "status/client.h"
#include "sys/control_socket.h"
#include "sys/journal_sink.h"
#include "sys/nft_set_elements.h"
#include "sys/nft_table_read.h"
#include "sys/privileges.h"

namespace brimvale {
namespace {

using log::kCoreTarget;

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int daemon_main_unguarded(int argc, char** argv);
int protect(nft::Firewall& firewall, SignalFlags& flags, const LoopEnvironment& env,
            DaemonState& state);

}  // namespace

int check_config(const std::string& config_path, CheckOptions options) {
  std::vector<ConfigWarning> warnings;
  std::string hint;
  std::expected<Config, Error> loaded = load_config(config_path, &warnings, &hint);
  // Each report goes whole to the stream of its verdict: a refused file's
  // warnings often say why it was refused.
  std::string report;
  for (const ConfigWarning& warning : warnings) report += fmt::format("Warning: {}\n", warning.text);
  if (!loaded) {
    report += fmt::format("Unable to load config: {}\n", loaded.error().display());
    if (!hint.empty()) report += hint + '\n';
    write_stderr(report);
    return 1;
  }
  if (options.verbose) {
    report += describe_effective_settings(*loaded);
    // To be compared with what `brimvale-knock fingerprint` shows a user.
    for (const auto& port : resolve(*loaded).ports) {
      if (port->psks.empty()) continue;
      report += fmt::format("port {} keys: {}\n", port->settings.port,
                            with_fingerprints(port->key_names, key_fingerprints(port->psks)));
    }
  }
  const std::string ports = count_of(loaded->ports.size(), "port", "ports");
  if (options.strict && !warnings.empty()) {
    write_stderr(report + fmt::format("Configuration loads ({}), but --strict refuses its {}\n",
                                      ports, count_of(warnings.size(), "warning", "warnings")));
    return 1;
  }
  report += fmt::format("Configuration OK: {}\n", ports);
  std::fputs(report.c_str(), stdout);
  const bool written = std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

int run_daemon(const std::string& config_path, SignalFlags& flags, const Connect& connect,
               const std::string& state_file) {
  std::vector<ConfigWarning> warnings;
  FileIdentity loaded_file;
  std::expected<Config, Error> loaded = load_config(config_path, &warnings, nullptr, &loaded_file);
  for (const ConfigWarning& warning : warnings) BV_WARN(kCoreTarget, "{}", warning.text);
  if (!loaded) {
    BV_ERROR(kCoreTarget, "Unable to load config: {}", loaded.error().display());
    BV_ERROR(kCoreTarget, "Fatal error, exiting");
    return 1;
  }

  BV_INFO(kCoreTarget, "Version {}, configuration '{}', {}", kVersion, config_path,
          count_of(loaded->ports.size(), "port", "ports"));
  std::optional<Connection> connection = connect();
  if (!connection) {
    return 1;
  }
  nft::Firewall& firewall = connection->firewall;
  const LoopEnvironment& env = connection->env;

  ResolvedConfig resolved = resolve(*loaded);
  DaemonState state{.config_path = config_path,
                    .state_file = state_file,
                    .config = std::move(*loaded),
                    .resolved = std::move(resolved),
                    .ports = {},
                    .loaded_at = env.epoch_secs(),
                    .records_unavailable = std::nullopt,
                    .loaded_file = loaded_file};
  try {
    return protect(firewall, flags, env, state);
  } catch (const std::exception& e) {
    // An allocation failure, say: the table must not stay behind with
    // nobody publishing into it.
    BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting: {}", e.what());
  }
  try {
    (void)try_cleanup(firewall, state.resolved);
  } catch (const std::exception&) {
  }
  return 1;
}

namespace {

int protect(nft::Firewall& firewall, SignalFlags& flags, const LoopEnvironment& env,
            DaemonState& state) {
  const std::string& state_file = state.state_file;
  const std::uint64_t now = env.epoch_secs();
  const std::vector<nft::HeldValue> used =
      state_file.empty() ? std::vector<nft::HeldValue>{}
                         : restore_used_values(state_file, state.config, now);
  // Before the first value is published: the knock records' group is bound
  // by then, so that no knock goes unrecorded.
  for (SideChannel* channel : env.side_channels) channel->serve(firewall, state);
  // The first transaction is the longest; the watchdog hears from us on
  // both sides of it.
  env.notifier->watchdog();
  // The daemon keeps its copies of the restored values from here on.
  auto applied = apply_config(firewall, state, state.resolved, now, Commit::Always, used);
  env.notifier->watchdog();
  if (!applied) {
    BV_ERROR(kCoreTarget, "Unable to set up nftables: {}", applied.error().display());
    BV_ERROR(kCoreTarget, "Fatal error, cleaning up and exiting");
    (void)try_cleanup(firewall, state.resolved);
    return 1;
  }

  // The kernel holds the used values now; a stale file must not bring them
  // back after a later crash.
  if (!state_file.empty() && ::unlink(state_file.c_str()) != 0 && errno != ENOENT) {
    BV_WARN(kCoreTarget, "Unable to remove '{}': {}", state_file, Error::last_os().display());
  }
  note_counters_restart(state, nullptr, now);
  BV_INFO(kCoreTarget, "Setup done, starting main loop");
  env.notifier->ready(protecting_status(state.config.ports.size()));
  const int status = run_loop(firewall, state, flags, env);
  return status;
}

}  // namespace

int daemon_main(int argc, char** argv) {
  try {
    return daemon_main_unguarded(argc, argv);
  } catch (const std::exception& e) {
    // Nothing of the ruleset was touched yet: run_daemon cleans up after
    // an exception of its own.
    BV_ERROR(kCoreTarget, "Fatal error, exiting: {}", e.what());
  } catch (...) {
    BV_ERROR(kCoreTarget, "Fatal error, exiting: unknown exception");
  }
  return 1;
}

namespace {

int daemon_main_unguarded(int argc, char** argv) {
  // Before anything can write: a closed stdout must give EPIPE, not a kill.
  ignore_sigpipe();

  // Before the command line, so that even --help fails without the right
  // privileges.
  if (auto reduced = reduce_to_net_admin(); !reduced) {
    const Error error = Error::caps(std::move(reduced.error()));
    write_stderr(fmt::format("Failed to drop caps, re-run as root?\n{}\n", error.display()));
    return 1;
  }

  const auto parsed = parse_command_line(argc, argv, std::cout, std::cerr);
  if (const auto* status = std::get_if<ExitStatus>(&parsed)) return status->code;
  const CommandLine& command_line = std::get<CommandLine>(parsed);

  // The check reads the file with the same reduced privileges as start-up,
  // and touches neither the ruleset nor the signal dispositions.
  if (command_line.check) {
    return check_config(command_line.config_path,
                        {.verbose = command_line.verbose, .strict = command_line.strict});
  }
  if (command_line.status) {
    const StatusFormat format = command_line.json         ? StatusFormat::Json
                                : command_line.prometheus ? StatusFormat::Prometheus
                                                          : StatusFormat::Text;
    return run_status(command_line.config_path, format, command_line.banned, status_protection,
                      std::cout, std::cerr);
  }
  if (command_line.unban) {
    return run_unban(command_line.unban_address, command_line.unban_port, std::cout, std::cerr);
  }

  if (auto logging = log::setup_logging(command_line.debug, native_journal()); !logging) {
    write_stderr(
        fmt::format("Failed to set up logging: {}\nFatal error, exiting\n", logging.error().debug()));
    return 1;
  }
  BV_INFO(kCoreTarget, "brimvale for nftables starting");

  // The handlers keep writing to the flags until the process ends.
  static SignalFlags flags;
  if (auto registered = register_signals(flags); !registered) {
    BV_ERROR(kCoreTarget, "Failed to register signal handlers: {}", registered.error().debug());
    BV_ERROR(kCoreTarget, "Fatal error, exiting");
    return 1;
  }

  // Everything below lives until the process ends; it is made once the
  // configuration has loaded, right before the ruleset is first touched.
  std::unique_ptr<ControlService> control;
  std::unique_ptr<nft::NftContext> context;
  std::unique_ptr<nft::NftFirewall> firewall;
  std::unique_ptr<SystemEnvironment> environment;
  LoopEnvironment loop;
  const Connect connect = [&]() -> std::optional<Connection> {
    const auto fatal = [](std::string_view line) {
      BV_ERROR(kCoreTarget, "{}", line);
      BV_ERROR(kCoreTarget, "Fatal error, exiting");
      return std::nullopt;
    };
    // Without the capability every nft command fails with a long text of
    // the library's; one line says what to do.
    if (!has_net_admin()) {
      return fatal(
          "brimvale-nftables needs CAP_NET_ADMIN: run it as root or give it that capability");
    }
    // A second daemon would share the table, and delete the first one's
    // protection when it exits: the control socket, which answers while
    // its daemon lives, keeps it out.
    auto listener = ControlListener::open(runtime_dir());
    if (!listener) {
      return fatal(listener.error().is_already_running()
                       ? std::string("Another brimvale-nftables is running in this network namespace")
                       : listener.error().display());
    }
    control = std::make_unique<ControlService>(
        std::move(*listener),
        [] {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(now.tv_nsec / 1'000'000);
        },
        // Served by the loop only, once the environment is made.
        [&environment] { return environment->epoch_secs(); });
    auto created = nft::NftContext::create();
    if (!created) return fatal(fmt::format("Unable to set up nftables: {}", created.error().display()));
    context = std::move(*created);
    // The value sets are read straight from the kernel, one dump each.
    context->read_sequence_sets_with([](std::span<const std::string> names) {
      return read_sequence_sets("brimvale", names);
    });
    // So is the table for status and the counters: no copy of the ruleset.
    context->read_tables_with([](std::span<const std::string> elements) {
      return nft::read_live_table("brimvale", elements);
    });
    // And in steps, for status, which the loop must not stand still for.
    context->read_tables_in_steps_with(nft_table_steps);
    // Before the event stream opens: every transaction it reports under
    // this id is the daemon's own.
    const std::optional<std::uint32_t> commit_port = commit_port_id(*context);
    if (!commit_port) {
      BV_DEBUG(kCoreTarget,
               "The netlink port of the daemon's commits could not be told: every change to "
               "the table is checked");
    }
    firewall = std::make_unique<nft::NftFirewall>(*context);
    auto wait_mask = block_daemon_signals();
    if (!wait_mask) {
      return fatal(
          fmt::format("Failed to register signal handlers: {}", wait_mask.error().debug()));
    }
    // Every deadline and knock value is counted from the epoch.
    if (auto now = read_epoch_secs(); !now) return fatal(now.error().display());
    auto opened = SystemEnvironment::open(*wait_mask, commit_port);
    if (!opened) return fatal(fmt::format("Unable to set up nftables: {}", opened.error().display()));
    environment = std::move(*opened);
    SystemEnvironment* env = environment.get();
    static KnockRecords records(open_nflog_records, [env] { return env->epoch_secs(); },
                                env->loop().monotonic_millis);
    env->add_side_channel(&records);
    env->add_side_channel(control.get());
    loop = environment->loop();
    return Connection{*firewall, loop};
  };
  return run_daemon(command_line.config_path, flags, connect, command_line.state_file);
}

}  // namespace

}  // namespace brimvale

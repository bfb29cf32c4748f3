/*
 * Turns the process arguments into the run's settings or an exit status, using CLI11. Each option
 * writes straight into a CommandLine field during parsing. Which subcommand ran is read from the
 * parser afterwards, and so is whether --port was given. A combination the parser cannot express
 * is rejected last. Help, version and usage errors are printed by CLI11 itself, and only their
 * status is returned.
 */
#include "daemon/command_line.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "base/version.h"
#include "config/config.h"

namespace brimvale {

std::variant<CommandLine, ExitStatus> parse_command_line(int argc, const char* const* argv,
                                                         std::ostream& out, std::ostream& err) {
  CLI::App app{"TCP Sequence number-based knocking; nftables based server protector",
               "brimvale-nftables"};
  app.set_version_flag("-V,--version", std::string("brimvale-nftables ") + kVersion, "Print version");

  CommandLine settings;
  // Defaults are stored before the options are registered, so capture_default_str shows them in
  // --help.
  settings.config_path = kDefaultConfigPath;
  app.add_flag("--debug", settings.debug, "Enable debug logging");
  app.add_option("-c,--config", settings.config_path, "Configuration path")
      ->type_name("CONFIG")
      ->capture_default_str();
  settings.state_file = kDefaultStateFile;
  app.add_option("--state-file", settings.state_file,
                 "Where used knock values are kept across a restart")
      ->type_name("PATH")
      ->capture_default_str();
  // The Option pointer is kept so --verbose and --strict can be declared to need it; without
  // --check, CLI11 rejects them as usage errors.
  CLI::Option* check = app.add_flag(
      "--check", settings.check, "Load and validate the configuration, print the result and exit");
  app.add_flag("--verbose", settings.verbose,
               "With --check: print each port's effective settings as well")
      ->needs(check);
  app.add_flag("--strict", settings.strict, "With --check: fail (status 1) on any warning too")
      ->needs(check);

  CLI::App* status = app.add_subcommand(
      "status",
      "Ask the running daemon for its status (without one: read the ruleset), report it and exit");
  CLI::Option* json = status->add_flag("--json", settings.json, "One JSON document for monitoring");
  status->add_flag("--prometheus", settings.prometheus,
                   "The counters in Prometheus' text exposition format")
      ->excludes(json);
  status->add_flag("--banned", settings.banned, "List the banned sources too");
  // -c works after the subcommand's name too.
  status->fallthrough();

  CLI::App* unban = app.add_subcommand(
      "unban", "Ask the running daemon to lift the bans of a source (IPv4 address or IPv6 /64)");
  unban->add_option("ADDRESS", settings.unban_address, "The banned source")->required();
  // A plain local is used because an optional cannot be bound directly. Whether it was given is
  // learned from port_option->count() after parsing.
  std::uint16_t unban_port = 0;
  CLI::Option* port_option =
      unban->add_option("--port", unban_port, "Only the ban on this port")
          ->type_name("PORT")
          ->check(CLI::Range(1, 65535));

  // Zero or one subcommand: status and unban cannot both be named.
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints help or the version to out and errors to err. It returns 0 for help and
    // version, non-zero otherwise.
    const int code = app.exit(e, out, err);
    out.flush();
    err.flush();
    // CLI11 numbers its usage errors from 100 up; ours is always 2.
    return ExitStatus{code == 0 ? 0 : 2};
  }
  settings.status = status->parsed();
  settings.unban = unban->parsed();
  // count() tells an absent --port apart from a given one. The 1..65535 range check already rules
  // out 0.
  if (settings.unban && port_option->count() > 0) settings.unban_port = unban_port;
  if (settings.check && (settings.status || settings.unban)) {
    // Either would run alone, the other not at all: say so instead.
    err << "--check and " << (settings.status ? "status" : "unban")
        << " cannot be used together: run one, then the other\n"
        << "Run with --help for more information.\n";
    err.flush();
    return ExitStatus{2};
  }
  return settings;
}

}  // namespace brimvale

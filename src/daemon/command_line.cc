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
  CLI::Option* check = app.add_flag(
      "--check", settings.check, "Load and validate the configuration, print the result and exit");
  app.add_flag("--verbose", settings.verbose,
               "With --check: print each port's effective settings as well")
      ->needs(check);
  app.add_flag("--strict", settings.strict, "With --check: fail (status 1) on any warning too")
      ->needs(check);

  CLI::App* status = app.add_subcommand(
      "status", "Report what the kernel holds for each configured port, and exit");
  status->add_flag("--json", settings.json, "One JSON document for monitoring");
  // -c works after the subcommand's name too.
  status->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    out.flush();
    err.flush();
    // CLI11 numbers its usage errors from 100 up; ours is always 2.
    return ExitStatus{code == 0 ? 0 : 2};
  }
  settings.status = status->parsed();
  if (settings.check && settings.status) {
    // Either would run alone, the other not at all: say so instead.
    err << "--check and status cannot be used together: run one, then the other\n"
        << "Run with --help for more information.\n";
    err.flush();
    return ExitStatus{2};
  }
  return settings;
}

}  // namespace brimvale

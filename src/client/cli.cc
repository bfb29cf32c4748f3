/*
 * Parses brimvale-knock's command line with CLI11 into one set of option structs per subcommand,
 * then calls the single run_* function for the parsed subcommand, which loads PSKs, does its work
 * and returns an exit status. Every failure goes through report, which writes one line and maps
 * the Error to its status; parse errors return 2 with a message that unknown_option may replace.
 * run_connect keeps a fixed order: check the output channels, read PSKs with the caller's
 * privileges, build the knock key, reduce capabilities to CAP_NET_ADMIN, open the knocked
 * connection, record its value, then relay or hand over the socket.
 */
#include "client/cli.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/defaults.h"
#include "base/version.h"
#include "client/capabilities.h"
#include "client/connector.h"
#include "client/exit_status.h"
#include "client/fd_passing.h"
#include "client/genpsk.h"
#include "client/knock_value.h"
#include "client/psk_source.h"
#include "client/relay.h"
#include "client/used_knocks.h"
#include "protocol/clock.h"
#include "protocol/fingerprint.h"
#include "protocol/host_psk.h"
#include "protocol/knock_key.h"
#include "sys/privileges.h"

namespace brimvale::knock {

namespace {

// file and env are filled by the option group that add_psk_options builds, which requires exactly
// one; load_psks reads the file when its name is non-empty and the environment variable otherwise.
struct PskOptions {
  std::string file;
  std::string env;
  /// The host each key read is a user key for: the host's PSK is derived
  /// from it and used in its place.
  std::optional<std::string> derive_for;
};

// port is held as 32 bits so that CLI11's range check sees any value given before run_value
// narrows it to 16 bits.
struct ValueOptions {
  std::uint32_t port = 0;
  std::uint64_t period = kDefaultPeriod;
  std::optional<std::uint64_t> at;
  bool json = false;
};

// psk_index counts from 1, and at most one of ipv4_only and ipv6_only can be set because the -6
// flag excludes -4.
struct ConnectCommand {
  std::string host;
  std::uint32_t port = 0;
  std::uint64_t period = kDefaultPeriod;
  std::uint32_t timeout_secs = 10;
  std::uint32_t psk_index = 1;
  bool fdpass = false;
  bool no_wait = false;
  bool ipv4_only = false;
  bool ipv6_only = false;
  bool verbose = false;
};

// require_option(1) makes giving neither source or both a parse error, so no PSK ever arrives from
// the command line itself.
void add_psk_options(CLI::App* command, PskOptions& psk) {
  auto* group = command->add_option_group(
      "PSK source", "Exactly one; PSKs are never taken from the command line");
  group->add_option("--psk-file", psk.file,
                    "File with one PSK per line (the bytes of the line without its line "
                    "feed; no empty lines, no CRLF)");
  group->add_option("--psk-env", psk.env,
                    "Environment variable whose whole value is one PSK");
  group->require_option(1);
}

// A period of 0 is refused by the range check; capture_default_str shows the default period in the
// help text.
void add_period_option(CLI::App* command, std::uint64_t& period) {
  command->add_option("--period", period, "Length of the knock period in seconds")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, kMaxPeriod));
}

// Without derive_for the keys are returned as read. With it, each one is replaced, in the same
// order, by the host PSK derived from it for that name, and the first failed derivation fails the
// whole list.
std::expected<PskList, Error> load_psks(const PskOptions& psk, std::ostream& err) {
  auto read = psk.file.empty() ? read_psk_env(psk.env) : read_psk_file(psk.file, err);
  if (!read || !psk.derive_for) return read;
  PskList derived;
  derived.reserve(read->size());
  for (const Secret& user_key : *read) {
    auto host_psk = derive_host_psk(user_key.bytes(), *psk.derive_for);
    if (!host_psk) return std::unexpected(std::move(host_psk.error()));
    derived.push_back(std::move(*host_psk));
  }
  return derived;
}

// The caller returns what this returns, since the exit status is chosen by exit_status from the
// error's kind.
int report(const Error& error, std::ostream& err) {
  // A clock before the epoch is told in the clock's own fixed words, without
  // the program's name, so that it stands apart from every other failure.
  if (error.kind() != Error::Kind::Clock) err << "brimvale-knock: ";
  err << error.display() << "\n";
  err.flush();
  return exit_status(error);
}

// The time comes from --at when given and from the clock otherwise; one line is written per PSK,
// and a failure stops the loop with the earlier lines already written.
int run_value(const ValueOptions& options, const PskOptions& psk_options, Streams io) {
  auto psks = load_psks(psk_options, io.err);
  if (!psks) return report(psks.error(), io.err);

  std::uint64_t t = 0;
  if (options.at) {
    t = *options.at;
  } else if (auto now = read_epoch_secs(); now) {
    t = *now;
  } else {
    return report(now.error(), io.err);
  }
  // --port is range-checked to 0..65535, so narrowing to 16 bits keeps its value.
  auto port = static_cast<std::uint16_t>(options.port);
  for (std::size_t i = 0; i < psks->size(); ++i) {
    auto key = KnockKey::create((*psks)[i].bytes(), port, options.period);
    if (!key) return report(key.error(), io.err);
    // i + 1 is the PSK's 1-based position in the order read, which the text and JSON forms show as
    // psk_index.
    auto reading = read_knock(*key, static_cast<std::uint32_t>(i + 1), port, t);
    if (!reading) return report(reading.error(), io.err);
    io.out << (options.json ? format_json(*reading) : format_text(*reading)) << "\n";
  }
  io.out.flush();
  return 0;
}

// What the server's `--check --verbose` and `status` show beside each key's
// name, so that the two can be compared without showing either key.
std::expected<std::string, Error> fingerprint_line(const Secret& psk, std::size_t index) {
  auto fingerprint = key_fingerprint(psk.bytes());
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return fmt::format("PSK {}: fingerprint {}", index, *fingerprint);
}

// Writes one "PSK n: fingerprint ..." line per key, numbered from 1, in the order the keys were
// read.
int run_fingerprint(const PskOptions& psk_options, Streams io) {
  auto psks = load_psks(psk_options, io.err);
  if (!psks) return report(psks.error(), io.err);
  for (std::size_t i = 0; i < psks->size(); ++i) {
    auto line = fingerprint_line((*psks)[i], i + 1);
    if (!line) return report(line.error(), io.err);
    io.out << *line << "\n";
  }
  io.out.flush();
  return 0;
}

int run_connect(const ConnectCommand& command, const PskOptions& psk_options, Streams io) {
  // A reader that goes away must show up as EPIPE in the relay, not kill us.
  ::signal(SIGPIPE, SIG_IGN);

  // Checked first so that a client without the capability fails with its fixed message before it
  // reads any PSK or spends a knock.
  if (!has_net_admin()) return report(Error::runtime(kNeedsNetAdmin), io.err);
  // Found out before knocking, since a knock spends the period's value.
  if (command.fdpass) {
    // --fdpass needs only standard output to carry a descriptor; relaying needs both descriptors,
    // and parent_command() is passed for its error wording.
    if (auto usable = check_fd_channel(io.out_fd); !usable) return report(usable.error(), io.err);
  } else if (auto relayable = check_relay_channels(io.in_fd, io.out_fd, parent_command());
             !relayable) {
    return report(relayable.error(), io.err);
  }

  auto port = static_cast<std::uint16_t>(command.port);
  std::optional<KnockKey> key;
  {
    // Read while the caller's privileges still apply: `sudo brimvale-knock`
    // must be able to read a PSK file that only its owner may read.
    auto psks = load_psks(psk_options, io.err);
    if (!psks) return report(psks.error(), io.err);
    // psk_index counts from 1: --psk-index 3 with two keys gives "--psk-index 3: only 2 PSKs were
    // given", and with one key "only 1 PSK was given".
    if (command.psk_index > psks->size()) {
      return report(
          Error::runtime(fmt::format("--psk-index {}: only {} PSK{} given",
                                          command.psk_index, psks->size(),
                                          psks->size() == 1 ? " was" : "s were")),
          io.err);
    }
    // Subtracting 1 stays in range because the option's check keeps psk_index at least 1 and the
    // test above keeps it at most the list's size.
    const Secret& psk = (*psks)[command.psk_index - 1];
    if (command.verbose) {
      auto line = fingerprint_line(psk, command.psk_index);
      if (!line) return report(line.error(), io.err);
      io.err << "brimvale-knock: knocking with " << *line;
      if (psk_options.derive_for) io.err << " (derived for " << *psk_options.derive_for << ")";
      io.err << "\n";
      io.err.flush();
    }
    // The key is built inside the block and moved into an optional, so it outlives the PSK list
    // and can be reset as soon as the connection attempt ends.
    auto created = KnockKey::create(psk.bytes(), port, command.period);
    if (!created) return report(created.error(), io.err);
    key.emplace(std::move(*created));
  }  // the PSKs are wiped here

  // From here until the sockets are prepared CAP_NET_ADMIN is all we need;
  // name resolution already runs without the rest.
  if (auto reduced = reduce_to_net_admin(); !reduced) {
    return report(Error::runtime(fmt::format("cannot reduce capabilities to CAP_NET_ADMIN: {}",
                                             reduced.error().display())),
                  io.err);
  }

  ConnectOptions options;
  options.host = command.host;
  options.port = port;
  // Neither flag gives AF_UNSPEC, so addresses of both families are resolved and tried.
  options.family = command.ipv4_only ? AF_INET : command.ipv6_only ? AF_INET6 : AF_UNSPEC;
  options.timeout = std::chrono::seconds(command.timeout_secs);
  options.no_wait = command.no_wait;
  options.verbose = command.verbose;
  std::optional<UsedKnockFile> used_file;
  // A used-knock file is opened only when used_knocks_dir yields a directory from XDG_RUNTIME_DIR
  // or HOME; otherwise options.value_used stays unset.
  if (auto dir = used_knocks_dir(std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"))) {
    used_file.emplace(*dir);
    // The lambda captures used_file and command by reference; both outlive
    // open_knocked_connection, the only call that can invoke it.
    options.value_used = [&used_file, &command](std::uint32_t value, std::uint64_t now) {
      return used_file->was_used(command.host, static_cast<std::uint16_t>(command.port), value,
                                 now);
    };
  }
  auto connection = open_knocked_connection(*key, options, io.err);
  key.reset();
  if (!connection) return report(connection.error(), io.err);

  // Only a connection that was accepted has spent its value for sure.
  if (used_file) {
    // The value and period end recorded come from the knock the connection actually used, which
    // may be a later period's than when the command started.
    UsedKnock use{command.host, port, connection->knock.value, connection->knock.period_end};
    const auto now = options.clock.now();
    if (!now) return report(now.error(), io.err);
    // A failed record is only a warning, since the connection is already open and usable.
    if (auto recorded = used_file->record(use, *now); !recorded) {
      io.err << "brimvale-knock: warning: " << recorded.error().display() << "\n";
      io.err.flush();
    }
  }

  if (command.fdpass) {
    if (auto sent = send_fd(io.out_fd, connection->socket.get()); !sent) {
      return report(sent.error(), io.err);
    }
    return 0;
  }
  // peer names the remote side in the relay's messages as "HOST port PORT".
  std::string peer = fmt::format("{} port {}", command.host, command.port);
  if (auto relayed = relay(io.in_fd, io.out_fd, connection->socket.get(), peer.c_str()); !relayed) {
    return report(relayed.error(), io.err);
  }
  return 0;
}

// --host is required for this subcommand, so every key loaded here is already a derived host PSK
// and is printed as its text.
int run_derive(const PskOptions& psk_options, Streams io) {
  auto psks = load_psks(psk_options, io.err);
  if (!psks) return report(psks.error(), io.err);
  for (const Secret& psk : *psks) io.out << psk.view() << "\n";
  io.out.flush();
  return 0;
}

int run_genpsk(Streams io) {
  if (auto written = write_new_psk(io.out); !written) return report(written.error(), io.err);
  return 0;
}

// True when every character after the first is a digit and there is at least one: "-1" and "-42"
// pass, "--" and "-v" do not. The first character is not looked at.
bool looks_like_number(std::string_view arg) {
  std::size_t digits = 0;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] >= '0' && arg[i] <= '9') ++digits;
  }
  return digits > 0 && digits == arg.size() - 1;
}

// CLI11 matches the operands before it complains about an unknown option, so
// `connect --psk abc HOST PORT` would be reported as a bad port. This names
// the first option that neither the program nor its command knows.
std::optional<std::string> unknown_option(CLI::App& app,
                                          std::initializer_list<CLI::App*> commands, int argc,
                                          const char* const* argv) {
  // current starts at the program and moves to a subcommand when an operand at the top level names
  // one; options are then looked up there first.
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return std::nullopt;
    // Operands, a lone "-" and negative numbers are not options; only while still at the top level
    // can an operand select a subcommand.
    if (arg.size() < 2 || arg[0] != '-' || looks_like_number(arg)) {
      if (current == &app) {
        for (CLI::App* command : commands) {
          if (command->get_name() == arg) current = command;
        }
      }
      continue;
    }
    std::string name;
    bool inline_value = false;
    // A long option's name ends at '=', e.g. "--psk=abc" gives "--psk" with its value inline; a
    // short option is its first two characters, e.g. "-v5" gives "-v" with "5" inline.
    if (arg.starts_with("--")) {
      std::size_t equals = arg.find('=');
      inline_value = equals != std::string_view::npos;
      name = std::string(arg.substr(0, equals));
    } else {
      name = std::string(arg.substr(0, 2));
      inline_value = arg.size() > 2;
    }
    const CLI::Option* option = current->get_option_no_throw(name);
    // Inside a subcommand the program's own options, such as --version, are still known.
    if (option == nullptr && current != &app) option = app.get_option_no_throw(name);
    if (option == nullptr) {
      if (current == &app) return fmt::format("unknown option {}", name);
      return fmt::format("{}: unknown option {}", current->get_name(), name);
    }
    // An option whose value may be left out takes no option as its value.
    const bool value_follows = i + 1 < argc && (option->get_expected_min() != 0 ||
                                                !std::string_view(argv[i + 1]).starts_with('-'));
    // Flags take no value and an inline value is already used up, so only a separate following
    // value is skipped over.
    if (option->get_type_size() != 0 && !inline_value && value_follows) ++i;
  }
  return std::nullopt;
}

// CLI11's messages may span lines; the contract is one line per error.
std::string one_line(std::string text) {
  // E.g. "bad port\nRun with --help\n" becomes "bad port Run with --help", trailing spaces
  // removed.
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int run_knock(int argc, const char* const* argv, Streams io) {
  CLI::App app{"Opens TCP connections whose SYN carries the knock value that "
               "brimvale-nftables expects, and prints knock values.",
               "brimvale-knock"};
  app.set_version_flag("-V,--version", std::string("brimvale-knock ") + kVersion);
  // Exactly one subcommand must be given, which the dispatch after parsing relies on.
  app.require_subcommand(1);

  PskOptions value_psk;
  ValueOptions value;
  auto* value_cmd = app.add_subcommand(
      "value", "Print the current knock value, one line per PSK, in the PSKs' order");
  value_cmd->add_option("--port", value.port, "TCP port the value is for")
      ->required()
      ->check(CLI::Range(0, 65535));
  add_period_option(value_cmd, value.period);
  // NonNegativeNumber refuses a negative --at before it reaches the unsigned field.
  value_cmd->add_option("--at", value.at,
                        "Compute for this time (seconds since the Unix epoch) instead of now")
      ->check(CLI::NonNegativeNumber);
  value_cmd->add_flag("--json", value.json,
                      "One JSON object per value: port, period, counter, value, seconds_left, "
                      "psk_index");
  add_psk_options(value_cmd, value_psk);

  PskOptions connect_psk;
  ConnectCommand connect;
  std::string connect_derive;
  auto* connect_cmd = app.add_subcommand(
      "connect",
      "Connect to HOST PORT with the knock in the SYN, then relay standard input and output "
      "(or hand the socket over with --fdpass)");
  connect_cmd->add_option("host", connect.host, "Host name or address")->required();
  connect_cmd->add_option("port", connect.port, "TCP port")
      ->required()
      ->check(CLI::Range(1, 65535));
  add_period_option(connect_cmd, connect.period);
  connect_cmd->add_option("--timeout", connect.timeout_secs,
                          "Seconds to wait for each address to accept the connection")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  connect_cmd->add_option("--psk-index", connect.psk_index,
                          "Which PSK to knock with, counting from 1 in the order given")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 20));
  connect_cmd->add_flag("--fdpass", connect.fdpass,
                        "Hand the connected socket to the parent over standard output "
                        "(a unix socket, as ssh's ProxyUseFdpass provides) and exit");
  auto* ipv4 = connect_cmd->add_flag("-4,--ipv4", connect.ipv4_only, "Use IPv4 addresses only");
  connect_cmd->add_flag("-6,--ipv6", connect.ipv6_only, "Use IPv6 addresses only")->excludes(ipv4);
  connect_cmd->add_flag("--no-wait", connect.no_wait,
                        "Fail instead of waiting for the next period when this period's "
                        "value is 0 or already spent");
  connect_cmd->add_flag("-v,--verbose", connect.verbose,
                        "Say on standard error which knock value is sent for which period");
  // Without NAME (or with an empty one, which CLI11 cannot tell apart) the
  // host's PSK is derived for HOST as given. Before the operands a bare
  // --derive would take HOST for its NAME: there it is --derive=NAME.
  auto* derive_opt = connect_cmd
                         ->add_option("--derive", connect_derive,
                                      "Take the PSK as a user key and knock with the PSK "
                                      "derived from it for NAME (default: HOST as given)")
                         ->expected(0, 1)
                         ->type_name("[NAME]");
  add_psk_options(connect_cmd, connect_psk);

  PskOptions fingerprint_psk;
  auto* fingerprint_cmd = app.add_subcommand(
      "fingerprint",
      "Print each PSK's fingerprint, one line per PSK in the PSKs' order: the server's "
      "`--check --verbose` and `status` show the same beside each key's name");
  // Unlike connect's --derive, this one needs a NAME, since no host operand exists to fall back
  // on.
  fingerprint_cmd->add_option("--derive", fingerprint_psk.derive_for,
                              "Take each PSK as a user key and print the fingerprint of the "
                              "PSK derived from it for host NAME")
      ->type_name("NAME");
  add_psk_options(fingerprint_cmd, fingerprint_psk);

  PskOptions derive_psk;
  auto* derive_cmd = app.add_subcommand(
      "derive",
      "Print the PSK of host NAME derived from each user key, one line per key in the keys' "
      "order: 64 hex digits for that host's configuration, which never needs the user key");
  derive_cmd
      ->add_option("--host", derive_psk.derive_for,
                   "The host's name, byte for byte as `connect --derive` will name it")
      ->required()
      ->type_name("NAME");
  add_psk_options(derive_cmd, derive_psk);

  auto* genpsk_cmd = app.add_subcommand(
      "genpsk", "Print a new random PSK: 32 random bytes as 64 hex digits");

  // CLI::Success is thrown for --help and --version; app.exit prints that output and returns its
  // status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e, io.out, io.err);
  } catch (const CLI::ParseError& e) {
    std::string text = one_line(e.what());
    if (auto unknown = unknown_option(
            app, {value_cmd, connect_cmd, fingerprint_cmd, derive_cmd, genpsk_cmd}, argc, argv)) {
      text = *unknown;
    }
    io.err << "brimvale-knock: " << text << " (see brimvale-knock --help)\n";
    io.err.flush();
    return 2;
  }

  try {
    // With exactly one subcommand required, reaching run_connect means connect was the one parsed.
    if (value_cmd->parsed()) return run_value(value, value_psk, io);
    if (genpsk_cmd->parsed()) return run_genpsk(io);
    if (fingerprint_cmd->parsed()) return run_fingerprint(fingerprint_psk, io);
    if (derive_cmd->parsed()) return run_derive(derive_psk, io);
    // count() is non-zero even for a bare --derive; its empty value then falls back to HOST as
    // given.
    if (derive_opt->count() != 0) {
      connect_psk.derive_for = connect_derive.empty() ? connect.host : connect_derive;
    }
    return run_connect(connect, connect_psk, io);
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; if a library does, say so on one
    // line instead of ending with an uncaught exception.
    return report(Error::runtime(fmt::format("internal error: {}", one_line(e.what()))),
                  io.err);
  }
}

}  // namespace brimvale::knock

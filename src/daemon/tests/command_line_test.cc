/*
 * Tests parse_command_line by giving it an argv with the program name in front and capturing what
 * it writes on its two string streams, and tests check_config by running it on a file in a
 * temporary directory while standard output and error are captured at the descriptor. A parse
 * yields either a CommandLine, whose flags are compared, or an ExitStatus: 0 for help and version
 * with text on stdout only, and 2 for usage errors with text on stderr and none on stdout. The
 * check cases compare the status and the exact lines on each stream, with the file's real path put
 * in wherever a message names it.
 */
#include "daemon/command_line.h"
#include "daemon/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "support/config_builder.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

// The parser's result together with everything it wrote on each stream, so each test can check
// that an outcome wrote only where it should.
struct Parsed {
  std::variant<CommandLine, ExitStatus> result;
  std::string out;
  std::string err;
};

// Prepends the program name as argv[0], as a real process receives it, so the test cases list only
// the arguments after it; the count passed is the size of the built argv.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "brimvale-nftables");
  const std::vector<const char*> argv = testing::c_argv(args);
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLineTest, ReadsDebugAndConfigPathWithItsDefault) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
    std::string path;
  };
  // The default path applies whenever -c is absent; the short, long and --config= forms all set
  // it, the order of options does not matter, and a path containing a space stays one argument.
  const Case cases[] = {
      {{}, false, "/etc/brimvale-nftables/config.yaml"},
      {{"--debug"}, true, "/etc/brimvale-nftables/config.yaml"},
      {{"-c", "/tmp/a.yaml"}, false, "/tmp/a.yaml"},
      {{"--config", "/tmp/b.yaml", "--debug"}, true, "/tmp/b.yaml"},
      {{"--config=/tmp/c.yaml"}, false, "/tmp/c.yaml"},
      {{"-c", "relative path.yaml"}, false, "relative path.yaml"},
  };
  // Every case must parse to a CommandLine and write nothing on either stream; the trace prints
  // the arguments of a failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parse(c.args);
    const auto* settings = std::get_if<CommandLine>(&parsed.result);
    ASSERT_NE(settings, nullptr) << parsed.err;
    EXPECT_EQ(settings->debug, c.debug);
    EXPECT_EQ(settings->config_path, c.path);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLineTest, ReadsCheckVerboseAndStrict) {
  struct Case {
    std::vector<std::string> args;
    bool check;
    bool verbose;
    bool strict;
  };
  // --verbose and --strict are accepted in any order and mixed with -c, but only together with
  // --check: alone they are usage errors, as the usage-error cases show.
  const Case cases[] = {
      {{}, false, false, false},
      {{"--check"}, true, false, false},
      {{"--check", "--verbose"}, true, true, false},
      {{"--verbose", "--check", "-c", "/tmp/a.yaml"}, true, true, false},
      {{"--check", "--strict"}, true, false, true},
      {{"--strict", "--verbose", "--check"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parse(c.args);
    const auto* settings = std::get_if<CommandLine>(&parsed.result);
    ASSERT_NE(settings, nullptr) << parsed.err;
    EXPECT_EQ(settings->check, c.check);
    EXPECT_EQ(settings->verbose, c.verbose);
    EXPECT_EQ(settings->strict, c.strict);
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLineTest, HelpGoesToStdoutWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // --help still wins when another valid flag comes before it.
    Parsed parsed = parse({"--debug", flag});
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(parsed.err, "");
    // The help text must name the description, every option, the CONFIG value name and the default
    // path.
    for (const char* text :
         {"TCP Sequence number-based knocking; nftables based server protector", "--debug",
          "Enable debug logging", "-c,--config", "CONFIG", "Configuration path",
          "/etc/brimvale-nftables/config.yaml", "--version", "--check", "--verbose",
          "--strict"}) {
      EXPECT_NE(parsed.out.find(text), std::string::npos) << text << " in\n" << parsed.out;
    }
  }
}

TEST(CommandLineTest, VersionGoesToStdoutWithStatusZero) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    Parsed parsed = parse({flag});
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 0);
    // The version line is exact: program name, one space, kVersion and a newline, and nothing else
    // on stdout.
    EXPECT_EQ(parsed.out, fmt::format("brimvale-nftables {}\n", kVersion));
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLineTest, UsageErrorsGoToStderrWithStatusTwo) {
  // Each case is refused with status 2, text on stderr and nothing on stdout: an unknown long or
  // short option, -c or --config without a value, a positional argument, -c given twice, and
  // --verbose or --strict without --check, also after status.
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"-x"},
      {"-c"},
      {"--config"},
      {"positional"},
      {"-c", "a.yaml", "-c", "b.yaml"},
      // Only the check has anything to be verbose or strict about.
      {"--verbose"},
      {"--debug", "--verbose"},
      {"--strict"},
      {"status", "--strict"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed parsed = parse(args);
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_NE(parsed.err, "");
  }
}

// status together with --check, in either order, and a stray argument after --check are refused
// with status 2.
TEST(CommandLineTest, CheckWithStatusOrAStrayArgumentIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "status"}, {"status", "--check"},
        {"--check", "stray.yaml"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed parsed = parse(args);
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 2);
    EXPECT_FALSE(parsed.err.empty());
  }
  // The exact message for --check with status, followed by the line that points to --help.
  EXPECT_EQ(parse({"--check", "status"}).err,
            "--check and status cannot be used together: run one, then the other\n"
            "Run with --help for more information.\n");
}

// ---------------------------------------------------------------------------
// --check: the verdict, its stream and status; after a refusal, the line
// that says what to write instead; with --strict, a warning fails.

struct CheckCase {
  // name only labels the trace; options go to check_config, status is its expected return, and out
  // and err are the exact lines expected on each stream, in order.
  const char* name;
  std::string yaml;
  CheckOptions options;
  int status;
  std::vector<std::string> out;  // {path} stands for the file's path
  std::vector<std::string> err;
};

// The warning for a file without ports: on its own it passes and goes to stdout before the
// verdict, but under --strict it fails the check and goes to stderr before the refusal.
constexpr const char* kNoPorts =
    "Warning: No ports configured: nothing is protected until a port is added and the "
    "configuration reloaded";

// Warnings go to stdout while the check passes and to stderr with the refusal when it fails;
// --verbose adds a summary line per port and its key names with a short fingerprint. Each refusal
// of a file is followed by a hint that says what to write for that port instead, and a misspelt
// key is reported as a warning before the validation error it causes.
TEST(CheckConfigTest, VerdictStatusAndHint) {
  const std::string clean =
      testing::YamlConfig().port(22, testing::YamlPort().psk("a long enough secret")).text();
  const std::string no_ports = testing::YamlConfig().text();
  // The refused files keep their text: the positions in the messages are
  // part of what is checked.
  const CheckCase cases[] = {
      {"clean", clean, {}, 0, {"Configuration OK: 1 port"}, {}},
      {"clean strict", clean, {.strict = true}, 0, {"Configuration OK: 1 port"}, {}},
      {"no ports", no_ports, {}, 0, {kNoPorts, "Configuration OK: 0 ports"}, {}},
      {"no ports strict", no_ports, {.strict = true}, 1, {},
       {kNoPorts, "Configuration loads (0 ports), but --strict refuses its 1 warning"}},
      {"two warnings strict verbose",
       "ports: {22: {psk: [{name: alice, key: short}]}}\ncolour: red\n",
       {.verbose = true, .strict = true}, 1, {},
       {"Warning: unknown key `colour` at line 2 column 1, ignored",
        "Warning: port 22 has a PSK shorter than 16 bytes: use a long random secret",
        "port 22: period 30, tolerance 10, reject false, PSKs 1, guess_limit 10, guess_ban 0, "
        "guess_exempt [], keys [alice]",
        "port 22 keys: alice (a03cd509d4)",
        "Configuration loads (1 port), but --strict refuses its 2 warnings"}},
      {"refused psk", "ports:\n  2225:\n    psk: 12345\n", {}, 1, {},
       {"Unable to load config: Unable to parse config at '{path}': ports.2225.psk: data did not "
        "match any variant of untagged enum PskPortConfig at line 3 column 10",
        "port 2225: a PSK is a quoted string, a list of quoted strings or {name, key}"}},
      {"refused placeholder, strict alike",
       "ports:\n  22:\n    psk: \"replace-with-a-long-random-secret\"\n", {.strict = true}, 1, {},
       {"Unable to load config: Unable to parse config at '{path}': ports.22.psk: the PSK is the "
        "placeholder `replace-with-a-long-random-secret` of the shipped example configuration, "
        "which anyone can read at line 3 column 10",
        "port 22: put a long random secret of your own in place of the placeholder "
        "(brimvale-knock genpsk prints one)"}},
      {"refused by validation, after the warning that explains it",
       "ports:\n  22:\n    pks: \"a long enough secret\"\n", {}, 1, {},
       {"Warning: unknown key `pks` at line 3 column 5, ignored (did you mean `psk`?)",
        "Unable to load config: Unable to validate config at '{path}': __all__: Validation error: "
        "Missing psk for ports [{\"ports\": Array [Number(22)]}]",
        "port 22: give it a `psk`, or give `global` one for every port"}},
  };
  // Another owner than root is a warning of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file as the daemon wants it";
  // One temporary directory serves every case; each case writes config.yaml into it again and uses
  // the path returned.
  testing::TempDir dir;
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("config.yaml", c.yaml);
    // Replaces the first {path} in each expected line with the real file path; 6 is the length of
    // "{path}", so a line such as "at '{path}'" becomes "at '/tmp/.../config.yaml'".
    const auto with_path = [&](std::vector<std::string> lines) {
      for (std::string& line : lines) {
        if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
      }
      return lines;
    };
    // check_config writes on the process's own standard descriptors rather than on streams it is
    // given, so both are captured at the descriptor level before the call.
    testing::FdCapture out(STDOUT_FILENO);
    testing::FdCapture err(STDERR_FILENO);
    const int status = check_config(path, c.options);
    const std::string err_text = err.finish();
    const std::string out_text = out.finish();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(testing::split_lines(out_text), with_path(c.out));
    EXPECT_EQ(testing::split_lines(err_text), with_path(c.err));
  }
}

TEST(CommandLineTest, ReadsStatusAndUnbanWithTheirOptions) {
  struct Case {
    std::vector<std::string> args;
    bool status, json, prometheus, banned, unban;
    std::string address;
    std::optional<std::uint16_t> port;
  };
  // status takes --json, --prometheus and --banned, and may be combined with -c; unban takes one
  // IPv4 or IPv6 address and an optional --port in either form, before or after the address;
  // unban_port stays empty when --port is absent.
  const Case cases[] = {
      {{"status"}, true, false, false, false, false, "", std::nullopt},
      {{"status", "--json", "--banned"}, true, true, false, true, false, "", std::nullopt},
      {{"status", "--prometheus", "-c", "/tmp/a.yaml"}, true, false, true, false, false, "", std::nullopt},
      {{"unban", "192.0.2.7"}, false, false, false, false, true, "192.0.2.7", std::nullopt},
      {{"unban", "2001:db8::1", "--port", "22"}, false, false, false, false, true, "2001:db8::1", 22},
      {{"unban", "--port=65535", "192.0.2.7"}, false, false, false, false, true, "192.0.2.7", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parse(c.args);
    const auto* settings = std::get_if<CommandLine>(&parsed.result);
    ASSERT_NE(settings, nullptr) << parsed.err;
    EXPECT_EQ(settings->status, c.status);
    EXPECT_EQ(settings->json, c.json);
    EXPECT_EQ(settings->prometheus, c.prometheus);
    EXPECT_EQ(settings->banned, c.banned);
    EXPECT_EQ(settings->unban, c.unban);
    EXPECT_EQ(settings->unban_address, c.address);
    EXPECT_EQ(settings->unban_port, c.port);
  }
  // Refused with status 2: --json with --prometheus, unban without an address or with two, port 0
  // or 65536 (only 1 to 65535 pass, as the 65535 case shows), status with unban, and --check with
  // unban.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--json", "--prometheus"}, {"unban"},
        {"unban", "192.0.2.7", "--port", "0"}, {"unban", "192.0.2.7", "--port", "65536"},
        {"unban", "192.0.2.7", "192.0.2.8"}, {"status", "unban", "192.0.2.7"},
        {"--check", "unban", "192.0.2.7"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed parsed = parse(args);
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 2);
    EXPECT_FALSE(parsed.err.empty());
  }
}

}  // namespace
}  // namespace brimvale

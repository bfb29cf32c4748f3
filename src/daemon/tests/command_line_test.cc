#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

struct Parsed {
  std::variant<CommandLine, ExitStatus> result;
  std::string out;
  std::string err;
};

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
  const Case cases[] = {
      {{}, false, "/etc/brimvale-nftables/config.yaml"},
      {{"--debug"}, true, "/etc/brimvale-nftables/config.yaml"},
      {{"-c", "/tmp/a.yaml"}, false, "/tmp/a.yaml"},
      {{"--config", "/tmp/b.yaml", "--debug"}, true, "/tmp/b.yaml"},
      {{"--config=/tmp/c.yaml"}, false, "/tmp/c.yaml"},
      {{"-c", "relative path.yaml"}, false, "relative path.yaml"},
  };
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

TEST(CommandLineTest, ReadsCheckAndVerbose) {
  struct Case {
    std::vector<std::string> args;
    bool check;
    bool verbose;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--check"}, true, false},
      {{"--check", "--verbose"}, true, true},
      {{"--verbose", "--check", "-c", "/tmp/a.yaml"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed parsed = parse(c.args);
    const auto* settings = std::get_if<CommandLine>(&parsed.result);
    ASSERT_NE(settings, nullptr) << parsed.err;
    EXPECT_EQ(settings->check, c.check);
    EXPECT_EQ(settings->verbose, c.verbose);
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLineTest, HelpGoesToStdoutWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    Parsed parsed = parse({"--debug", flag});
    const auto* status = std::get_if<ExitStatus>(&parsed.result);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(parsed.err, "");
    for (const char* text :
         {"TCP Sequence number-based knocking; nftables based server protector", "--debug",
          "Enable debug logging", "-c,--config", "CONFIG", "Configuration path",
          "/etc/brimvale-nftables/config.yaml", "--version", "--check", "--verbose"}) {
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
    EXPECT_EQ(parsed.out, fmt::format("brimvale-nftables {}\n", kVersion));
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(CommandLineTest, UsageErrorsGoToStderrWithStatusTwo) {
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"-x"},
      {"-c"},
      {"--config"},
      {"positional"},
      {"-c", "a.yaml", "-c", "b.yaml"},
      // Only the check has anything to be verbose about.
      {"--verbose"},
      {"--debug", "--verbose"},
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
  EXPECT_EQ(parse({"--check", "status"}).err,
            "--check and status cannot be used together: run one, then the other\n"
            "Run with --help for more information.\n");
}

TEST(CommandLineTest, ReadsStatusAndUnbanWithTheirOptions) {
  struct Case {
    std::vector<std::string> args;
    bool status, json, prometheus, banned, unban;
    std::string address;
    std::optional<std::uint16_t> port;
  };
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

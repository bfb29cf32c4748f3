/*
 * Exercises the helpers that turn an nft command's text and its raw result into text or an Error.
 * find_utf8_error must report where valid UTF-8 ends and how long the bad sequence is.
 * check_command_text must refuse any NUL byte and give the whole text back in the error.
 * command_result must map each combination of result code, output buffer and error buffer to text
 * or an Error, logging only at debug. Each table-driven case runs under SCOPED_TRACE, with a
 * LogCapture recording the logs it produces.
 */
#include "firewall/command_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace brimvale::nft {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using testing::nft_debug;
using namespace std::string_literals;

// With valid_up_to empty, the bytes must be accepted whole. An empty error_len means the input
// ends partway through a sequence, as in the "ends inside" cases, rather than at a bad byte.
struct Utf8Case {
  const char* what;
  std::string bytes;
  std::optional<std::size_t> valid_up_to;  // empty: valid
  std::optional<std::size_t> error_len;
};

TEST(FindUtf8ErrorTest, ReportsValidPrefixAndBadSequence) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", std::nullopt, std::nullopt},
      {"ascii listing", "table inet brimvale {\n}\n", std::nullopt, std::nullopt},
      {"two, three and four bytes", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt,
       std::nullopt},
      {"highest scalar", "\xf4\x8f\xbf\xbf", std::nullopt, std::nullopt},
      {"bad lead byte", "a\xff" "b", 1, 1},
      {"stray continuation", "\x80", 0, 1},
      {"overlong two bytes", "\xc0\x80", 0, 1},
      {"overlong three bytes", "\xe0\x80\x80", 0, 1},
      {"surrogate", "ab\xed\xa0\x80", 2, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1},
      {"second byte not continuation", "\xc3(", 0, 1},
      {"third byte not continuation", "\xe2\x82(", 0, 2},
      {"fourth byte not continuation", "x\xf0\x9f\x98(", 1, 3},
      {"ends inside two bytes", "ab\xc3", 2, std::nullopt},
      {"ends inside four bytes", "\xf0\x9f\x98", 0, std::nullopt},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Utf8Source> found = find_utf8_error(c.bytes);
    if (!c.valid_up_to) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(found->error_len, c.error_len);
  }
}

// The first check shows that trailing whitespace without a NUL is accepted. The three texts put
// the NUL at the start, the middle and the end. The s suffix keeps the embedded NUL in the
// std::string; a plain literal would stop at it.
TEST(CheckCommandTextTest, NulAnywhereNamesTheWholeText) {
  EXPECT_TRUE(check_command_text("add table inet brimvale\n    ").has_value());
  for (const std::string& cmd : {"\0add table inet brimvale"s, "add table\0inet brimvale"s,
                                "add table inet brimvale\0"s}) {
    SCOPED_TRACE(cmd.find('\0'));
    LogCapture logs;
    auto checked = check_command_text(cmd);
    ASSERT_FALSE(checked.has_value());
    const Error& e = checked.error();
    EXPECT_EQ(e.kind(), Error::Kind::NulError);
    EXPECT_EQ(e.cmd(), cmd);
    ASSERT_NE(e.nul_source(), nullptr);
    // The position is the index of the first NUL, and the error carries the full text, not just
    // the bytes before the NUL.
    EXPECT_EQ(e.nul_source()->position, cmd.find('\0'));
    EXPECT_EQ(e.nul_source()->bytes, cmd);
    EXPECT_EQ(e.display(), "CString construction error for '" + cmd + "'");
    EXPECT_TRUE(logs.records().empty());
  }
}

// result is the library's return code. A null output or error means no buffer was given, which the
// cases below treat differently from an empty one.
struct OutcomeCase {
  const char* what;
  int result;
  const char* output;
  const char* error;
  // Exactly one of the two is set.
  std::optional<std::string> text;
  std::optional<Error> failure;
  std::vector<LogRecord> logs;
};

TEST(CommandResultTest, EveryOutcome) {
  const std::string cmd = "list set inet brimvale valid_seq_22";
  const std::string listing = "table inet brimvale {\n\tset valid_seq_22 {\n\t}\n}\n";
  const std::string nft_error =
      "Error: No such file or directory\nlist set inet brimvale valid_seq_22\n"
      "                       ^^^^^^^^^^^^\n";
  // Success returns the output, or "" with no buffer, and ignores the error buffer. Any nonzero
  // code, even -1, is a failure that ignores the output and carries the error buffer. A null error
  // buffer becomes "Unspecified error". Bytes that are not UTF-8 give a utf8 error and no log. For
  // example, "Error: " is seven valid bytes, so the bad byte sits at 7 with length 1.
  const std::vector<OutcomeCase> cases = {
      {"success, no buffer", 0, nullptr, nullptr, "", {}, {nft_debug("Command gave no output")}},
      {"success, empty buffer", 0, "", nullptr, "", {}, {nft_debug("Command gave output: ")}},
      {"success, listing", 0, listing.c_str(), nullptr, listing, {},
       {nft_debug("Command gave output: " + listing)}},
      {"success drops a warning", 0, "", "Warning: something odd\n", "", {},
       {nft_debug("Command gave output: ")}},
      {"success, output not UTF-8", 0, "ok\xe2\x82", nullptr, {},
       Error::utf8_error(Utf8Source{2, std::nullopt}, cmd), {}},
      {"failure, no buffer", 1, nullptr, nullptr, {}, Error::nftables("Unspecified error"),
       {nft_debug("Command errored with no output")}},
      {"failure, empty buffer", 1, nullptr, "", {}, Error::nftables(""),
       {nft_debug("Command errored with output: ")}},
      {"failure, library message", 1, nullptr, nft_error.c_str(), {},
       Error::nftables(nft_error), {nft_debug("Command errored with output: " + nft_error)}},
      {"failure ignores bad output", -1, "\xff", nft_error.c_str(), {},
       Error::nftables(nft_error), {nft_debug("Command errored with output: " + nft_error)}},
      {"failure, error not UTF-8", 1, listing.c_str(), "Error: \xff\n", {},
       Error::utf8_error(Utf8Source{7, 1}, cmd), {}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto result = command_result(cmd, c.result, c.output, c.error);
    if (c.text) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *c.text);
    } else {
      // The streamed value is evaluated only when the assertion fails, which is exactly when
      // result holds a value.
      ASSERT_FALSE(result.has_value()) << *result;
      // The debug form names the variant and every field.
      EXPECT_EQ(result.error().debug(), c.failure->debug());
    }
    EXPECT_EQ(logs.records(), c.logs);
  }
}

TEST(CommandResultTest, Utf8ErrorDisplayNamesTheCommand) {
  auto result = command_result("list ruleset", 0, "\xc3", nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "UTF-8 error when parsing result of 'list ruleset'");
}

// Neither a success nor a failure reaches a sink installed this way.
TEST(CommandResultTest, NothingIsLoggedBelowDebug) {
  std::vector<LogRecord> seen;
  log::set_sink_for_testing(
      [&](log::Level level, std::string_view target, std::string_view message) {
        seen.push_back({level, std::string(target), std::string(message)});
      },
      false);
  (void)command_result("add table inet brimvale", 0, "", nullptr);
  (void)command_result("add table inet brimvale", 1, nullptr, nullptr);
  // The sink is reset so that later tests do not write into seen, which is gone once this test
  // returns.
  log::set_sink_for_testing({}, false);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace brimvale::nft

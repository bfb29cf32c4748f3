#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

using namespace std::string_literals;

struct RenderingCase {
  std::string name;
  Error error;
  std::string display;
  std::string debug;
};

std::vector<RenderingCase> rendering_cases() {
  return {
      {"nftables", Error::nftables("Unspecified error"), "nftables error: Unspecified error",
       R"(Nftables { msg: "Unspecified error" })"},
      {"nftables multi-line message",
       Error::nftables("Error: No such file or directory\ndelete table inet brimvale\n^^^^^^\n"),
       "nftables error: Error: No such file or directory\ndelete table inet brimvale\n^^^^^^\n",
       R"(Nftables { msg: "Error: No such file or directory\ndelete table inet brimvale\n^^^^^^\n" })"},
      {"nul error names the whole command, NUL included",
       Error::nul_error(NulSource{3, "add\0x"s}, "add\0x"s),
       "CString construction error for 'add\0x'"s,
       R"(NulError { source: NulError(3, [97, 100, 100, 0, 120]), cmd: "add\0x" })"},
      {"utf-8 error with a known bad length",
       Error::utf8_error(Utf8Source{2, 1}, "list set inet brimvale valid_seq_22"),
       "UTF-8 error when parsing result of 'list set inet brimvale valid_seq_22'",
       R"(Utf8Error { source: Utf8Error { valid_up_to: 2, error_len: Some(1) }, cmd: "list set inet brimvale valid_seq_22" })"},
      {"utf-8 error at the end of the input",
       Error::utf8_error(Utf8Source{7, std::nullopt}, "list chain inet brimvale input"),
       "UTF-8 error when parsing result of 'list chain inet brimvale input'",
       R"(Utf8Error { source: Utf8Error { valid_up_to: 7, error_len: None }, cmd: "list chain inet brimvale input" })"},
      {"config io", Error::config_io("/etc/brimvale-nftables/config.yaml", OsError{2}),
       "Unable to access config at '/etc/brimvale-nftables/config.yaml': No such file or "
       "directory (os error 2)",
       R"(ConfigIO { path: "/etc/brimvale-nftables/config.yaml", source: Os { code: 2, message: "No such file or directory" } })"},
      {"config io with a path that is not UTF-8", Error::config_io("/tmp/\xff.yaml", OsError{13}),
       "Unable to access config at '/tmp/\uFFFD.yaml': Permission denied (os error 13)",
       R"(ConfigIO { path: "/tmp/)" "\uFFFD" R"(.yaml", source: Os { code: 13, message: "Permission denied" } })"},
      {"config parse",
       Error::config_parse("c.yaml", {"EOF while parsing a value", "Error(\"EOF while parsing a value\")"}),
       "Unable to parse config at 'c.yaml': EOF while parsing a value",
       R"(ConfigParse { path: "c.yaml", source: Error("EOF while parsing a value") })"},
      {"config validation",
       Error::config_validation("c.yaml", {"period: Validation error: range [{}]", "Report"}),
       "Unable to validate config at 'c.yaml': period: Validation error: range [{}]",
       R"(ConfigValidation { path: "c.yaml", source: Report })"},
      {"init logging", Error::init_logging({"already set", "SetLoggerError(())"}),
       "Unable to init logging: already set", "InitLogging { source: SetLoggerError(()) }"},
      {"register signal", Error::register_signal(1, OsError{22}),
       "Unable to register signal 1: Invalid argument (os error 22)",
       R"(RegisterSignal { signal: 1, source: Os { code: 22, message: "Invalid argument" } })"},
      {"caps",
       Error::caps({"caps error: capset failure: Operation not permitted (os error 1)",
                    "CapsError"}),
       "Unable to drop capabilities: caps error: capset failure: Operation not permitted (os "
       "error 1)",
       "Caps { source: CapsError }"},
  };
}

TEST(ErrorTest, EveryVariantRendersItsDisplayTextAndDebugForm) {
  for (const RenderingCase& c : rendering_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTest, SameNftFailureReadsDifferentlyInTheTwoRenderings) {
  const Error error = Error::nftables("Unspecified error");
  EXPECT_EQ("Failed to apply config: " + error.display(),
            "Failed to apply config: nftables error: Unspecified error");
  EXPECT_EQ("Unable to clean up nftables: " + error.debug(),
            R"(Unable to clean up nftables: Nftables { msg: "Unspecified error" })");
}

TEST(ErrorTest, DebugQuoteEscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0here"s, R"("nul\0here")"},
      {"\x1b[1m", R"("\u{1b}[1m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"next\xC2\x85line", R"("next\u{85}line")"},  // C1 control NEL
      {"it's", R"("it's")"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\"caf\xC3\xA9 \xF0\x9F\x94\x91\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

TEST(ErrorTest, LossyUtf8ReplacesEachBadSequenceOnce) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"/etc/brimvale-nftables/config.yaml", "/etc/brimvale-nftables/config.yaml"},
      {"/srv/caf\xC3\xA9.yaml", "/srv/caf\xC3\xA9.yaml"},
      {"/tmp/\xff.yaml", "/tmp/" + r + ".yaml"},
      {"/tmp/\xfe\xff", "/tmp/" + r + r},
      {"a\xE2\x82" "b", "a" + r + "b"},         // truncated three-byte sequence
      {"end\xF0\x9F\x94", "end" + r},           // truncated at the end
      {"\xC0\xAF", r + r},                      // overlong '/'
      {"\xED\xA0\x80", r + r + r},              // surrogate half
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},  // a four-byte character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

TEST(ErrorTest, OsErrorCapturesErrnoAndNamesItsCode) {
  errno = ENOENT;
  const OsError error = OsError::last();
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{21}.display(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace brimvale

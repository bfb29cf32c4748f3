/*
 * Checks how Error renders and how it is inspected. It covers each constructor's display text and
 * debug form, the debug_quote escaping, the lossy_utf8 replacement, the OS code found through
 * wrapped sources, and the per-kind accessors and predicates. The cases are tables: one named row
 * per factory call, with its expected strings or values. A format change therefore shows as a
 * single named failing row.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace brimvale {
namespace {

using namespace std::string_literals;

// name labels a failure through SCOPED_TRACE; display is the plain message, and debug is the
// structured form in which strings are quoted and escaped.
struct RenderingCase {
  std::string name;
  Error error;
  std::string display;
  std::string debug;
};

// Worked numbers in the clock rows: {-1, 500'000'000} is half a second before the epoch. The
// time_t minimum gives 9223372036854775808, one past the largest int64, so that magnitude cannot
// come from negating the seconds as an int64. The nul rows use the s suffix so the embedded NUL
// stays inside the string.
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
      {"config io", Error::config_io("/etc/brimvale-nftables/config.yaml", Error::os(2)),
       "Unable to access config at '/etc/brimvale-nftables/config.yaml': No such file or "
       "directory (os error 2)",
       R"(ConfigIO { path: "/etc/brimvale-nftables/config.yaml", source: Os { code: 2, message: "No such file or directory" } })"},
      {"config io with a path that is not UTF-8", Error::config_io("/tmp/\xff.yaml", Error::os(13)),
       "Unable to access config at '/tmp/\uFFFD.yaml': Permission denied (os error 13)",
       R"(ConfigIO { path: "/tmp/)" "\uFFFD" R"(.yaml", source: Os { code: 13, message: "Permission denied" } })"},
      {"config parse",
       Error::config_parse("c.yaml", Error::text({"EOF while parsing a value",
                                                  "Error(\"EOF while parsing a value\")"})),
       "Unable to parse config at 'c.yaml': EOF while parsing a value",
       R"(ConfigParse { path: "c.yaml", source: Error("EOF while parsing a value") })"},
      {"config validation",
       Error::config_validation("c.yaml",
                                Error::text({"period: Validation error: range [{}]", "Report"})),
       "Unable to validate config at 'c.yaml': period: Validation error: range [{}]",
       R"(ConfigValidation { path: "c.yaml", source: Report })"},
      {"init logging", Error::init_logging(Error::text({"already set", "SetLoggerError(())"})),
       "Unable to init logging: already set", "InitLogging { source: SetLoggerError(()) }"},
      {"register signal", Error::register_signal(1, Error::os(22)),
       "Unable to register signal 1: Invalid argument (os error 22)",
       R"(RegisterSignal { signal: 1, source: Os { code: 22, message: "Invalid argument" } })"},
      {"caps with the capability call's error", Error::caps(Error::caps_error("capset", 1)),
       "Unable to drop capabilities: caps error: capset failure: Operation not permitted (os "
       "error 1)",
       R"x(Caps { source: Runtime { msg: "caps error: capset failure", source: Os { code: 1, message: "Operation not permitted" } } })x"},
      {"os", Error::os(2), "No such file or directory (os error 2)",
       R"x(Os { code: 2, message: "No such file or directory" })x"},
      {"text", Error::text({"the file is larger", "TooLarge { limit: 1 }"}), "the file is larger",
       "TooLarge { limit: 1 }"},
      {"yaml with keys and a place",
       Error::yaml("ports.22.period", "invalid type: string, expected u64", TextPosition{3, 13}),
       "ports.22.period: invalid type: string, expected u64 at line 3 column 13",
       R"x(Yaml { message: "ports.22.period: invalid type: string, expected u64", line: 3, column: 13 })x"},
      {"yaml at the root without a place", Error::yaml("", "EOF while parsing a value", {}),
       "EOF while parsing a value", R"x(Yaml { message: "EOF while parsing a value" })x"},
      {"caps error", Error::caps_error("capget", 22),
       "caps error: capget failure: Invalid argument (os error 22)",
       R"x(Runtime { msg: "caps error: capget failure", source: Os { code: 22, message: "Invalid argument" } })x"},
      {"socket", Error::socket("setsockopt(TCP_REPAIR)", 1),
       "setsockopt(TCP_REPAIR): Operation not permitted (os error 1)",
       R"x(Socket { step: "setsockopt(TCP_REPAIR)", source: Os { code: 1, message: "Operation not permitted" } })x"},
      {"instance lock", Error::instance_lock(22),
       "unable to take the instance lock: Invalid argument (os error 22)",
       R"x(Runtime { msg: "unable to take the instance lock", source: Os { code: 22, message: "Invalid argument" } })x"},
      {"already running", Error::already_running(),
       "another instance is running in this network namespace",
       R"x(AlreadyRunning { source: Os { code: 98, message: "Address already in use" } })x"},
      {"clock half a second before the epoch", Error::clock_before_epoch({-1, 500'000'000}),
       "Unable to calculate epoch time: the real-time clock reads 0.500000000 s before the Unix "
       "epoch",
       "Clock { seconds_before_epoch: 0.500000000 }"},
      {"clock at the earliest time it can read",
       Error::clock_before_epoch({std::numeric_limits<time_t>::min(), 0}),
       "Unable to calculate epoch time: the real-time clock reads 9223372036854775808.000000000 s "
       "before the Unix epoch",
       "Clock { seconds_before_epoch: 9223372036854775808.000000000 }"},
      {"crypto", Error::crypto("EVP_MD_CTX_new failed"), "OpenSSL error: EVP_MD_CTX_new failed",
       R"x(Runtime { msg: "OpenSSL error: EVP_MD_CTX_new failed" })x"},
      {"state file", Error::state_file("Refusing '/run/x': not a regular file"),
       "Refusing '/run/x': not a regular file",
       R"x(Runtime { msg: "Refusing '/run/x': not a regular file" })x"},
      {"state file with the OS error of its step",
       Error::state_file("Unable to open '/run/x'", Error::os(13)),
       "Unable to open '/run/x': Permission denied (os error 13)",
       R"x(Runtime { msg: "Unable to open '/run/x'", source: Os { code: 13, message: "Permission denied" } })x"},
      {"usage", Error::usage("--fdpass missing"), "--fdpass missing",
       R"x(Usage { msg: "--fdpass missing" })x"},
      {"runtime", Error::runtime("PSK file 'k' holds no PSK"), "PSK file 'k' holds no PSK",
       R"x(Runtime { msg: "PSK file 'k' holds no PSK" })x"},
  };
}

// Each row is checked in both renderings, and SCOPED_TRACE names the row that fails.
TEST(ErrorTest, EveryVariantRendersItsDisplayTextAndDebugForm) {
  for (const RenderingCase& c : rendering_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The same error read through two callers' prefixes: display gives the plain message and debug the
// structured one.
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

// A truncated sequence such as E2 82 becomes one U+FFFD. A byte that cannot start or continue a
// valid sequence here becomes its own U+FFFD: the overlong C0 AF gives two, the surrogate ED A0 80
// gives three, and F4 90 80 80 above U+10FFFF gives four.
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

// last_os reads errno when it is built, so errno is set just before the call.
TEST(ErrorTest, OsErrorCapturesErrnoAndNamesItsCode) {
  errno = ENOENT;
  const Error error = Error::last_os();
  EXPECT_EQ(error.kind(), Error::Kind::Os);
  EXPECT_EQ(error.os_code(), ENOENT);
  EXPECT_TRUE(error.is_not_found());
  EXPECT_EQ(error.display(), "No such file or directory (os error 2)");
  // Only ENOENT counts as not found; EISDIR (21) does not.
  EXPECT_EQ(Error::os(21).display(), "Is a directory (os error 21)");
  EXPECT_FALSE(Error::os(21).is_not_found());
}

// os_code follows the wrapped sources down to an Os error. It is 0 when there is none, as for
// nftables and a config parse around a yaml error. already_running carries EADDRINUSE of its own.
// is_not_found is true exactly when the code is ENOENT.
TEST(ErrorTest, TheOsErrorIsFoundThroughTheErrorsThatWrapIt) {
  struct Case {
    std::string name;
    Error error;
    int code;
  };
  const Case cases[] = {
      {"config io", Error::config_io("c.yaml", Error::os(ENOENT)), ENOENT},
      {"register signal", Error::register_signal(1, Error::os(EINVAL)), EINVAL},
      {"socket", Error::socket("connect", ETIMEDOUT), ETIMEDOUT},
      {"caps around a caps error", Error::caps(Error::caps_error("capset", EPERM)), EPERM},
      {"instance lock", Error::instance_lock(EACCES), EACCES},
      {"state file", Error::state_file("Unable to open 'f'", Error::os(ENOENT)), ENOENT},
      {"nftables", Error::nftables("boom"), 0},
      {"config parse of a yaml error",
       Error::config_parse("c.yaml", Error::yaml("", "EOF while parsing a value", {})), 0},
      {"already running", Error::already_running(), EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.os_code(), c.code);
    EXPECT_EQ(c.error.is_not_found(), c.code == ENOENT);
  }
}

// An accessor asked about a kind without that field gives an empty string, 0 or nullptr rather
// than failing.
TEST(ErrorTest, EachFieldAccessorAnswersForItsOwnKindsOnly) {
  const Error nft = Error::nftables("Unspecified error");
  // The s suffix keeps the trailing NUL, so cmd() is compared as a two-byte string.
  const Error nul = Error::nul_error(NulSource{1, "a\0"s}, "a\0"s);
  const Error config = Error::config_io("/etc/c.yaml", Error::os(2));
  const Error signal = Error::register_signal(15, Error::os(22));

  EXPECT_EQ(nft.msg(), "Unspecified error");
  EXPECT_EQ(nft.cmd(), "");
  EXPECT_EQ(nft.path(), "");
  EXPECT_EQ(nul.cmd(), "a\0"s);
  EXPECT_EQ(nul.msg(), "");
  EXPECT_EQ(config.path(), "/etc/c.yaml");
  EXPECT_EQ(config.msg(), "");
  EXPECT_EQ(config.cmd(), "");
  EXPECT_EQ(signal.signal(), 15);
  EXPECT_EQ(config.signal(), 0);
  // ASSERT rather than EXPECT, since the next line dereferences the source.
  ASSERT_NE(config.source(), nullptr);
  EXPECT_EQ(config.source()->kind(), Error::Kind::Os);
  EXPECT_EQ(nft.source(), nullptr);
}

// already_running is its own kind: an instance lock that fails with EADDRINUSE is not reported as
// already running.
TEST(ErrorTest, PredicatesNameTheirKinds) {
  EXPECT_TRUE(Error::already_running().is_already_running());
  EXPECT_FALSE(Error::instance_lock(EADDRINUSE).is_already_running());
  EXPECT_TRUE(Error::usage("bad").is_usage());
  EXPECT_FALSE(Error::runtime("bad").is_usage());
}

// The message carries both the signal number and the wrapped OS error text.
TEST(ErrorTest, ARegisteredSignalsFailureQuotesItsOsError) {
  EXPECT_EQ(Error::register_signal(15, Error::os(22)).display(),
            "Unable to register signal 15: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace brimvale

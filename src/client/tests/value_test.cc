// The `value` command and the command line as a whole, run in-process.

#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "client/cli.h"
#include "client/exit_status.h"
#include "client/knock_value.h"
#include "protocol/clock.h"
#include "support/test_support.h"

namespace brimvale::knock {
namespace {

// What one in-process run of the command line left behind: its exit status and all it wrote to
// each of its two streams.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Prepends the program name as argv[0], so callers give only what follows it, and hands run_knock
// fresh string streams in place of standard output and error.
RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), "brimvale-knock");
  const std::vector<const char*> argv = testing::c_argv(args);
  std::ostringstream out;
  std::ostringstream err;
  int status = run_knock(static_cast<int>(argv.size()), argv.data(), Streams{out, err});
  return {status, out.str(), err.str()};
}

// A PSK file in its own temporary folder, written with the given mode, 0600 unless another is
// passed.
class PskFile {
 public:
  // path_ is set from dir_.write, which works only because dir_ is declared before path_ and so is
  // constructed first.
  explicit PskFile(const std::string& content, mode_t mode = 0600)
      : path_(dir_.write("psk", content, mode)) {}
  std::string path() const { return path_.string(); }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;
};

// HMAC-SHA3-256 from OpenSSL's own MAC interface: a second derivation that
// shares no code with KnockKey.
std::uint32_t reference_value(const std::string& psk, std::uint16_t port, std::uint64_t period,
                              std::uint64_t t) {
  // The key is the port as two big-endian bytes, a colon, then the PSK: port 443 gives the bytes
  // 0x01 0xBB before the ':'.
  std::string key;
  key += static_cast<char>(port >> 8);
  key += static_cast<char>(port & 0xff);
  key += ':';
  key += psk;
  // The message is the counter t / period in decimal with no padding: t 29 at period 30 gives "0".
  std::string message = std::to_string(t / period);

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA3-256";
  // The digest name is a MAC parameter; its size 0 lets OpenSSL take the length from the string's
  // terminator.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char tag[32];
  size_t tag_len = 0;
  // The && chain stops at the first step that does not return 1; both objects are freed below
  // either way.
  bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1 &&
            EVP_MAC_final(ctx, tag, &tag_len, sizeof tag) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  // The value is the tag's first four bytes read as a big-endian 32-bit integer; the other 28
  // bytes play no part.
  return (std::uint32_t{tag[0]} << 24) | (std::uint32_t{tag[1]} << 16) |
         (std::uint32_t{tag[2]} << 8) | tag[3];
}

struct Vector {
  std::string psk;
  std::uint16_t port;
  std::uint64_t period;
  std::uint64_t t;
  std::uint32_t value;  // from `openssl dgst -sha3-256 -mac HMAC`
};

// The published test vectors (doc/design.md and the manual page).
const Vector kVectors[] = {
    {"correct horse battery staple", 22, 30, 1700000000, 282997548},
    {"p\xc3\xa4ssw\xc3\xb6rd", 443, 60, 1234567890, 4273935978},
    {"brimvale", 256, 86400, 4102444800, 2465273038},
    {"brimvale", 2222, 30, 29, 1680097179},  // counter 0: the message "0"
};

// Parameterised fixture: each element of kVectors becomes one instance of the test below.
class KnockClientValue : public ::testing::TestWithParam<Vector> {};

TEST_P(KnockClientValue, PrintsThePublishedVector) {
  const Vector& v = GetParam();
  // The PSK is written with a trailing line feed, which must not become part of the key, since the
  // value is compared with one from the bare PSK.
  PskFile file(v.psk + "\n");
  RunResult result = run({"value", "--port", std::to_string(v.port), "--period",
                          std::to_string(v.period), "--at", std::to_string(v.t), "--psk-file",
                          file.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, fmt::format("{}\n", v.value));
  EXPECT_EQ(result.err, "");
  // The vector is also checked against the independent derivation, so table, command and reference
  // all agree.
  EXPECT_EQ(reference_value(v.psk, v.port, v.period, v.t), v.value);
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnockClientValue, ::testing::ValuesIn(kVectors));

TEST(KnockClientValueCommand, AgreesWithAnIndependentHmacAcrossKeyLengthsAndTimes) {
  // 133 bytes of PSK fill the 136-byte HMAC block exactly; 134 make the key
  // longer than a block, so it is hashed first.
  const std::vector<std::string> psks = {"x", std::string(133, 'k'), std::string(134, 'k'),
                                         "trailing space "};
  // With the default period of 30, 899 and 900 fall in counters 29 and 30, 929 and 930 in 30 and
  // 31, and the last time is the largest uint64, which must still parse and divide.
  const std::uint64_t times[] = {0, 899, 900, 929, 930, 1'700'000'000, 18'446'744'073'709'551'615u};
  for (const std::string& psk : psks) {
    // These files hold the PSK with no line feed, so the last blank of "trailing space " must stay
    // part of the key.
    PskFile file(psk);
    for (std::uint64_t t : times) {
      SCOPED_TRACE(fmt::format("psk length {}, t {}", psk.size(), t));
      RunResult result = run({"value", "--port", "443", "--at", std::to_string(t),
                              "--psk-file", file.path()});
      // ASSERT ends the whole test at the first failing run, leaving the remaining cases unrun.
      ASSERT_EQ(result.status, 0) << result.err;
      // No --period is passed, so this holds only while the command's default period is 30.
      EXPECT_EQ(result.out, fmt::format("{}\n", reference_value(psk, 443, 30, t)));
    }
  }
}

TEST(KnockClientValueCommand, JsonHasOneObjectPerPskInFileOrder) {
  // Two PSKs, the second with no final line feed; psk_index counts them from 1 in file order.
  PskFile file("correct horse battery staple\nbrimvale");
  RunResult result = run({"value", "--port", "22", "--at", "1700000000", "--json",
                          "--psk-file", file.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  // 1700000000 = 56666666 * 30 + 20: ten seconds are left in the period.
  EXPECT_EQ(result.out,
            fmt::format("{{\"port\":22,\"period\":30,\"counter\":56666666,\"value\":282997548,"
                        "\"seconds_left\":10,\"psk_index\":1}}\n"
                        "{{\"port\":22,\"period\":30,\"counter\":56666666,\"value\":{},"
                        "\"seconds_left\":10,\"psk_index\":2}}\n",
                        reference_value("brimvale", 22, 30, 1700000000)));
}

TEST(KnockClientValueCommand, CounterAndSecondsLeftAtPeriodEdges) {
  PskFile file("brimvale\n");
  struct Edge {
    std::uint64_t t;
    std::uint64_t counter;
    std::uint64_t left;
  };
  // With period 60, t 0 is counter 0 with all 60 seconds left, 59 is its last second, 60 starts
  // counter 1, and 905 = 15 * 60 + 5 leaves 55.
  for (Edge edge : {Edge{0, 0, 60}, Edge{59, 0, 1}, Edge{60, 1, 60}, Edge{905, 15, 55}}) {
    SCOPED_TRACE(edge.t);
    RunResult result = run({"value", "--port", "22", "--period", "60", "--at",
                            std::to_string(edge.t), "--json", "--psk-file", file.path()});
    ASSERT_EQ(result.status, 0) << result.err;
    // Matching with the trailing comma keeps counter 1 from matching the start of 15.
    EXPECT_NE(result.out.find(fmt::format("\"counter\":{},", edge.counter)), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(fmt::format("\"seconds_left\":{},", edge.left)), std::string::npos)
        << result.out;
  }
}

TEST(KnockClientValueCommand, WithoutAtUsesTheClock) {
  PskFile file("brimvale\n");
  // The clock is read before and after the run, since a day may end between the command's reading
  // and either of these; either counter is accepted.
  std::uint64_t before = read_epoch_secs().value();
  RunResult result = run({"value", "--port", "22", "--period", "86400", "--json",
                          "--psk-file", file.path()});
  std::uint64_t after = read_epoch_secs().value();
  ASSERT_EQ(result.status, 0) << result.err;
  bool matches = false;
  for (std::uint64_t t : {before, after}) {
    matches = matches || result.out.find(fmt::format("\"counter\":{},", t / 86400)) !=
                             std::string::npos;
  }
  EXPECT_TRUE(matches) << result.out;
}

TEST(KnockClientValueCommand, TakesThePskFromTheEnvironment) {
  ::setenv("BRIMVALE_KNOCK_TEST_PSK", "correct horse battery staple", 1);
  RunResult result = run({"value", "--port", "22", "--at", "1700000000", "--psk-env",
                          "BRIMVALE_KNOCK_TEST_PSK"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "282997548\n");
  EXPECT_EQ(std::getenv("BRIMVALE_KNOCK_TEST_PSK"), nullptr) << "the PSK stays in the environment";
}

TEST(KnockClientValueCommand, RuntimeFailuresExitOneWithOneLine) {
  PskFile empty_line("first\n\nthird\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each runtime failure exits 1 with nothing on standard output and exactly this one line on
  // standard error, the OS error's text and number included.
  const Case cases[] = {
      {{"value", "--port", "22", "--psk-file", "/nonexistent/psks"},
       "brimvale-knock: cannot open PSK file '/nonexistent/psks': No such file or directory "
       "(os error 2)\n"},
      {{"value", "--port", "22", "--psk-file", empty_line.path()},
       fmt::format("brimvale-knock: PSK file '{}': line 2 is empty (an empty PSK is not "
                   "allowed)\n",
                   empty_line.path())},
      {{"value", "--port", "22", "--psk-env", "BRIMVALE_KNOCK_TEST_UNSET"},
       "brimvale-knock: environment variable BRIMVALE_KNOCK_TEST_UNSET (--psk-env) is not set\n"},
  };
  ::unsetenv("BRIMVALE_KNOCK_TEST_UNSET");
  // The variable was unset just above, so the --psk-env case finds it missing even if the
  // environment had set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(KnockClientValueCommand, UsageErrorsExitTwoWithOneLine) {
  PskFile file("brimvale\n");
  // The empty list runs with argv[0] alone; "knock" is no command; port 65536, period 0 and 86401,
  // and --at -1 are out of range, while period 86400 is accepted elsewhere.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"knock"},
      {"value", "--psk-file", file.path()},                                  // no --port
      {"value", "--port", "22"},                                             // no PSK source
      {"value", "--port", "22", "--psk-file", file.path(), "--psk-env", "X"},  // two sources
      {"value", "--port", "65536", "--psk-file", file.path()},
      {"value", "--port", "22", "--period", "0", "--psk-file", file.path()},
      {"value", "--port", "22", "--period", "86401", "--psk-file", file.path()},
      {"value", "--port", "22", "--at", "-1", "--psk-file", file.path()},
      {"value", "--port", "22", "--psk", "secret"},  // PSKs never on the command line
      {"connect", "127.0.0.1", "0", "--psk-file", file.path()},
      {"connect", "127.0.0.1", "22", "--timeout", "0", "--psk-file", file.path()},
      {"connect", "127.0.0.1", "22", "--psk-index", "0", "--psk-file", file.path()},
      {"connect", "127.0.0.1", "--psk-file", file.path()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_FALSE(result.err.empty());
    EXPECT_TRUE(result.err.starts_with("brimvale-knock: ")) << result.err;
    // The only line feed is the last byte, so the message is exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST(KnockClientValueCommand, VersionAndHelpGoToStandardOutput) {
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, fmt::format("brimvale-knock {}\n", kVersion));
  EXPECT_EQ(version.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  };
  // Each help request exits 0 and prints, on standard output alone, a text containing the given
  // string; connect's help is checked for two strings.
  for (const Case& c : {Case{{"--help"}, "connect"}, Case{{"connect", "--help"}, "--fdpass"},
                        Case{{"value", "--help"}, "--psk-file"},
                        Case{{"derive", "--help"}, "--host NAME"},
                        Case{{"connect", "--help"}, "--derive [NAME]"},
                        Case{{"fingerprint", "--help"}, "--derive NAME"}}) {
    RunResult help = run(c.args);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(c.mentions), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(KnockClientValueCommand, ShortVersionFlagIsTheLongOne) {
  RunResult longer = run({"--version"});
  // -V must give exactly the bytes that --version gives.
  RunResult shorter = run({"-V"});
  EXPECT_EQ(shorter.status, 0);
  EXPECT_EQ(shorter.out, longer.out);
  EXPECT_EQ(shorter.err, "");
}

// CLI11 would match the operands first and blame them (a port of
// "127.0.0.1"); the option nobody knows is what the user has to fix.
TEST(KnockClientValueCommand, AnUnknownOptionIsNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The unknown option is named whether it comes before or after the operands, and in its
  // --name=value form too; before any subcommand it is named without one.
  const Case cases[] = {
      {{"connect", "--psk", "abc", "127.0.0.1", "22"},
       "brimvale-knock: connect: unknown option --psk (see brimvale-knock --help)\n"},
      {{"connect", "127.0.0.1", "22", "--psk", "abc"},
       "brimvale-knock: connect: unknown option --psk (see brimvale-knock --help)\n"},
      {{"connect", "--period", "60", "--psk=abc", "127.0.0.1", "22"},
       "brimvale-knock: connect: unknown option --psk (see brimvale-knock --help)\n"},
      {{"connect", "-x", "127.0.0.1", "22", "--psk-env", "X"},
       "brimvale-knock: connect: unknown option -x (see brimvale-knock --help)\n"},
      {{"value", "--port", "22", "--psk", "secret"},
       "brimvale-knock: value: unknown option --psk (see brimvale-knock --help)\n"},
      {{"--bogus", "value", "--port", "22", "--psk-env", "X"},
       "brimvale-knock: unknown option --bogus (see brimvale-knock --help)\n"},
      {{"genpsk", "--length", "16"},
       "brimvale-knock: genpsk: unknown option --length (see brimvale-knock --help)\n"},
      // A --derive without NAME takes no option as its NAME.
      {{"connect", "127.0.0.1", "22", "--derive", "--psk", "abc"},
       "brimvale-knock: connect: unknown option --psk (see brimvale-knock --help)\n"},
      {{"derive", "--host", "h", "--psk", "abc"},
       "brimvale-knock: derive: unknown option --psk (see brimvale-knock --help)\n"},
      // Known options only: CLI11's own text stays.
      {{"connect", "127.0.0.1", "0", "--psk-env", "X"},
       "brimvale-knock: port: Value 0 not in range 1 to 65535 (see brimvale-knock --help)\n"},
  };
  // Each is a usage error: exit 2 and exactly the one expected line.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(KnockClientGenpsk, PrintsSixtyFourFreshHexDigits) {
  // Each run must print 64 lowercase hex digits and a line feed, 65 bytes in all.
  RunResult first = run({"genpsk"});
  RunResult second = run({"genpsk"});
  for (const RunResult& result : {first, second}) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.out.size(), 65u) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_EQ(result.out.find_first_not_of("0123456789abcdef"), 64u) << result.out;
  }
  // The two keys must differ between runs.
  EXPECT_NE(first.out, second.out);
}

// The fingerprint shows the key exactly as `connect` reads it: a file that
// holds the key in its YAML quotes, or with a blank more, shows another
// fingerprint than the server's; the line feed that ends a line is no part
// of the key.
TEST(KnockClientFingerprint, OneLinePerPskAsConnectReadsThem) {
  struct Case {
    const char* what;
    std::string content;
    std::string out;
  };
  // The first two cases share one fingerprint, since a final line feed is no part of the key;
  // quotes, a trailing space or tab and a leading space each change it.
  const Case cases[] = {
      {"the key and a line feed", "a long enough secret\n", "PSK 1: fingerprint 4af325c819\n"},
      {"the key without a line feed", "a long enough secret", "PSK 1: fingerprint 4af325c819\n"},
      {"in double quotes", "\"a long enough secret\"\n", "PSK 1: fingerprint 61cf36056e\n"},
      {"in single quotes", "'a long enough secret'\n", "PSK 1: fingerprint 3a92b16f89\n"},
      {"a trailing space", "a long enough secret \n", "PSK 1: fingerprint 06c3868729\n"},
      {"a trailing tab", "a long enough secret\t\n", "PSK 1: fingerprint 53805e1b9d\n"},
      {"a leading space", " a long enough secret\n", "PSK 1: fingerprint 257974c4b5\n"},
      {"two keys, in order", "one\ntwo\n",
       "PSK 1: fingerprint 1e831b3e80\nPSK 2: fingerprint 89e8082ad8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PskFile file(c.content);
    const RunResult result = run({"fingerprint", "--psk-file", file.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  ::setenv("BRIMVALE_KNOCK_TEST_PSK", "a long enough secret", 1);
  // The same key from the environment gives the same fingerprint as from the file.
  const RunResult from_env = run({"fingerprint", "--psk-env", "BRIMVALE_KNOCK_TEST_PSK"});
  EXPECT_EQ(from_env.out, "PSK 1: fingerprint 4af325c819\n");
  // A file connect refuses, fingerprint refuses alike.
  PskFile crlf("a long enough secret\r\n");
  const RunResult refused = run({"fingerprint", "--psk-file", crlf.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("carriage return"), std::string::npos) << refused.err;
}

// The published vectors of host PSKs derived from a user key (doc/design.md
// and the manual page); their derivation is checked apart from this code in
// the protocol's tests.
constexpr std::string_view kUserKey = "correct horse battery staple";
constexpr std::string_view kHost1Psk =
    "c42f67d327957402ea4b2e592b3bb2d4a4d59b5084c17c1157e7848f8428c15f";
constexpr std::string_view kHost2Psk =
    "94f830e493e6ae6dd60964cffdabf9c6629a51e188e0fdf12db24c8b0df3a449";

TEST(KnockClientDerive, PrintsTheHostsPskOneLinePerUserKey) {
  PskFile file(std::string(kUserKey) + "\n");
  // The same user key derives a different PSK for each host name.
  const RunResult one = run({"derive", "--host", "host1.example.org", "--psk-file", file.path()});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, fmt::format("{}\n", kHost1Psk));
  EXPECT_EQ(one.err, "");
  const RunResult other = run({"derive", "--host", "host2.example.org", "--psk-file", file.path()});
  EXPECT_EQ(other.out, fmt::format("{}\n", kHost2Psk));

  // Two user keys give one derived line each, in file order; the second key here is itself a host
  // PSK, read as a user key.
  PskFile two(fmt::format("{}\n{}\n", kUserKey, kHost1Psk));
  const RunResult both = run({"derive", "--host", "web-17", "--psk-file", two.path()});
  EXPECT_EQ(both.status, 0) << both.err;
  const RunResult first_only = run({"derive", "--host", "web-17", "--psk-file", file.path()});
  // Two lines of 64 hex digits and a line feed; the first must equal the output from the first key
  // alone.
  ASSERT_EQ(both.out.size(), 2 * 65u) << both.out;
  EXPECT_EQ(both.out.substr(0, 65), first_only.out);

  ::setenv("BRIMVALE_KNOCK_TEST_PSK", std::string(kUserKey).c_str(), 1);
  const RunResult from_env =
      run({"derive", "--host", "host1.example.org", "--psk-env", "BRIMVALE_KNOCK_TEST_PSK"});
  EXPECT_EQ(from_env.out, fmt::format("{}\n", kHost1Psk));
}

// What derive prints is a PSK file as it stands, and what genpsk prints is a
// user key: the other commands read both kinds alike.
TEST(KnockClientDerive, EveryCommandTakesEitherKindOfKey) {
  const RunResult user_key = run({"genpsk"});
  ASSERT_EQ(user_key.status, 0) << user_key.err;
  // genpsk's output, line feed included, is written unchanged and read back as a user key.
  PskFile user(user_key.out);
  const RunResult host_psk = run({"derive", "--host", "host1.example.org", "--psk-file",
                                  user.path()});
  ASSERT_EQ(host_psk.status, 0) << host_psk.err;
  ASSERT_EQ(host_psk.out.size(), 65u);
  EXPECT_EQ(host_psk.out.find_first_not_of("0123456789abcdef"), 64u) << host_psk.out;
  EXPECT_NE(host_psk.out, user_key.out);
  PskFile host(host_psk.out);
  // fingerprint --derive fingerprints the PSK derived for the host, so it must match the
  // fingerprint of the derived file itself.
  EXPECT_EQ(run({"fingerprint", "--derive", "host1.example.org", "--psk-file", user.path()}).out,
            run({"fingerprint", "--psk-file", host.path()}).out);

  // The first knock value of the published vector, from the derived key.
  PskFile vector_host(fmt::format("{}\n", kHost1Psk));
  const RunResult value = run({"value", "--port", "22", "--at", "1700000000", "--psk-file",
                               vector_host.path()});
  // The host PSK is keyed as its 64 hex characters of text, not as the bytes they spell, as
  // reference_value's use of the string shows.
  EXPECT_EQ(value.out, "2128922623\n");
  EXPECT_EQ(reference_value(std::string(kHost1Psk), 22, 30, 1700000000), 2128922623u);
}

TEST(KnockClientDerive, RefusesWithOneLineAndTheClientsExitStatus) {
  PskFile file(std::string(kUserKey) + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A missing --host is CLI11's required-option error and an empty or 254-byte name is the
  // command's own check, all exit 2; a file that cannot be opened is a runtime error, exit 1.
  const Case cases[] = {
      {{"derive", "--psk-file", file.path()},
       2,
       "brimvale-knock: --host is required (see brimvale-knock --help)\n"},
      {{"derive", "--host", "", "--psk-file", file.path()},
       2,
       "brimvale-knock: the host name is empty: a host's PSK is derived for its name\n"},
      {{"derive", "--host", std::string(254, 'h'), "--psk-file", file.path()},
       2,
       "brimvale-knock: the host name is 254 bytes long; a host name is at most 253 bytes\n"},
      {{"fingerprint", "--derive", "", "--psk-file", file.path()},
       2,
       "brimvale-knock: the host name is empty: a host's PSK is derived for its name\n"},
      {{"derive", "--host", "h", "--psk-file", "/nonexistent/user.key"},
       1,
       "brimvale-knock: cannot open PSK file '/nonexistent/user.key': No such file or directory "
       "(os error 2)\n"},
      {{"derive", "--host", "h"},
       2,
       "brimvale-knock: Exactly 1 option from [--psk-file,--psk-env] is required (see "
       "brimvale-knock --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// Mistakes that `connect` finds before it knocks, since a knock spends the
// period's value. (Root passes the capability check that comes first.)
TEST(KnockClientConnectCommand, RefusesBeforeKnocking) {
  // Runs only as root, since otherwise the capability check fails first and none of these messages
  // is reached.
  if (::geteuid() != 0) GTEST_SKIP() << "the capability check comes first";
  PskFile file("one\ntwo\n");
  int fds[2];
  // The pipe's ends go to run_knock in Streams; a pipe is no socket, which the --fdpass case's
  // ENOTSOCK error depends on.
  ASSERT_EQ(::pipe(fds), 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Most refusals here are runtime errors; only the overlong host name sets 2.
    int status = 1;
  };
  // The file holds two PSKs, so --psk-index 3 is past the end and is refused after parsing, exit
  // 1, unlike index 0.
  const Case cases[] = {
      {{"connect", "127.0.0.1", "22", "--psk-index", "3", "--psk-file", file.path()},
       "brimvale-knock: --psk-index 3: only 2 PSKs were given\n"},
      // --derive with or without NAME; before the operands only with its =NAME, since
      // it would take HOST for its NAME.
      {{"connect", "127.0.0.1", "22", "--derive", "--psk-index", "3", "--psk-file", file.path()},
       "brimvale-knock: --psk-index 3: only 2 PSKs were given\n"},
      {{"connect", "--derive=h", "127.0.0.1", "22", "--psk-index", "3", "--psk-file",
        file.path()},
       "brimvale-knock: --psk-index 3: only 2 PSKs were given\n"},
      {{"connect", "127.0.0.1", "22", "--derive", "h", "--psk-index", "3", "--psk-file",
        file.path()},
       "brimvale-knock: --psk-index 3: only 2 PSKs were given\n"},
      {{"connect", "127.0.0.1", "22", "--derive", std::string(254, 'h'), "--psk-file",
        file.path()},
       "brimvale-knock: the host name is 254 bytes long; a host name is at most 253 bytes\n",
       2},
      {{"connect", "127.0.0.1", "22", "--fdpass", "--psk-file", file.path()},
       "brimvale-knock: --fdpass: standard output is not a unix socket, so the connection "
       "cannot be handed over (Socket operation on non-socket (os error 88))\n"},
  };
  // Calls run_knock directly rather than through run(), to pass the pipe's ends in Streams;
  // standard output is not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "brimvale-knock");
    const std::vector<const char*> argv = testing::c_argv(args);
    std::ostringstream out;
    std::ostringstream err;
    int status = run_knock(static_cast<int>(argv.size()), argv.data(),
                           Streams{out, err, fds[0], fds[1]});
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.str(), c.err);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A period whose value is 0 cannot be knocked in: the next period's value is
// used, after waiting for it to begin.
TEST(KnockClientChooseKnock, SkipsPeriodsWhoseValueIsZero) {
  struct Case {
    std::uint64_t now;
    std::vector<std::uint64_t> zero_counters;
    std::uint32_t value;
    std::uint64_t wait;
  };
  // With period 30, 905 is counter 30, value 1030, sent at once; when 30 is zero the next period
  // starts at 930, 25 seconds on; with 30 and 31 zero it waits until 960, 31 seconds; at 900 the
  // wait to 930 is a whole 30.
  const Case cases[] = {
      {905, {}, 30 + 1000, 0},        // an ordinary period: send now
      {905, {30}, 31 + 1000, 25},     // wait for 930, the next period
      {929, {30, 31}, 32 + 1000, 31},  // two in a row: wait for 960
      {900, {30}, 31 + 1000, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    // The value function given to choose_knock: counter + 1000 for each 30-second counter, and 0
    // for each counter listed as zero.
    auto value_at = [&c](std::uint64_t t) -> std::expected<std::uint32_t, Error> {
      std::uint64_t counter = t / 30;
      for (std::uint64_t zero : c.zero_counters) {
        if (zero == counter) return 0;
      }
      return static_cast<std::uint32_t>(counter + 1000);
    };
    // choose_knock takes the value function, the current time and the period, and returns an
    // expected holding the value and the wait in seconds.
    const auto choice = choose_knock(value_at, c.now, 30);
    ASSERT_TRUE(choice) << choice.error().display();
    EXPECT_EQ(choice->value, c.value);
    EXPECT_EQ(choice->wait_secs, c.wait);
  }
}

TEST(KnockExitStatus, FollowsTheErrorsKind) {
  struct Case {
    Error error;
    int status;
  };
  // Usage errors exit 2; runtime, socket and crypto errors exit 1; a clock before the epoch exits
  // 101.
  const Case cases[] = {
      {Error::usage("--port 65536"), 2},
      {Error::runtime("PSK file 'k' holds no PSK"), 1},
      {Error::socket("connect", ETIMEDOUT), 1},
      {Error::crypto("EVP_MD_CTX_new failed"), 1},
      {Error::clock_before_epoch({-1, 0}), 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(exit_status(c.error), c.status);
  }
}

}  // namespace
}  // namespace brimvale::knock

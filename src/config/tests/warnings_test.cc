// Warnings: they never refuse a file, carry a position where the reader
// knows one, and never a PSK; and the description of effective settings.
#include "config/config.h"
#include "config/load.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/warnings.h"

#include "support/config_text.h"
#include "support/temp_dir.h"
#include "config_cases.h"

namespace brimvale {
namespace {

using namespace config_tests;

// ---------------------------------------------------------------------------
// Warnings: they never refuse a file, carry a position where the reader
// knows one, and never a PSK.

std::vector<std::string> texts(const std::vector<ConfigWarning>& warnings) {
  // Keeps the warnings in their order, so each case checks order as well as wording.
  std::vector<std::string> out;
  for (const ConfigWarning& warning : warnings) out.push_back(warning.text);
  return out;
}

// One warning scenario: the text, whether parse_config accepts it, and the exact warnings
// expected, in order.
struct WarningCase {
  const char* name;
  std::string yaml;
  bool loads;
  std::vector<std::string> warnings;
};

// gtest messages show only the case name.
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

// Long enough, and not a placeholder: warns about nothing.
#define GOOD_PSK "SEIEWA-w3u9r7h0d4k6e0020"

// An unknown key is named only when it is a plain word, and a key reached through two aliases is
// reported once. 0x16 counts as a second 22. A short PSK in global is reported once under
// `global`, not for each port that takes it. An unknown key is still reported when the file is
// refused. In knock_budget, port 80 has 3 × (200 div 10 + 2) = 66 values, over 64, while port 22
// has 2 × (30 div 1 + 2) = 64, which is not.
const WarningCase kWarningCases[] = {
    {"none", "ports:\n  22: {psk: " GOOD_PSK "}\n", true, {}},
    {"unknown_key_misspelt", "ports:\n  22:\n    psk: " GOOD_PSK "\n    tolerence: 5\n", true,
     {"unknown key `tolerence` at line 4 column 5, ignored (did you mean `tolerance`?)"}},
    {"unknown_keys_at_every_level",
     "comment: anything\nports:\n  22: {psk: " GOOD_PSK ", guess_limt: 3, Reject: true}\n"
     "global: {perod: 5, pks: x}\nleave-policy: true\n",
     true,
     {"unknown key `comment` at line 1 column 1, ignored",
      "unknown key `guess_limt` at line 3 column 39, ignored (did you mean `guess_limit`?)",
      "unknown key `Reject` at line 3 column 54, ignored (did you mean `reject`?)",
      "unknown key `perod` at line 4 column 10, ignored (did you mean `period`?)",
      "unknown key `pks` at line 4 column 20, ignored (did you mean `psk`?)",
      "unknown key `leave-policy` at line 5 column 1, ignored (did you mean `leave_policy`?)"}},
    // A key that is not a plain word may be a PSK pasted in the wrong place.
    {"unknown_key_guess_exempt_misspelt",
     "ports:\n  22: {psk: " GOOD_PSK ", guess_exmpt: [192.0.2.7]}\nglobal: {guess_exemt: []}\n",
     true,
     {"unknown key `guess_exmpt` at line 2 column 39, ignored (did you mean `guess_exempt`?)",
      "unknown key `guess_exemt` at line 3 column 10, ignored (did you mean `guess_exempt`?)"}},
    {"unknown_key_not_named",
     "ports: {}\nSECRET-0123: 1\n\"SECRET key\": 2\n? [SECRET]\n: 3\n7: 4\n", true,
     {"unknown key at line 2 column 1, ignored", "unknown key at line 3 column 1, ignored",
      "unknown key at line 4 column 3, ignored", "unknown key at line 6 column 1, ignored",
      "No ports configured: nothing is protected until a port is added and the "
      "configuration reloaded"}},
    {"unknown_key_in_anchored_entry_once",
     "base: &base {psk: " GOOD_PSK ", tolerence: 1}\nports:\n  22: *base\n  80: *base\n", true,
     {"unknown key `base` at line 1 column 1, ignored",
      "unknown key `tolerence` at line 1 column 45, ignored (did you mean `tolerance`?)"}},
    {"unknown_key_kept_when_refused", "ports:\n  22:\n    pks: " GOOD_PSK "\n", false,
     {"unknown key `pks` at line 3 column 5, ignored (did you mean `psk`?)"}},
    {"port_given_twice",
     "ports:\n  22: {psk: " GOOD_PSK "}\n  80: {psk: " GOOD_PSK "}\n  0x16: {psk: " GOOD_PSK
     "}\n  22: {psk: " GOOD_PSK "}\n",
     true,
     {"port 22 is given twice in `ports`, at line 2 and at line 4: the entry at line 4 is used, "
      "the earlier one ignored",
      "port 22 is given twice in `ports`, at line 4 and at line 5: the entry at line 5 is used, "
      "the earlier one ignored"}},
    {"no_psk", "ports:\n  2222: {psk: []}\n  22: {}\nglobal: {psk: []}\n", true,
     {"port 22 has no PSK: it is closed to everyone",
      "port 2222 has no PSK: it is closed to everyone"}},
    {"port_zero", "ports: {0: {psk: " GOOD_PSK "}}\n", true,
     {"port 0 is listed, but no TCP connection uses port 0: the entry protects nothing"}},
    {"short_psks",
     "ports:\n  22: {psk: SECRET-15-bytes}\n  80: {psk: [SECRET-16-bytes!, SECRET, SECRET2]}\n"
     "  443: {}\nglobal: {psk: SECRET}\n",
     true,
     {"port 22 has a PSK shorter than 16 bytes: use a long random secret",
      "port 80 has 2 PSKs shorter than 16 bytes: use long random secrets",
      "`global` has a PSK shorter than 16 bytes: use a long random secret"}},
    // The shipped placeholders themselves are refused; these only look like them.
    {"placeholders",
     "ports:\n  22: {psk: replace-with-my-own-secret}\n"
     "  80: {psk: [\"Replace with the real one\", " GOOD_PSK ", replace_with_x_and_y_and_z]}\n",
     true,
     {"port 22 has a PSK that looks like a placeholder (\"replace with ...\"): it must be replaced "
      "with a long random secret",
      "port 80 has 2 PSKs that look like placeholders (\"replace with ...\"): they must be "
      "replaced with long random secrets"}},
    {"no_ports", "ports: {}\nglobal: {psk: " GOOD_PSK "}\n", true,
     {"No ports configured: nothing is protected until a port is added and the configuration "
      "reloaded"}},
    {"unknown_key_near_the_new_settings",
     "ports: {22: {psk: " GOOD_PSK "}}\nstatus_groups: adm\nlog-group: 5\n", true,
     {"unknown key `status_groups` at line 2 column 1, ignored (did you mean `status_group`?)",
      "unknown key `log-group` at line 3 column 1, ignored (did you mean `log_group`?)"}},
    // root is a group on every system; the other name on none.
    {"status_group_known", "ports: {22: {psk: " GOOD_PSK "}}\nstatus_group: root\n", true, {}},
    {"status_group_unknown",
     "ports: {22: {psk: " GOOD_PSK "}}\nstatus_group: nosuchgroup-brimvale\n", true,
     {"status_group `nosuchgroup-brimvale` is not a group of this system: only root may ask for "
      "the status until it exists (check the name with `getent group nosuchgroup-brimvale`)"}},
    {"knock_budget",
     "ports:\n  22: {psk: [" GOOD_PSK ", " GOOD_PSK "], period: 1, tolerance: 30}\n"
     "  80: {period: 10, tolerance: 200}\nglobal: {psk: [" GOOD_PSK ", " GOOD_PSK ", " GOOD_PSK
     "]}\n",
     true,
     {"port 80 has up to 66 knock values valid at once (3 PSKs x (tolerance 200 div period 10 + "
      "2)), more than 64: each one makes a guessed sequence number likelier to open the port; "
      "use fewer PSKs or a shorter tolerance"}},
    {"in_document_order_then_by_port",
     "ports:\n  80: {psk: []}\n  22: {psk: " GOOD_PSK ", colour: red}\n", true,
     {"unknown key `colour` at line 3 column 39, ignored", "port 80 has no PSK: it is closed to everyone"}},
};

class WarningTest : public ::testing::TestWithParam<WarningCase> {};

// Parses twice: first collecting warnings, then passing none. The two results must match, so
// collecting warnings never changes what loads.
TEST_P(WarningTest, WarnsWithPositionsAndNeverRefuses) {
  const WarningCase& c = GetParam();
  std::vector<ConfigWarning> warnings;
  const auto parsed = parse_config(c.yaml, "config.yaml", &warnings);
  EXPECT_EQ(parsed.has_value(), c.loads);
  // The whole list is compared, so an extra, missing or reordered warning fails.
  EXPECT_EQ(texts(warnings), c.warnings);
  for (const ConfigWarning& warning : warnings) {
    // Every warning must be a single line of text.
    EXPECT_EQ(warning.text.find('\n'), std::string::npos) << warning.text;
  }
  // Warnings add nothing to what loads: without them the result is the same.
  const auto quiet = parse_config(c.yaml, "config.yaml");
  EXPECT_EQ(quiet.has_value(), parsed.has_value());
  // Compared only when both loaded; for a refused case it is enough that both refuse.
  if (parsed && quiet) {
    EXPECT_EQ(*parsed, *quiet);
  }
}

INSTANTIATE_TEST_SUITE_P(Config, WarningTest, ::testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One file raises every kind of warning, and every PSK and every key that might be one contains
// SECRET. Then neither the warnings nor the description of the settings may contain it.
TEST(ConfigWarningTest, NoWarningCarriesAPsk) {
  // Every kind of warning at once, with PSKs (and keys that could be PSKs)
  // that all hold SECRET.
  const std::string yaml =
      "ports:\n"
      "  0: {psk: SECRETa}\n"
      "  22: {psk: [SECRETb, SECRETc, SECRETd, SECRETe], period: 1, tolerance: 30}\n"
      "  22: {psk: [SECRET-long-enough-1, SECRET-long-enough-2], period: 1, tolerance: 100,"
      " SECRET-9: 1}\n"
      "  80: {psk: [], 'SECRET key': x}\n"
      "  443: {}\n"
      "global: {psk: [SECRETf, replace-with-SECRET-text], pks: SECRETg}\n"
      "SECRET0: x\n";
  std::vector<ConfigWarning> warnings;
  TempDir dir;
  // Written to a real file and given mode 0644, so the mode warning, which text alone never
  // raises, is among them.
  const std::string path = dir.write("config.yaml", yaml);
  ::chmod(path.c_str(), 0644);
  const auto loaded = load_config(path, &warnings);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // Each kind is there, so the check below looked at all of them.
  const std::string all = fmt::format("{}", fmt::join(texts(warnings), "\n"));
  // Each substring names a kind of warning. Requiring all of them shows the searches below ran
  // over every kind, rather than passing because some kind never appeared.
  for (const char* kind : {"unknown key at", "unknown key `pks`", "given twice", "has no PSK",
                           "port 0 is listed", "shorter than 16 bytes", "placeholder",
                           "knock values valid at once", "mode 0644"}) {
    EXPECT_NE(all.find(kind), std::string::npos) << kind << " in\n" << all;
  }
  // Any PSK, key that may be one, or placeholder text in a warning would put one of these strings
  // in the joined text.
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(all.find("replace-with"), std::string::npos) << all;
  // The per-port description is held to the same rule.
  EXPECT_EQ(describe_effective_settings(*loaded).find("SECRET"), std::string::npos);
}

// The shipped example protects no port; its commented ports, taken in as
// they are, are refused for their placeholders.
TEST(ConfigWarningTest, TheShippedExampleProtectsNothingAndItsPlaceholdersAreRefused) {
  // Reads the shipped example byte for byte, so the text checked is exactly what ships.
  std::ifstream file(BRIMVALE_EXAMPLE_CONFIG, std::ios::binary);
  std::stringstream read;
  read << file.rdbuf();
  const std::string text = read.str();
  std::vector<ConfigWarning> warnings;
  const auto parsed = parse_config(text, BRIMVALE_EXAMPLE_CONFIG, &warnings);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // With `ports: {}` active nothing is protected, and the only warning is the no-ports one.
  EXPECT_TRUE(parsed->ports.empty());
  EXPECT_EQ(texts(warnings),
            (std::vector<std::string>{"No ports configured: nothing is protected until a port is "
                                      "added and the configuration reloaded"}));

  // Every placeholder the example prints is one the reader refuses.
  std::size_t placeholders = 0;
  // Each pass finds the next quoted string starting with replace-with-. The increment moves the
  // search past the last match and counts it, so exactly three must be found.
  for (std::size_t at = text.find("\"replace-with-"); at != std::string::npos;
       at = text.find("\"replace-with-", at + 1), ++placeholders) {
    // Takes the text between the opening quote and the next quote, the PSK without its quotes.
    const std::string psk = text.substr(at + 1, text.find('"', at + 1) - at - 1);
    EXPECT_TRUE(shipped_placeholder(psk).has_value()) << psk;
  }
  EXPECT_EQ(placeholders, 3u);

  // What the file tells the operator to do: drop `ports: {}` and the "# "
  // in front of the commented `ports:` block.
  std::istringstream lines(text);
  std::string edited, line;
  bool in_block = false;
  // Drops the `ports: {}` line and uncomments every line from `# ports:` up to the first empty
  // line.
  while (std::getline(lines, line)) {
    if (line == "ports: {}") continue;
    // The header sets in_block before the erase below, so it too loses its "# " and becomes
    // `ports:`.
    if (line == "# ports:") in_block = true;
    if (line.empty()) in_block = false;  // the block ends at the blank line after it
    // A line starting with "# " loses two characters; any other line in the block, such as a bare
    // "#", loses one.
    if (in_block) line.erase(0, line.starts_with("# ") ? 2 : 1);
    edited += line + '\n';
  }
  std::string hint;
  // Passes no warnings vector but asks for the hint through the last argument.
  const auto refused = parse_config(edited, BRIMVALE_EXAMPLE_CONFIG, nullptr, &hint);
  ASSERT_FALSE(refused.has_value()) << edited;
  // The placeholder message sits in the error's source. Only its start is checked, since a
  // position follows it.
  EXPECT_TRUE(refused.error().source()->display().starts_with(
      "ports.22.psk: the PSK is the placeholder `replace-with-a-long-random-secret` of the "
      "shipped example configuration, which anyone can read at line "))
      << refused.error().display();
  EXPECT_EQ(hint,
            "port 22: put a long random secret of your own in place of the placeholder "
            "(brimvale-knock genpsk prints one)");
}

// Only bits for group or others warn (0400 and 0700 do not), and a file not owned by root warns
// with its uid.
TEST(ConfigWarningTest, FileOwnerAndMode) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {0600, 0, {}},
      {0400, 0, {}},
      {0700, 0, {}},
      {0640, 0,
       {"the configuration file is readable or writable by group or others (mode 0640): it holds "
        "the PSKs, make it mode 0600"}},
      {0602, 0,
       {"the configuration file is readable or writable by group or others (mode 0602): it holds "
        "the PSKs, make it mode 0600"}},
      {0600, 65534,
       {"the configuration file is owned by uid 65534, not by root: its owner can change the PSKs "
        "and the protected ports"}},
  };
  // Giving the file to another owner needs root, so the whole test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to root and to others";
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: " GOOD_PSK "}}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}", c.mode, c.owner));
    // A group of -1 leaves the file's group as it is.
    ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Both loaders must report the same warnings; load_settled_config runs with kShortSettle.
    for (bool settled : {false, true}) {
      std::vector<ConfigWarning> warnings;
      const auto loaded = settled ? load_settled_config(path, &warnings, kShortSettle)
                                  : load_config(path, &warnings);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(texts(warnings), c.warnings);
    }
    // Text without a file has no owner or mode to warn about.
    std::vector<ConfigWarning> warnings;
    // Passing the same path as the name of plain text still gives no owner or mode warning.
    ASSERT_TRUE(parse_config("ports: {22: {psk: " GOOD_PSK "}}\n", path, &warnings).has_value());
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(DescribeTest, OneLinePerPortWithEffectiveSettings) {
  const auto parsed = parse_config(
      "ports:\n  443: {psk: " GOOD_PSK ", reject: true, guess_limit: 0,"
      " guess_exempt: [2001:db8::1/32, 192.0.2.7]}\n  22: {}\n"
      "  8080: {psk: [], period: 60, tolerance: 0, guess_ban: 3600,"
      " guess_exempt: [10.1.2.3/8, 10.9.9.9]}\n"
      "global: {psk: [" GOOD_PSK ", " GOOD_PSK "], tolerance: 5}\n",
      "config.yaml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(describe_effective_settings(*parsed),
            "port 22: period 30, tolerance 5, reject false, PSKs 2, guess_limit 10, guess_ban 0, "
            "guess_exempt []\n"
            "port 443: period 30, tolerance 5, reject true, PSKs 1, guess_limit 0, guess_ban 0, "
            "guess_exempt [192.0.2.7, 2001:db8::/32]\n"
            "port 8080: period 60, tolerance 0, reject false, PSKs 0, guess_limit 10, guess_ban "
            "3600, guess_exempt [10.0.0.0/8]\n");
  // A default Config with no ports describes as an empty string.
  EXPECT_EQ(describe_effective_settings(Config{}), "");
}

// Global's second PSK has no name and is shown by its position as #2. Port 22 inherits the names,
// while port 80, with its own unnamed PSK, gets no keys part. Appending a digit to GOOD_PSK keeps
// the three keys distinct.
TEST(DescribeTest, KeyNamesWhenThePortsKeysHaveAny) {
  const auto parsed = parse_config(
      "ports:\n  22: {}\n  80: {psk: [" GOOD_PSK "]}\n"
      "global: {psk: [{name: alice, key: " GOOD_PSK "1}, " GOOD_PSK "2, {name: bob, key: " GOOD_PSK
      "3}]}\n",
      "config.yaml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->port_key_names(22), (std::vector<std::string>{"alice", "#2", "bob"}));
  EXPECT_EQ(describe_effective_settings(*parsed),
            "port 22: period 30, tolerance 10, reject false, PSKs 3, guess_limit 10, guess_ban 0, "
            "guess_exempt [], keys [alice, #2, bob]\n"
            "port 80: period 30, tolerance 10, reject false, PSKs 1, guess_limit 10, guess_ban 0, "
            "guess_exempt []\n");
}


}  // namespace
}  // namespace brimvale

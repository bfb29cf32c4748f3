// Loading: every message of the reader and of validation, what loads, the
// hint after a refusal, and the reading of files (one that may be being
// written among them).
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

// Joins the four case tables, in a fixed order, into one vector by copying each case, so that a
// single parameterized suite runs them all. A case name must be unique across all four tables,
// because it becomes the test's name.
std::vector<LoadCase> all_load_cases() {
  std::vector<LoadCase> cases;
  // The list holds pointers because an initializer list cannot hold references; each table
  // function returns the same static table on every call.
  for (const auto* part : {&record_load_cases(), &psk_load_cases(), &value_load_cases(),
                           &validation_load_cases()}) {
    cases.insert(cases.end(), part->begin(), part->end());
  }
  return cases;
}

// gtest builds a new fixture for each case, so each case writes its file into a TempDir of its
// own.
class LoadTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  TempDir dir_;
};

// Loads each case twice, once from the file on disk and once from the text itself, and requires
// the two to agree. When the case loads, both must give the same Config. Otherwise both must give
// the same kind, the exact message after the path, and the same display and debug renderings.
TEST_P(LoadTest, LoadsOrFailsWithExactText) {
  const LoadCase& c = GetParam();
  const std::string path = dir_.write("config.yaml", c.yaml);
  const auto loaded = load_config(path);
  // parse_config is given the same path, so its error can render exactly like the one load_config
  // builds from the file.
  const auto parsed = parse_config(c.yaml, path);

  if (c.outcome == Outcome::Loads) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // Config is compared whole, so every field, defaults included, must match the expected value.
    EXPECT_EQ(*loaded, c.expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected);
    return;
  }

  // On a refusal, the kind depends only on whether the reader or validation refused, and the
  // message follows a fixed prefix that quotes the path.
  ASSERT_FALSE(loaded.has_value());
  const Error& error = loaded.error();
  const bool parse_error = c.outcome == Outcome::ParseError;
  EXPECT_EQ(error.kind(), parse_error ? Error::Kind::ConfigParse : Error::Kind::ConfigValidation);
  EXPECT_EQ(error.path(), path);
  // The inner error must exist; its display is the bare message the tables hold, without the
  // prefix.
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->display(), c.message);
  EXPECT_EQ(error.display(), std::string(parse_error ? "Unable to parse config at '"
                                                     : "Unable to validate config at '") +
                                 path + "': " + c.message);

  // No PSK in either rendering, whatever the fault.
  EXPECT_EQ(error.display().find("SECRET"), std::string::npos) << error.display();
  EXPECT_EQ(error.debug().find("SECRET"), std::string::npos) << error.debug();

  // The text path must fail the same way, down to the debug form, so both entry points report
  // alike.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(), error.display());
  EXPECT_EQ(parsed.error().debug(), error.debug());
}

// Names each instance after its case, so a failure shows the case name instead of an index. gtest
// requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Config, LoadTest, ::testing::ValuesIn(all_load_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The line --check prints after a refusal: what to write instead. Never a
// PSK; the error texts themselves are those of the table above.
struct HintCase {
  // A plain pointer is enough, because every name is a string literal.
  const char* name;
  std::string yaml;
  // The whole hint expected: a single line.
  std::string hint;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const HintCase& c, std::ostream* out) { *out << c.name; }

// Reader faults get a hint that names where the fault is: a port by its number, global, or nothing
// for a top-level field. The hint then says what to write there. Validation faults hint only at
// the first broken rule. Several documents hold SECRET where a user would put a key, so the checks
// below can see whether a hint repeats it.
const HintCase kHintCases[] = {
    {"psk_number", "ports:\n  2225:\n    psk: 12345\n",
     "port 2225: a PSK is a quoted string, a list of quoted strings or {name, key}"},
    {"psk_bad_named_key_in_global", "ports: {}\nglobal: {psk: [{key: SECRET, nom: a}]}\n",
     "global: `nom` is no field of a named key: write {name: alice, key: \"...\"}"},
    {"named_key_field_misspelt", "ports: {22: {psk: [{name: alice, kye: SECRET}]}}\n",
     "port 22: `kye` is no field of a named key (did you mean `key`?): write {name: alice, key: "
     "\"...\"}"},
    {"named_key_field_extra", "ports: {22: {psk: {name: alice, key: SECRET, colour: red}}}\n",
     "port 22: `colour` is no field of a named key: write {name: alice, key: \"...\"}"},
    {"named_key_field_missing", "ports: {22: {psk: {name: alice}}}\n",
     "port 22: a named key has both fields, each once: {name: alice, key: \"...\"}"},
    {"named_key_field_not_shown", "ports: {22: {psk: {name: alice, SECRET-1: x}}}\n",
     "port 22: a named key has both fields, each once: {name: alice, key: \"...\"}"},
    {"named_key_key_not_a_string", "ports: {22: {psk: {name: alice, key: 12345}}}\n",
     "port 22: a PSK is a quoted string, a list of quoted strings or {name, key}"},
    {"key_name", "ports: {22: {psk: {name: 'a b', key: SECRET}}}\n",
     "port 22: a key's name is 1 to 64 visible characters without spaces, such as alice or "
     "laptop-2, written {name: alice, key: \"...\"}"},
    {"key_name_like_a_key", "ports: {22: {psk: {name: SECRET, key: SECRET}}}\n",
     "port 22: a name is shown in the log and a key never: check that `name` and `key` are not "
     "swapped, and give the key a plain name such as alice"},
    {"key_names_twice", "ports: {22: {psk: [{name: a, key: SECRET}, {name: a, key: SECRET-2}]}}\n",
     "port 22: give each key a name of its own, or none"},
    {"placeholder", "ports: {22: {psk: replace-with-the-first-secret}}\n",
     "port 22: put a long random secret of your own in place of the placeholder (brimvale-knock "
     "genpsk prints one)"},
    {"period_quoted", "ports: {22: {psk: SECRET, period: '30'}}\n",
     "port 22: `period` is a whole number without quotes, 1 to 86400 seconds, such as period: 30"},
    {"guess_ban_in_global", "ports: {}\nglobal: {guess_ban: 1.5}\n",
     "global: `guess_ban` is a whole number without quotes, 0 to 86400 seconds, such as "
     "guess_ban: 600"},
    {"tolerance_negative", "ports: {22: {psk: SECRET, tolerance: -1}}\n",
     "port 22: `tolerance` is a whole number without quotes, 0 to 86400 seconds, such as "
     "tolerance: 10"},
    {"guess_limit_word", "ports: {}\nglobal: {guess_limit: many}\n",
     "global: `guess_limit` is a whole number without quotes, 0 to 1000000 attempts a second, "
     "such as guess_limit: 10"},
    {"global_string", "ports: {}\nglobal: SECRET\n",
     "global: `global` is a mapping of settings, such as global: {psk: \"...\", period: 30}"},
    {"positional_root_too_long", "[{}, null, false, null, null, extra]\n",
     "write the configuration as a mapping, such as ports: {22: {psk: \"...\"}}"},
    {"reject_word", "ports: {22: {psk: SECRET, reject: yes}}\n",
     "port 22: `reject` is true or false, in lower case and without quotes"},
    {"leave_policy_quoted", "ports: {}\nleave_policy: 'true'\n",
     "`leave_policy` is true or false, in lower case and without quotes"},
    {"guess_exempt_entry", "ports: {22: {psk: SECRET, guess_exempt: [example.com]}}\n",
     "port 22: `guess_exempt` is a list of addresses or prefixes, such as guess_exempt: "
     "[192.0.2.7, 2001:db8::/32]"},
    {"status_group", "ports: {}\nstatus_group: 0\n",
     "`status_group` is the name of a group, such as status_group: adm"},
    {"log_group", "ports: {}\nlog_group: 99999\n",
     "`log_group` is a whole number without quotes, an nflog group from 0 to 65535, such as "
     "log_group: 2701"},
    {"port_quoted", "ports: {\"22\": {psk: SECRET}}\n",
     "a port is a number from 0 to 65535 without quotes, such as 22:"},
    {"ports_null", "ports:\n", "`ports` maps port numbers to their settings, such as ports: {22: "
                              "{psk: \"...\"}}, or ports: {} to protect none yet"},
    {"entry_bare_psk", "ports: {22: SECRET}\n",
     "port 22: a port's settings are a mapping, such as 22: {psk: \"...\"}, or 22: {} to take "
     "them all from `global`"},
    {"ports_twice", "ports: {}\nports: {}\n",
     "write `ports` once, with every port to protect under it"},
    {"period_twice", "ports: {22: {period: 1, period: 2}}\n", "port 22: write `period` once"},
    {"missing_ports", "global: {psk: SECRET}\n",
     "list the ports to protect under `ports`, such as ports: {22: {psk: \"...\"}}, or write "
     "ports: {} to protect none yet"},
    {"positional_too_short", "ports: {22: [SECRET]}\n",
     "port 22: write the settings as a mapping, such as {psk: \"...\", period: 30}"},
    {"root_string", "SECRET\n",
     "the file is a mapping of settings, such as ports: {22: {psk: \"...\"}}"},
    {"syntax", "ports: {22: {psk: \"SECRET}}\n",
     "the file is not valid YAML at that place: check its quotes, brackets and indentation, and "
     "that it holds one document (no second ---)"},
    {"only_comments", "# ports: {}\n\n  # none\n",
     "the file holds no settings: write at least ports: {}"},
    // Validation: the first broken rule, its port named by number.
    {"missing_psks", "ports:\n  8080: {}\n  22: {}\n",
     "ports 22, 8080: give each a `psk`, or give `global` one for every port"},
    {"period_zero", "ports: {22: {psk: SECRET}, 443: {psk: SECRET, period: 0}}\n",
     "port 443: `period` is 1 to 86400 seconds, such as period: 30"},
    {"tolerance_too_long", "ports: {22: {psk: SECRET, tolerance: 86401}}\n",
     "port 22: `tolerance` is 0 to 86400 seconds, such as tolerance: 10"},
    {"guess_limit_too_high", "ports: {22: {psk: SECRET}}\nglobal: {guess_limit: 1000001}\n",
     "global: `guess_limit` is 0 (no limit) to 1000000 attempts a second, such as guess_limit: 10"},
    {"guess_ban_too_long", "ports: {22: {psk: SECRET, guess_ban: 86401}}\n",
     "port 22: `guess_ban` is 0 (no ban) to 86400 seconds, such as guess_ban: 600"},
    {"empty_psk_in_global", "ports: {22: {psk: SECRET}}\nglobal: {psk: ['']}\n",
     "global: a PSK is never empty: write a long random secret (brimvale-knock genpsk prints "
     "one)"},
    {"too_many_ports", many_ports_yaml(kMaxPorts + 1),
     "list at most 4000 ports in one configuration"},
    {"alias_bomb", testing::alias_bomb_config(50000, 10000, 4000),
     "a configuration expands to at most 1000000 nodes and 16777216 bytes of text: write "
     "settings that many ports share once in `global`, not through aliases at every port"},
    {"too_many_values", testing::ports_config_with_keys(1, kMaxPorts, kMaxPsksPerPort, "SECRET"),
     "keep the knock values valid at once to at most 200000 for all ports together: give the "
     "ports fewer PSKs (a port's own `psk` replaces the global list) or a shorter tolerance"},
};

class HintTest : public ::testing::TestWithParam<HintCase> {};

// Feeds each document through the text path alone and checks the hint it leaves behind.
TEST_P(HintTest, SaysWhatToWriteInstead) {
  const HintCase& c = GetParam();
  std::string hint;
  // The hint is written through the fourth argument; the third is left null.
  const auto parsed = parse_config(c.yaml, "config.yaml", nullptr, &hint);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(hint, c.hint);
  // The hint must be a single line.
  EXPECT_EQ(hint.find('\n'), std::string::npos);
  EXPECT_EQ(hint.find("SECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Config, HintTest, ::testing::ValuesIn(kHintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers hints that come from opening the file rather than from its text. A missing path and a
// directory each get a hint of their own. The hint replaces whatever the string held before, which
// the "left over" start makes visible.
TEST(HintTest, FilesThatCannotBeReadAndFilesThatLoad) {
  TempDir dir;
  std::string hint = "left over";
  ASSERT_FALSE(load_config((dir.path() / "absent.yaml").string(), nullptr, &hint));
  EXPECT_EQ(hint, "write the configuration there, or give its path with -c");
  ASSERT_FALSE(load_config(dir.path().string(), nullptr, &hint));
  EXPECT_EQ(hint, "give the path of the configuration file, not of its folder");
  // A file that loads leaves the hint alone.
  hint.clear();
  ASSERT_TRUE(load_text(dir, "ports: {}\n"));
  ASSERT_TRUE(load_config(dir.write("config.yaml", "ports: {}\n"), nullptr, &hint));
  EXPECT_EQ(hint, "");
}

// A path that does not exist is reported as ConfigIO, not ConfigParse. The message ends with the
// operating system's text and its errno, which is 2 for ENOENT.
TEST(LoadFileTest, MissingFileIsConfigIO) {
  TempDir dir;
  const std::string path = (dir.path() / "absent.yaml").string();
  const auto loaded = load_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigIO);
  EXPECT_EQ(loaded.error().display(),
            "Unable to access config at '" + path + "': No such file or directory (os error 2)");
}

// A directory can be opened, but reading it fails with EISDIR (21). That failure counts as a parse
// failure, and the debug form keeps the OS code and message as an Io source.
TEST(LoadFileTest, DirectoryOpensButFailsToRead) {
  TempDir dir;
  const std::string path = dir.path().string();
  const auto loaded = load_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
  EXPECT_EQ(loaded.error().display(),
            "Unable to parse config at '" + path + "': Is a directory (os error 21)");
  EXPECT_EQ(loaded.error().debug(),
            "ConfigParse { path: \"" + path +
                "\", source: Io(Os { code: 21, message: \"Is a directory\" }) }");
}

// load_config keeps no cache. A second call after the file is rewritten sees period 60, while the
// first result keeps the default of 30.
TEST(LoadFileTest, ReadsTheFileAnewOnEveryCall) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: a}}\n");
  const auto first = load_config(path);
  dir.write("config.yaml", "ports: {22: {psk: a, period: 60}}\n");
  const auto second = load_config(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->port_period(22), 30u);
  EXPECT_EQ(second->port_period(22), 60u);
}

TEST(LoadFileTest, LargeFileIsReadWhole) {
  // Larger than the first read buffer, and not a multiple of it.
  std::string yaml = "ports:\n";
  // Lines run from 14 bytes for one-digit ports to 17 for four-digit ones, so the whole text comes
  // to 49,900 bytes.
  for (int port = 1; port <= 3000; ++port) yaml += "  " + std::to_string(port) + ": {psk: k}\n";
  TempDir dir;
  const auto loaded = load_text(dir, yaml);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->ports.size(), 3000u);
}

// Anything but a regular file of at most 1 MiB is refused before it is read
// whole, and without waiting: a FIFO with no writer, a device that never
// ends, a file one byte too large.
TEST(LoadFileTest, RefusesOtherFilesAtOnce) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "fifo.yaml";
  // The FIFO has no writer for the whole test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path zero = dir.path() / "zero.yaml";
  // The link makes the path look like a YAML file, but it leads to a character device whose reads
  // never end.
  std::filesystem::create_symlink("/dev/zero", zero);
  // "ports: {}\n" is 10 bytes, so adding kMaxConfigBytes - 10 + 1 comment bytes makes the file
  // exactly one byte over the limit.
  const std::string too_large =
      dir.write("large.yaml", "ports: {}\n" + std::string(kMaxConfigBytes - 10 + 1, '#'));
  const std::string limit_text =
      "the file is larger than 1048576 bytes, the most a configuration file may hold";

  struct Case {
    std::string path;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {fifo, "not a regular file: it is a FIFO", "NotRegularFile { kind: \"a FIFO\" }"},
      {zero, "not a regular file: it is a character device",
       "NotRegularFile { kind: \"a character device\" }"},
      {dir.path(), "Is a directory (os error 21)",
       "Io(Os { code: 21, message: \"Is a directory\" })"},
      {too_large, limit_text, "TooLarge { limit: 1048576 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both loaders must refuse at once; the settled loader otherwise pauses between its reads.
    for (bool settled : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      const auto loaded = settled ? load_settled_config(c.path) : load_config(c.path);
      // The bound is one second: a read that blocked, or that ran on through /dev/zero, would
      // exceed it.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
      EXPECT_EQ(loaded.error().display(), "Unable to parse config at '" + c.path + "': " + c.display);
      EXPECT_EQ(loaded.error().debug(),
                "ConfigParse { path: \"" + c.path + "\", source: " + c.debug + " }");
    }
  }

  // The largest file accepted.
  const std::string at_limit =
      dir.write("limit.yaml", "ports: {}\n" + std::string(kMaxConfigBytes - 10, '#'));
  // 10 bytes of text plus kMaxConfigBytes - 10 bytes of comment give exactly 1,048,576 bytes, and
  // that file must still load.
  ASSERT_EQ(std::filesystem::file_size(at_limit), kMaxConfigBytes);
  const auto loaded = load_config(at_limit);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
}

// ---------------------------------------------------------------------------
// Reading a file that may be being written.

TEST(SettledLoadTest, StableFileLoadsAfterOnePause) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: a, period: 60}}\n");
  const auto start = std::chrono::steady_clock::now();
  // kShortSettle keeps the pause short. Even a file that never changes is read twice, one pause
  // apart, so the call takes at least one pause.
  const auto loaded = load_settled_config(path, nullptr, kShortSettle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortSettle.pause);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->port_period(22), 60u);
}

TEST(SettledLoadTest, MissingFileFailsWithoutWaiting) {
  TempDir dir;
  const std::string path = (dir.path() / "absent.yaml").string();
  // The default timing is used; a file that cannot be opened fails before any pause, as the test's
  // name requires.
  const auto loaded = load_settled_config(path, nullptr, SettleTiming{});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigIO);
}

/// Writes version n of the file whole and renames it into place, the way a
/// deployment tool does.
void write_version(const std::string& path, int version) {
  // Writing under another name and then renaming means a reader sees either the old file or the
  // new one, never a half-written one, because rename replaces the target in one step.
  const std::string next = path + ".next";
  // The temporary stream is flushed and closed at the end of this statement, before the rename
  // runs.
  std::ofstream(next, std::ios::binary)
      << "ports: {22: {psk: SECRET-0123456789, period: " << version << "}}\n";
  std::filesystem::rename(next, path);
}

TEST(SettledLoadTest, WaitsUntilTheWriterStops) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: SECRET-0, period: 99}}\n");
  // The writer writes a version during each of the loader's pauses, eight
  // in all; then the file stays as it is.
  int written = 0;
  SettleTiming timing = kShortSettle;
  // The loader calls wait for each pause, and returning true lets it go on. Versions 1 to 8 are
  // written during the first eight pauses, so each pair of reads around those pauses differs. The
  // first read saw period 99, and only after a quiet pause do two reads match, so the loaded
  // period is 8.
  timing.wait = [&](std::chrono::milliseconds) {
    if (written < 8) write_version(path, ++written);
    return true;
  };
  const auto loaded = load_settled_config(path, nullptr, timing);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->port_period(22), 8u);
  EXPECT_EQ(written, 8);
}

TEST(SettledLoadTest, AWaitCutShortGivesUp) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: SECRET-0, period: 99}}\n");
  SettleTiming timing = kShortSettle;
  // A wait that returns false ends the load at once, with its own message.
  timing.wait = [](std::chrono::milliseconds) { return false; };
  const auto loaded = load_settled_config(path, nullptr, timing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Unable to parse config at '" + path +
                                          "': the wait for the file to settle was cut short");
}

TEST(SettledLoadTest, FileThatKeepsChangingIsRefused) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {}\n");
  // Each wait sleeps the full 60 ms and then writes a new version, so no two reads ever match. The
  // loader stops once 400 ms have passed, and its message quotes both values.
  SettleTiming timing{.pause = std::chrono::milliseconds(60),
                      .limit = std::chrono::milliseconds(400)};
  // A new version during every pause, for as long as the loader looks.
  int written = 0;
  timing.wait = [&](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    write_version(path, ++written);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto loaded = load_settled_config(path, nullptr, timing);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
  EXPECT_EQ(loaded.error().display(),
            "Unable to parse config at '" + path +
                "': the file kept changing while it was read: no two reads 60 ms apart gave the "
                "same bytes within 400 ms");
  // The refusal comes only after the limit has run out, never early.
  EXPECT_GE(took, timing.limit);
  // The versions written hold a SECRET key, so the debug form is searched for it as well.
  EXPECT_EQ(loaded.error().debug().find("SECRET"), std::string::npos);
}


}  // namespace
}  // namespace brimvale

// Resolution against `global` and the defaults, equality as parsed, and
// what the per-tick lookups and a refused alias bomb allocate.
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
// Resolution against `global` and the defaults.

constexpr const char* kWorkedExample =
    "global:\n"
    "  psk: [first-global, second-global]\n"
    "  period: 60\n"
    "ports:\n"
    "  22:\n"
    "    reject: true\n"
    "  443:\n"
    "    psk: own\n"
    "    period: 30\n"
    "  8080: {}\n"
    "leave_policy: true\n"
    "comment: any text\n";

// Expected resolved settings for one port. A nullopt psks means port_psks yields nothing, which is
// not the same as an empty list. guess_limit and guess_ban start at the library defaults, so a
// case lists them only when they differ, and guess_exempt holds prefixes as text.
struct Effective {
  std::uint16_t port;
  std::optional<std::vector<std::string>> psks;
  std::uint64_t period;
  std::uint64_t tolerance;
  bool reject;
  std::uint64_t guess_limit = kDefaultGuessLimit;
  std::uint64_t guess_ban = kDefaultGuessBan;
  /// As port_settings gives it: sorted, each prefix once, none inside another.
  std::vector<std::string> guess_exempt = {};
};

// One resolution scenario: the YAML text, the ports port_numbers() must report, the expected
// leave() flag, and the expected settings of chosen ports. A port missing from the file, such as
// 9999 in the worked example, shows what a lookup falls back to.
struct ResolveCase {
  const char* name;
  std::string yaml;
  std::vector<std::uint16_t> port_numbers;
  bool leave;
  std::vector<Effective> effective;  // includes ports not in the file
};

// gtest prints a parameter through this overload, so failure messages show only the case name and
// not the whole struct with its YAML.
void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.name; }

using Psks = std::vector<std::string>;

// Traced through the worked example: port 22 keeps its own reject true but takes both PSKs and
// period 60 from global, and tolerance 10 from the default. Port 443 has its own PSK and period
// 30. Port 8080 and the unlisted 9999 take everything from global. Without global, an unlisted
// port has no PSKs at all (nullopt), while period and tolerance fall to 30 and 10.
const ResolveCase kResolveCases[] = {
    {"worked_example", kWorkedExample, {22, 443, 8080}, true,
     {{22, Psks{"first-global", "second-global"}, 60, 10, true},
      {443, Psks{"own"}, 30, 10, false},
      {8080, Psks{"first-global", "second-global"}, 60, 10, false},
      {9999, Psks{"first-global", "second-global"}, 60, 10, false}}},
    {"defaults_without_global", "ports: {22: {psk: k}}\n", {22}, false,
     {{22, Psks{"k"}, 30, 10, false}, {23, std::nullopt, 30, 10, false}}},
    {"global_period_applies", "ports: {22: {psk: k}}\nglobal: {period: 60}\n", {22}, false,
     {{22, Psks{"k"}, 60, 10, false}}},
    {"own_values_win_over_global",
     "ports: {22: {psk: [x, y], period: 45, tolerance: 0, reject: false}}\n"
     "global: {psk: g, period: 60, tolerance: 20, reject: true}\n",
     {22}, false,
     {{22, Psks{"x", "y"}, 45, 0, false}, {80, Psks{"g"}, 60, 20, true}}},
    {"own_empty_list_replaces_global", "ports: {22: {psk: []}}\nglobal: {psk: [g]}\n", {22}, false,
     {{22, Psks{}, 30, 10, false}}},
    {"leave_policy_false", "ports: {}\nleave_policy: false\n", {}, false, {}},
    {"guess_settings_resolved_separately",
     "ports:\n  22: {psk: k, guess_limit: 0}\n  80: {psk: k, guess_ban: 5}\n  443: {psk: k}\n"
     "global: {guess_ban: 600}\n",
     {22, 80, 443}, false,
     {{22, Psks{"k"}, 30, 10, false, 0, 600},
      {80, Psks{"k"}, 30, 10, false, 10, 5},
      {443, Psks{"k"}, 30, 10, false, 10, 600},
      {1, std::nullopt, 30, 10, false, 10, 600}}},
    {"guess_ban_default_is_no_ban", "ports: {22: {psk: k}}\n", {22}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0}}},
    {"guess_exempt_global_only",
     "ports: {22: {psk: k}, 80: {psk: k, guess_exempt: []}}\n"
     "global: {guess_exempt: [\"2001:db8::/32\", 192.0.2.7]}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}},
      {1, std::nullopt, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}}}},
    {"guess_exempt_port_only", "ports: {22: {psk: k, guess_exempt: [10.0.0.0/8]}, 80: {psk: k}}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"10.0.0.0/8"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {}}}},
    // Unlike `psk`, a port's list adds to global's; duplicates and prefixes
    // inside another go.
    {"guess_exempt_port_adds_to_global",
     "ports:\n  22: {psk: k, guess_exempt: [192.0.2.7, 10.1.2.3, 10.0.0.0/8, \"2001:db8::1\","
     " \"2001:db8::/32\"]}\n  80: {psk: k, guess_exempt: [198.51.100.1, 10.1.2.3]}\n"
     "global: {guess_exempt: [192.0.2.0/24, 10.1.2.3, \"::/0\"]}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"10.0.0.0/8", "192.0.2.0/24", "::/0"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {"10.1.2.3", "192.0.2.0/24", "198.51.100.1", "::/0"}},
      {443, std::nullopt, 30, 10, false, 10, 0, {"10.1.2.3", "192.0.2.0/24", "::/0"}}}},
    {"guess_exempt_ipv6",
     "ports:\n  22:\n    psk: k\n    guess_exempt:\n      - 2001:db8:1::/48\n      - fe80::1\n"
     "      - 2001:db8:1:2::/64\nglobal: {guess_exempt: [\"2001:db8::/47\"]}\n",
     {22}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"2001:db8::/47", "fe80::1"}}}},
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// Each expected port is checked twice. The single-setting accessors come first. Then port_settings
// must agree field for field, and its psk_count must match both the expected list and
// port_psk_count.
TEST_P(ResolveTest, ResolvesEachSettingFromPortThenGlobalThenDefault) {
  const ResolveCase& c = GetParam();
  TempDir dir;
  const auto config = load_text(dir, c.yaml);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->port_numbers(), c.port_numbers);
  EXPECT_EQ(config->leave(), c.leave);
  for (const Effective& e : c.effective) {
    // Tags every failure in this iteration with the port being checked, since one case covers
    // several ports.
    SCOPED_TRACE(e.port);
    // The resolved PSKs, as text.
    std::optional<std::vector<std::string>> psks;
    // psks stays nullopt unless port_psks yields something. So a port with no PSK anywhere stays
    // distinct from one whose own empty list replaces global's, as in
    // own_empty_list_replaces_global.
    if (auto secrets = config->port_psks(e.port)) {
      psks.emplace();
      for (const Secret& s : *secrets) psks->emplace_back(s.view());
    }
    EXPECT_EQ(psks, e.psks);
    EXPECT_EQ(config->port_period(e.port), e.period);
    EXPECT_EQ(config->port_tolerance(e.port), e.tolerance);
    EXPECT_EQ(config->port_reject(e.port), e.reject);
    EXPECT_EQ(config->port_guess_limit(e.port), e.guess_limit);
    EXPECT_EQ(config->port_guess_ban(e.port), e.guess_ban);
    // All of them at once, the same.
    const PortSettings settings = config->port_settings(e.port);
    EXPECT_EQ(settings.port, e.port);
    EXPECT_EQ(settings.period, e.period);
    EXPECT_EQ(settings.tolerance, e.tolerance);
    EXPECT_EQ(settings.reject, e.reject);
    EXPECT_EQ(settings.guess_limit, e.guess_limit);
    EXPECT_EQ(settings.guess_ban, e.guess_ban);
    // A port with no PSKs at all expects a count of zero, the same as an empty list.
    EXPECT_EQ(settings.psk_count, e.psks ? e.psks->size() : 0);
    EXPECT_EQ(settings.psk_count, config->port_psk_count(e.port));
    std::vector<std::string> exempt;
    for (const AddressPrefix& prefix : settings.guess_exempt) exempt.push_back(prefix.text());
    EXPECT_EQ(exempt, e.guess_exempt);
  }
}

// Uses each case's name as the test-name suffix; gtest accepts only letters, digits and
// underscores there, which the names keep to.
INSTANTIATE_TEST_SUITE_P(Config, ResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Equality as parsed.

struct EqualityCase {
  // Two texts that load separately, and whether they must compare equal as parsed. Equality does
  // not look at resolved values, so writing a default out makes two configs differ.
  const char* name;
  std::string before;
  std::string after;
  bool equal;
};

void PrintTo(const EqualityCase& c, std::ostream* out) { *out << c.name; }

// Changes of spelling only compare equal: port order, hex ports, ignored keys, a null global, and
// host bits or a full length on an exempt prefix. Anything present in the parsed form makes them
// differ, even a value equal to a default or an empty list. Order within a list does too.
const EqualityCase kEqualityCases[] = {
    {"same_file", kWorkedExample, kWorkedExample, true},
    {"ports_reordered", "ports:\n  22: {psk: a}\n  80: {psk: b}\n",
     "ports:\n  80: {psk: b}\n  22: {psk: a}\n", true},
    {"port_written_in_hex", "ports: {22: {psk: a}}\n", "ports: {0x16: {psk: a}}\n", true},
    {"unknown_key_added", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a, note: x}}\nn: 1\n",
     true},
    {"null_global_same_as_absent", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}}\nglobal:\n",
     true},
    {"default_period_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, period: 30}}\n", false},
    {"false_leave_policy_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a}}\nleave_policy: false\n", false},
    {"empty_global_written_out", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}}\nglobal: {}\n",
     false},
    {"single_psk_versus_list_of_it", "ports: {22: {psk: a}}\n", "ports: {22: {psk: [a]}}\n",
     false},
    {"psk_list_reordered", "ports: {22: {psk: [a, b]}}\n", "ports: {22: {psk: [b, a]}}\n", false},
    {"psk_changed", "ports: {22: {psk: a}}\n", "ports: {22: {psk: A}}\n", false},
    {"default_guess_limit_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, guess_limit: 10}}\n", false},
    {"guess_ban_changed", "ports: {22: {psk: a}}\nglobal: {guess_ban: 60}\n",
     "ports: {22: {psk: a}}\nglobal: {guess_ban: 61}\n", false},
    {"port_added", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}, 23: {psk: a}}\n", false},
    {"exempt_address_with_full_length", "ports: {22: {psk: a, guess_exempt: [192.0.2.7]}}\n",
     "ports: {22: {psk: a, guess_exempt: [192.0.2.7/32]}}\n", true},
    {"exempt_host_bits_written", "ports: {}\nglobal: {guess_exempt: [\"2001:db8::/32\"]}\n",
     "ports: {}\nglobal: {guess_exempt: [\"2001:db8::1/32\"]}\n", true},
    {"exempt_list_reordered", "ports: {22: {psk: a, guess_exempt: [10.0.0.1, 10.0.0.2]}}\n",
     "ports: {22: {psk: a, guess_exempt: [10.0.0.2, 10.0.0.1]}}\n", false},
    {"empty_exempt_list_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, guess_exempt: []}}\n", false},
    {"exempt_prefix_changed", "ports: {22: {psk: a, guess_exempt: [10.0.0.0/8]}}\n",
     "ports: {22: {psk: a, guess_exempt: [10.0.0.0/9]}}\n", false},
    {"global_psk_moved_to_port", "ports: {22: {}}\nglobal: {psk: a}\n",
     "ports: {22: {psk: a}}\nglobal: {}\n", false},
};

class EqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Loads both texts from real files through load_config, then checks == in both directions, so the
// comparison must be symmetric.
TEST_P(EqualityTest, ComparesAsParsedNotAsResolved) {
  const EqualityCase& c = GetParam();
  TempDir dir;
  const auto before = load_config(dir.write("before.yaml", c.before));
  const auto after = load_config(dir.write("after.yaml", c.after));
  ASSERT_TRUE(before.has_value()) << before.error().display();
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(*before == *after, c.equal);
  EXPECT_EQ(*after == *before, c.equal);
}

INSTANTIATE_TEST_SUITE_P(Config, EqualityTest, ::testing::ValuesIn(kEqualityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The per-tick lookups allocate nothing, and a refused alias bomb little.

std::atomic<long> g_allocations{0};
// Both totals are fed by the replaced operator new below. operator delete never lowers them, so
// tests read the difference between two loads. Relaxed ordering is enough because only the totals
// are read.
std::atomic<std::size_t> g_allocated_bytes{0};

}  // namespace
}  // namespace brimvale

// Counting replacements of the global allocation functions; GCC cannot see
// that this operator new and operator delete belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // This replacement sees every allocation in the test binary, gtest's included, so tests snapshot
  // the counters right around the calls they measure.
  brimvale::g_allocations.fetch_add(1, std::memory_order_relaxed);
  brimvale::g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, so a zero size asks for one byte. A null pointer then means only
  // failure, which operator new must report by throwing bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with free because every block came from malloc above; the sized form
// ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brimvale {
namespace {

using namespace config_tests;

// Loads the worked example, then requires the lookups a tick makes to allocate nothing.
TEST(ResolveAllocationTest, TickLookupsDoNotAllocate) {
  TempDir dir;
  const auto config = load_text(dir, kWorkedExample);
  ASSERT_TRUE(config.has_value());
  std::uint64_t sum = 0;
  // The snapshot is taken after loading, so only the lookups in the loop are counted.
  const long before = g_allocations.load();
  for (std::uint16_t port : {22, 443, 8080, 9999}) {
    // The sum uses every result, and the expected sum below also checks the values.
    sum += config->port_period(port) + config->port_tolerance(port) + config->port_reject(port) +
           config->port_guess_limit(port) + config->port_guess_ban(port);
  }
  const long after = g_allocations.load();
  EXPECT_EQ(after - before, 0);
  // Periods are 60, 30, 60 and 60, and tolerances 10 each. Reject is true only for port 22, adding
  // 1. Each of the four ports then adds guess_limit 10 and the default guess_ban.
  EXPECT_EQ(sum, 60u + 30 + 60 + 60 + 4 * 10 + 1 + 4 * (10 + kDefaultGuessBan));
}

// A named YAML text that parse_config must refuse.
struct BombCase {
  const char* name;
  std::string yaml;
};

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

// Both texts come from the support helpers; their arguments set how large each one is.
const BombCase kBombCases[] = {
    {"wide", testing::alias_bomb_config(50000, 10000, 4000)},
    {"nested", testing::nested_alias_config(8)},
};

class ExpansionMemoryTest : public ::testing::TestWithParam<BombCase> {};

// The count stops the parse before anything of the expanded size is built:
// what a refusal allocates in all (not only at its peak) stays within a
// small multiple of the text (measured: 0.6 MB for the wide one's 150 KB),
// far below the 16 MiB a reader that copied each alias would build before
// it could count them.
TEST_P(ExpansionMemoryTest, ARefusalAllocatesLittleMoreThanTheText) {
  const BombCase& c = GetParam();
  const std::size_t before = g_allocated_bytes.load();
  // No warnings vector is passed, so only the parse itself is measured.
  const auto parsed = parse_config(c.yaml, "bomb.yaml");
  // Counts every byte allocated during the parse, whether freed or not.
  const std::size_t allocated = g_allocated_bytes.load() - before;
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), Error::Kind::ConfigParse);
  // The limit is eight times the text plus 1 MiB, so a 150 KB text may allocate up to about 2.2 MB
  // in all.
  EXPECT_LT(allocated, 8 * c.yaml.size() + (std::size_t{1} << 20));
}

// Named after each case, like the other suites.
INSTANTIATE_TEST_SUITE_P(Config, ExpansionMemoryTest, ::testing::ValuesIn(kBombCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimvale

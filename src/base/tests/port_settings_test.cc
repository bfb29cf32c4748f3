// Address prefixes of the guess limit's exempt list: what parses, how it is
// written back, containment, and the disjoint list an nft interval set takes.
#include "base/port_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace brimvale {

// gtest finds this overload by argument-dependent lookup in the prefix's namespace, so failing
// expectations print a prefix as its written text rather than as raw bytes.
void PrintTo(const AddressPrefix& prefix, std::ostream* out) { *out << prefix.text(); }

namespace {

using namespace std::string_literals;

// One row of the parse table; version and length default to 4 and 32, which the refused rows leave
// unread because the test returns before checking them.
struct ParseCase {
  std::string text;
  /// How the prefix is written back; nullopt when the text is refused.
  std::optional<std::string> written;
  int version = 4;
  unsigned length = 32;
};

// Each case is printed as its quoted input, so a failing row, even one holding a NUL, shows
// exactly which text was given.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.text); }

const ParseCase kParseCases[] = {
    // IPv4.
    {"192.0.2.1", "192.0.2.1", 4, 32},
    {"192.0.2.1/32", "192.0.2.1", 4, 32},
    {"10.1.2.3/8", "10.0.0.0/8", 4, 8},
    {"10.255.255.255/9", "10.128.0.0/9", 4, 9},
    {"192.0.2.7/31", "192.0.2.6/31", 4, 31},
    {"0.0.0.0/0", "0.0.0.0/0", 4, 0},
    {"255.255.255.255/0", "0.0.0.0/0", 4, 0},
    // IPv6.
    {"2001:db8::1", "2001:db8::1", 6, 128},
    {"2001:db8::1/32", "2001:db8::/32", 6, 32},
    {"2001:DB8:0:0:0:0:0:1/128", "2001:db8::1", 6, 128},
    {"2001:db8:ffff:ffff::/63", "2001:db8:ffff:fffe::/63", 6, 63},
    {"::/0", "::/0", 6, 0},
    {"::1", "::1", 6, 128},
    {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 6, 128},
    // Refused.
    {"1.2.3.4/33", std::nullopt},
    {"2001:db8::/129", std::nullopt},
    {"1.2.3", std::nullopt},
    {"1.2.3.4.5", std::nullopt},
    {"256.1.1.1", std::nullopt},
    {"01.2.3.4", std::nullopt},
    {"x", std::nullopt},
    {"", std::nullopt},
    {"/", std::nullopt},
    {"10.0.0.0/", std::nullopt},
    {"/8", std::nullopt},
    {" 1.2.3.4", std::nullopt},
    {"1.2.3.4 ", std::nullopt},
    {"1.2.3.4/ 8", std::nullopt},
    {"1.2.3.4/8 ", std::nullopt},
    {"1.2.3.4/+8", std::nullopt},
    {"1.2.3.4/-1", std::nullopt},
    {"1.2.3.4/0x8", std::nullopt},
    {"1.2.3.4/8/8", std::nullopt},
    {"1.2.3.4/4294967304", std::nullopt},  // 2^32 + 8
    {"2001:db8:::1", std::nullopt},
    {"2001:db8::g", std::nullopt},
    {"fe80::1%eth0", std::nullopt},
    {"example.com", std::nullopt},
    // What follows a NUL must not be dropped unseen.
    {"1.2.3.4\0garbage"s, std::nullopt},
    {"1.2.3.4\0"s, std::nullopt},
    {"1.2.3.4/8\0"s, std::nullopt},
};

class AddressPrefixParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AddressPrefixParseTest, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  const std::optional<AddressPrefix> prefix = AddressPrefix::parse(c.text);
  if (!c.written) {
    // gtest streams the message only when the expectation fails, that is when a refused text did
    // parse, so prefix-> is reached only with a value present.
    EXPECT_FALSE(prefix.has_value()) << prefix->text();
    return;
  }
  // ASSERT ends the test here, so the dereferences below never touch an empty optional.
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->text(), *c.written);
  EXPECT_EQ(prefix->version, c.version);
  EXPECT_EQ(prefix->length, c.length);
  // What text() writes reads back as the same prefix.
  EXPECT_EQ(AddressPrefix::parse(prefix->text()), prefix);
  // Nothing of an IPv4 address lies past its four bytes.
  if (prefix->version == 4) {
    // Starting at index 4 checks whatever room bytes has past an IPv4 address, so two equal IPv4
    // prefixes cannot differ in the unused bytes.
    for (std::size_t i = 4; i < prefix->bytes.size(); ++i) EXPECT_EQ(prefix->bytes[i], 0) << i;
  }
}

// One test per row of kParseCases, each run under the Base prefix.
INSTANTIATE_TEST_SUITE_P(Base, AddressPrefixParseTest, ::testing::ValuesIn(kParseCases));

// Records a non-fatal failure on bad text and returns a default prefix, so one bad row in the
// tables below does not stop the remaining rows.
AddressPrefix prefix(std::string_view text) {
  const std::optional<AddressPrefix> parsed = AddressPrefix::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(AddressPrefix{});
}

struct ContainsCase {
  const char* outer;
  const char* inner;
  bool contains;
};

const ContainsCase kContainsCases[] = {
    {"10.0.0.0/8", "10.1.2.3", true},
    {"10.0.0.0/8", "10.0.0.0/8", true},
    {"10.0.0.0/8", "10.128.0.0/9", true},
    {"10.0.0.0/8", "11.0.0.0", false},
    {"10.0.0.0/8", "10.0.0.0/7", false},
    {"10.0.0.0/8", "8.0.0.0/6", false},
    {"8.0.0.0/6", "10.0.0.0/8", true},
    {"0.0.0.0/0", "255.255.255.255", true},
    {"192.0.2.7", "192.0.2.7", true},
    {"192.0.2.7", "192.0.2.6", false},
    {"192.0.2.6/31", "192.0.2.7", true},
    {"2001:db8::/32", "2001:db8:ffff::1", true},
    {"2001:db8::/32", "2001:db9::", false},
    {"2001:db8::1", "2001:db8::/32", false},
    {"::/0", "2001:db8::1", true},
    // One version never contains the other, whatever the bytes.
    {"::/0", "0.0.0.0/0", false},
    {"0.0.0.0/0", "::/0", false},
    {"0.0.0.0/0", "::1", false},
    {"::/96", "0.0.0.1", false},
};

TEST(AddressPrefixTest, Contains) {
  for (const ContainsCase& c : kContainsCases) {
    SCOPED_TRACE(std::string(c.outer) + " contains " + c.inner);
    // Both sides go through prefix(), so a row with bad text fails there and compares against a
    // default prefix.
    EXPECT_EQ(prefix(c.outer).contains(prefix(c.inner)), c.contains);
  }
}

struct DisjointCase {
  const char* name;
  std::vector<const char*> prefixes;
  std::vector<const char*> disjoint;
};

const DisjointCase kDisjointCases[] = {
    {"empty", {}, {}},
    {"one", {"192.0.2.7"}, {"192.0.2.7"}},
    {"duplicates", {"192.0.2.7", "192.0.2.7/32", "192.0.2.7"}, {"192.0.2.7"}},
    {"sorted", {"198.51.100.1", "192.0.2.7", "10.0.0.0/8"},
     {"10.0.0.0/8", "192.0.2.7", "198.51.100.1"}},
    {"nested_after", {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.3"}, {"10.0.0.0/8"}},
    {"nested_before", {"10.1.2.3", "10.1.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},
    {"same_start_shorter_wins", {"10.0.0.0/16", "10.0.0.0/8", "10.0.0.0"}, {"10.0.0.0/8"}},
    {"neighbours_kept", {"192.0.2.6", "192.0.2.7", "192.0.2.0/31"},
     {"192.0.2.0/31", "192.0.2.6", "192.0.2.7"}},
    {"inside_and_outside",
     {"10.200.0.0/16", "11.0.0.0/8", "10.0.0.0/8", "9.255.255.255", "10.255.255.255"},
     {"9.255.255.255", "10.0.0.0/8", "11.0.0.0/8"}},
    {"everything", {"192.0.2.7", "0.0.0.0/0", "10.0.0.0/8"}, {"0.0.0.0/0"}},
    {"versions_apart",
     {"2001:db8::1", "192.0.2.7", "::/0", "2001:db8::/32", "0.0.0.0/1"},
     {"0.0.0.0/1", "192.0.2.7", "::/0"}},
    {"ipv6", {"2001:db8:1::/48", "2001:db8::1", "2001:db8::/32", "2001:db9::1"},
     {"2001:db8::/32", "2001:db9::1"}},
};

TEST(AddressPrefixTest, DisjointPrefixes) {
  for (const DisjointCase& c : kDisjointCases) {
    SCOPED_TRACE(c.name);
    std::vector<AddressPrefix> input;
    for (const char* text : c.prefixes) input.push_back(prefix(text));
    std::vector<std::string> out;
    // The result is compared as written text so that a mismatch shows readable prefixes.
    for (const AddressPrefix& each : disjoint_prefixes(input)) out.push_back(each.text());
    EXPECT_EQ(out, std::vector<std::string>(c.disjoint.begin(), c.disjoint.end()));
  }
}

// Checks the defaults (guess limit 10, no ban, empty exempt list) and that equality also weighs
// the exempt list.
TEST(PortSettingsTest, DefaultsAndEquality) {
  PortSettings settings;
  EXPECT_EQ(settings.guess_limit, 10u);
  EXPECT_EQ(settings.guess_ban, 0u);
  EXPECT_TRUE(settings.guess_exempt.empty());
  // A non-default field is set before copying, so the copy that compares equal carries more than
  // the defaults.
  settings.psk_count = 2;
  PortSettings other = settings;
  EXPECT_EQ(other, settings);
  other.guess_exempt.push_back(prefix("192.0.2.7"));
  EXPECT_NE(other, settings);
}

}  // namespace
}  // namespace brimvale

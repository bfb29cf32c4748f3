/*
 * Checks the code that reads nft's text listings and acts on them: splitting a listing into lines,
 * picking the input chain's jump rules with their handles, reading a set's declaration rows,
 * comparing those rows with wanted numbers, and choosing to keep, create or replace a set. The
 * pure parsers get listing constants, and each case changes one piece of a captured listing
 * through replace_line. Tests that run commands script a RecordingFactory with a reply for each
 * way a command begins, and create a runner from it. They then check the commands recorded with
 * their output options, the result, and the records a LogCapture held during the call.
 */
#include "firewall/reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace brimvale::nft {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using testing::nft_debug;
using testing::nft_warn;
using testing::RecordingFactory;

// Listings below were captured from nft 1.0.6 on a scratch ruleset in a
// private network namespace: the base chain with handle output (nft -a), the
// sets with numeric time output (nft -T) unless noted.

// Two jump rules for port 22, one for 8080 and a rule added by hand.
constexpr std::string_view kInputChain =
    "table inet brimvale {\n"
    "\tchain input { # handle 7\n"
    "\t\ttype filter hook input priority 20; policy accept;\n"
    "\t\ttcp dport 22 jump port_22 # handle 8\n"
    "\t\ttcp dport 80 accept # handle 9\n"
    "\t\ttcp dport 8080 jump port_8080 # handle 10\n"
    "\t\ttcp dport 22 jump port_22 # handle 11\n"
    "\t}\n"
    "}\n";

// Its declaration rows read as size 16, timeout 50 and gc-interval 100, the numbers the set tests
// below ask for, so it matches unless a case changes a row.
constexpr std::string_view kEmptySet =
    "table inet brimvale {\n"
    "\tset invalidated_seq_22 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "}\n";

// The elements row is not an unexpected row, so this listing still matches 16, 50 and 100.
constexpr std::string_view kSetWithElement =
    "table inet brimvale {\n"
    "\tset valid_seq_22 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t\telements = { 42 timeout 40s expires 39s }\n"
    "\t}\n"
    "}\n";

// nft wraps a long element list over several lines.
constexpr std::string_view kSetWithLongElementList =
    "table inet brimvale {\n"
    "\tset valid_seq_8080 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 64\n"
    "\t\ttimeout 100s\n"
    "\t\tgc-interval 200s\n"
    "\t\telements = { 3999912891 timeout 90s expires 89s, 3999920810 timeout 90s expires 89s, "
    "3999928729 timeout 90s expires 89s, 3999936648 timeout 90s expires 89s, 3999944567 timeout "
    "90s expires 89s,\n"
    "\t\t\t     3999952486 timeout 90s expires 89s, 3999960405 timeout 90s expires 89s, "
    "3999968324 timeout 90s expires 89s, 3999976243 timeout 90s expires 89s, 3999984162 timeout "
    "90s expires 89s,\n"
    "\t\t\t     3999992081 timeout 90s expires 89s, 4000000000 timeout 90s expires 89s }\n"
    "\t}\n"
    "}\n";

// The same set listed without numeric time output.
constexpr std::string_view kSetWithCompoundTimes =
    "table inet brimvale {\n"
    "\tset valid_seq_8080 {\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 64\n"
    "\t\ttimeout 1m40s\n"
    "\t\tgc-interval 3m20s\n"
    "\t\telements = { 3999912891 timeout 1m30s expires 1m29s960ms, 3999920810 timeout 1m30s "
    "expires 1m29s960ms, 3999928729 timeout 1m30s expires 1m29s960ms, 3999936648 timeout 1m30s "
    "expires 1m29s960ms, 3999944567 timeout 1m30s expires 1m29s960ms,\n"
    "\t\t\t     3999952486 timeout 1m30s expires 1m29s960ms, 3999960405 timeout 1m30s expires "
    "1m29s960ms, 3999968324 timeout 1m30s expires 1m29s960ms, 3999976243 timeout 1m30s expires "
    "1m29s960ms, 3999984162 timeout 1m30s expires 1m29s960ms,\n"
    "\t\t\t     3999992081 timeout 1m30s expires 1m29s960ms, 4000000000 timeout 1m30s expires "
    "1m29s960ms }\n"
    "\t}\n"
    "}\n";

// Declared with "type inet_service" instead of typeof.
constexpr std::string_view kSetWithNamedType =
    "table inet brimvale {\n"
    "\tset named_type {\n"
    "\t\ttype inet_service\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "}\n";

// Listed with handle output on as well: the set header gains a comment.
constexpr std::string_view kSetWithHandle =
    "table inet brimvale {\n"
    "\tset invalidated_seq_22 { # handle 4\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 16\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "}\n";

// Only the first occurrence of from is replaced. If it is absent, the test fails and the listing
// comes back unchanged, so a case built on text that is no longer there cannot pass unnoticed.
std::string replace_line(std::string_view listing, std::string_view from, std::string_view to) {
  std::string text(listing);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A line feed ends a line, so "a\n" and "a" both give one line, and "\n\n" gives two empty lines,
// not three. A carriage return is dropped only right before a line feed: "a\r\n" gives "a", but a
// "\r" inside a line or at the very end stays.
TEST(ListingLinesTest, SplitsAtLineFeedsOnly) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(listing_lines(""), Lines{});
  EXPECT_EQ(listing_lines("a\n"), Lines{"a"});
  EXPECT_EQ(listing_lines("a"), Lines{"a"});
  EXPECT_EQ(listing_lines("a\r\n\nb\r"), (Lines{"a", "", "b\r"}));
  EXPECT_EQ(listing_lines("\n\n"), (Lines{"", ""}));
  EXPECT_EQ(listing_lines("x\ry\r\n"), Lines{"x\ry"});
}

// jumps holds the (port, handle) pairs in listing order; unexpected holds the set-aside lines
// verbatim, leading tabs included.
struct ChainCase {
  const char* what;
  std::string listing;
  std::vector<InputJump> jumps;
  std::vector<std::string> unexpected;
};

// The table and chain headers, the type row and the closing braces are neither jumps nor
// unexpected. A rule reads as a jump only when a handle is given, the port fits 0..65535 and the
// handle fits 64 bits. Duplicates stay, as port 22 shows with handles 8 and 11, and the target
// chain's name is never checked against the port.
TEST(ParseInputChainTest, ReadsJumpsAndSetsAsideEverythingElse) {
  // The rule added by hand, as every case built on kInputChain sets it aside, tabs and handle
  // comment included.
  const std::string hand_rule = "\t\ttcp dport 80 accept # handle 9";
  // In the last case, the blanks around '#' and before the line may vary. A blank after the handle
  // number sets the line aside, and so does the empty line that the second of the two closing line
  // feeds produces.
  const std::vector<ChainCase> cases = {
      {"captured chain", std::string(kInputChain), {{22, 8}, {8080, 10}, {22, 11}}, {hand_rule}},
      {"base chain alone",
       "table inet brimvale {\n\tchain input { # handle 7\n"
       "\t\ttype filter hook input priority 20; policy accept;\n\t}\n}\n",
       {},
       {}},
      {"six-digit port never matches",
       replace_line(kInputChain, "tcp dport 8080 jump port_8080 # handle 10",
                    "tcp dport 123456 jump port_123456 # handle 10"),
       {{22, 8}, {22, 11}},
       {hand_rule, "\t\ttcp dport 123456 jump port_123456 # handle 10"}},
      {"99999 matches but is no port",
       replace_line(kInputChain, "tcp dport 8080 jump port_8080 # handle 10",
                    "tcp dport 99999 jump port_99999 # handle 10"),
       {{22, 8}, {22, 11}},
       {hand_rule, "\t\ttcp dport 99999 jump port_99999 # handle 10"}},
      {"highest port and handle",
       replace_line(kInputChain, "tcp dport 8080 jump port_8080 # handle 10",
                    "tcp dport 65535 jump port_65535 # handle 18446744073709551615"),
       {{22, 8}, {65535, 18446744073709551615ull}, {22, 11}},
       {hand_rule}},
      {"handle beyond 64 bits",
       replace_line(kInputChain, "# handle 11", "# handle 18446744073709551616"),
       {{22, 8}, {8080, 10}},
       {hand_rule, "\t\ttcp dport 22 jump port_22 # handle 18446744073709551616"}},
      {"chain name is not compared with the port",
       replace_line(kInputChain, "tcp dport 22 jump port_22 # handle 8",
                    "tcp dport 22 jump port_23 # handle 7"),
       {{22, 7}, {8080, 10}, {22, 11}},
       {hand_rule}},
      {"without handle output",
       replace_line(kInputChain, "tcp dport 22 jump port_22 # handle 8",
                    "tcp dport 22 jump port_22"),
       {{8080, 10}, {22, 11}},
       {"\t\ttcp dport 22 jump port_22", hand_rule}},
      {"carriage returns and spacing",
       "\t\ttcp dport 22 jump port_22#handle 3\r\n  tcp dport 23 jump port_23   #   handle 4\r\n"
       "tcp dport 24 jump port_24 # handle 5 \n\n",
       {{22, 3}, {23, 4}},
       {"tcp dport 24 jump port_24 # handle 5 ", ""}},
  };
  // SCOPED_TRACE puts the case's label on every failure inside the loop.
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    const InputChainListing parsed = parse_input_chain(c.listing);
    EXPECT_EQ(parsed.jumps, c.jumps);
    EXPECT_EQ(parsed.unexpected_lines, c.unexpected);
  }
}

struct SetCase {
  const char* what;
  std::string listing;
  SetListing parsed;
};

// Compares the fields the cases fill one by one, so a failure points at the field that differs.
void expect_listing(const SetListing& actual, const SetListing& expected) {
  EXPECT_EQ(actual.type, expected.type);
  EXPECT_EQ(actual.size, expected.size);
  EXPECT_EQ(actual.timeout, expected.timeout);
  EXPECT_EQ(actual.gc_interval, expected.gc_interval);
  EXPECT_EQ(actual.unexpected, expected.unexpected);
}

TEST(ParseSetListingTest, ReadsTheDeclaration) {
  const std::vector<SetCase> cases = {
      {"empty set", std::string(kEmptySet), {"tcp sequence", 16, 50, 100, {}}},
      {"one element", std::string(kSetWithElement), {"tcp sequence", 16, 50, 100, {}}},
      {"long element list", std::string(kSetWithLongElementList),
       {"tcp sequence", 64, 100, 200, {8, 9}}},
      {"compound times", std::string(kSetWithCompoundTimes),
       {"tcp sequence", 64, std::nullopt, std::nullopt, {8, 9}}},
      {"named type", std::string(kSetWithNamedType), {std::nullopt, 16, 50, 100, {3}}},
      {"handle comment on the header", std::string(kSetWithHandle),
       {"tcp sequence", 16, 50, 100, {2}}},
      {"rows on lines 3 and 5", "x {\n\ttypeof tcp sequence\n\tflags timeout\n\tsize 4\n\n}\n",
       {"tcp sequence", 4, std::nullopt, std::nullopt, {3, 5}}},
      {"later rows replace earlier ones, bad numbers give nothing",
       "\tsize 16\n\tsize 32\n\ttimeout 50\n\ttimeout 50ss\n\tgc-interval 1h\n\tsize +1\n"
       "\ttypeof tcp  sequence \n\tsize 18446744073709551616\n",
       {"tcp  sequence ", std::nullopt, 50, std::nullopt, {}}},
      {"only a bare brace is skipped", "\t} \n\t}\n\t};\n", {{}, {}, {}, {}, {1, 3}}},
  };
  // The size rows show that later rows win even when they are bad: 16 and 32 give way to +1 and
  // then to a value past 64 bits, which leaves no size at all. typeof keeps its text with its
  // inner and trailing blanks. A bare "\t}" is skipped, while one with a trailing blank or a
  // semicolon is unexpected, as are the flags row and an empty row.
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_listing(parse_set_listing(c.listing), c.parsed);
  }
}

// set_matches needs the type "tcp sequence" and a size, timeout and gc-interval each present and
// equal to the wanted numbers. The loop drops each of the four in turn, and none of the results
// may match.
TEST(SetMatchesTest, EveryFieldMustBePresentAndEqual) {
  // The unexpected row 7 does not stop a match; only the four fields count.
  const SetListing full{"tcp sequence", 16, 50, 100, {7}};
  EXPECT_TRUE(set_matches(full, 16, 50, 100));
  EXPECT_FALSE(set_matches(full, 17, 50, 100));
  EXPECT_FALSE(set_matches(full, 16, 51, 100));
  EXPECT_FALSE(set_matches(full, 16, 50, 102));
  SetListing other = full;
  other.type = "tcp sequence . tcp dport";
  EXPECT_FALSE(set_matches(other, 16, 50, 100));
  for (int missing = 0; missing < 4; ++missing) {
    SCOPED_TRACE(missing);
    SetListing partial = full;
    if (missing == 0) partial.type.reset();
    if (missing == 1) partial.size.reset();
    if (missing == 2) partial.timeout.reset();
    if (missing == 3) partial.gc_interval.reset();
    EXPECT_FALSE(set_matches(partial, 16, 50, 100));
  }
  EXPECT_TRUE(set_matches(parse_set_listing(kSetWithElement), 16, 50, 100));
  // Compound times leave the timeout and gc-interval empty, so 1m40s and 3m20s never match 100 and
  // 200 even though they are the same durations. The named type has no typeof type at all.
  EXPECT_FALSE(set_matches(parse_set_listing(kSetWithCompoundTimes), 64, 100, 200));
  EXPECT_FALSE(set_matches(parse_set_listing(kSetWithNamedType), 16, 50, 100));
}

// Row numbers are joined with a blank before each comma, the form the set-listing warning quotes,
// as in "(8 ,9)".
TEST(JoinRowsTest, BlankThenComma) {
  EXPECT_EQ(join_rows({}), "");
  EXPECT_EQ(join_rows({8}), "8");
  EXPECT_EQ(join_rows({3, 5}), "3 ,5");
  EXPECT_EQ(join_rows({2, 10, 11}), "2 ,10 ,11");
}

// Port 99999 stands where 8080 was, so only the two port 22 jumps come back. Each set-aside line
// gives a warning of its own that quotes the line verbatim.
TEST(ListInputJumpsTest, ListsWithHandlesAndWarnsPerOddLine) {
  RecordingFactory nft;
  nft.script("list chain inet brimvale input",
             replace_line(kInputChain, "tcp dport 8080 jump port_8080 # handle 10",
                          "tcp dport 99999 jump port_99999 # handle 10"));
  auto runner = nft.create();
  ASSERT_TRUE(runner.has_value());
  LogCapture logs;
  auto jumps = list_input_jumps(**runner);
  ASSERT_TRUE(jumps.has_value()) << jumps.error().debug();
  EXPECT_EQ(*jumps, (std::vector<InputJump>{{22, 8}, {22, 11}}));
  ASSERT_EQ(nft.recorded().size(), 1u);
  EXPECT_EQ(nft.recorded()[0].text, "list chain inet brimvale input");
  // Handle output is asked for because the parser sets aside every rule that has no handle.
  EXPECT_TRUE(nft.recorded()[0].handle_output);
  EXPECT_EQ(logs.messages_at(log::Level::Warn),
            (std::vector<std::string>{
                "Rule in input chain contained unexpected value: \t\ttcp dport 80 accept # handle 9",
                "Rule in input chain contained unexpected value: \t\ttcp dport 99999 jump "
                "port_99999 # handle 10"}));
  // Every record, warnings included, goes to the nftables log target.
  for (const LogRecord& r : logs.records()) EXPECT_EQ(r.target, log::kNftablesTarget);
}

// The runner's nftables error comes back as it came, message included, and not as an empty list of
// jumps.
TEST(ListInputJumpsTest, ListingErrorIsReturnedUnchanged) {
  RecordingFactory nft;
  nft.script("list chain", Error::nftables("Error: No such file or directory\n"));
  auto runner = nft.create();
  ASSERT_TRUE(runner.has_value());
  auto jumps = list_input_jumps(**runner);
  ASSERT_FALSE(jumps.has_value());
  EXPECT_EQ(jumps.error().debug(), R"(Nftables { msg: "Error: No such file or directory\n" })");
}

// The commands ensure_set_state sends for valid_seq_22 with size 16, timeout 50 and gc-interval
// 100. The creation begins with a blank, and a replacement deletes and adds in one command text
// joined by "; ".
constexpr std::string_view kListValid = "list set inet brimvale valid_seq_22";
constexpr std::string_view kCreateValid =
    " add set inet brimvale valid_seq_22 { typeof tcp sequence; size 16; timeout 50s; "
    "gc-interval 100s; }";
constexpr std::string_view kReplaceValid =
    "delete set inet brimvale valid_seq_22; add set inet brimvale valid_seq_22 { typeof tcp "
    "sequence; size 16; timeout 50s; gc-interval 100s; }";

// listing is the runner's reply to the listing, text or error; commands are all command texts in
// the order sent; logs are the records captured during the call.
struct EnsureCase {
  const char* what;
  std::expected<std::string, Error> listing;
  bool recreate;
  std::vector<std::string> commands;
  SetState state;
  std::vector<LogRecord> logs;
};

// Any nftables error from the listing, even one with an empty message, counts as a missing set: it
// gives a debug record and a creation, whatever recreate says. A matching set needs no further
// command. A differing set is only reported without recreate and is replaced with it. Rows the
// parser set aside add a warning that names them and quotes the whole listing.
TEST(EnsureSetTest, DecisionTable) {
  const LogRecord missing = nft_debug("Could not examine set, assuming it is missing");
  // Size 24 against the wanted 16 is the only difference.
  const std::string differing = replace_line(kSetWithElement, "size 16", "size 24");
  const std::vector<EnsureCase> cases = {
      {"missing, examination", std::unexpected(Error::nftables("Error: No such file")), false,
       {std::string(kListValid), std::string(kCreateValid)}, SetState::Created, {missing}},
      {"missing, recreation", std::unexpected(Error::nftables("")), true,
       {std::string(kListValid), std::string(kCreateValid)}, SetState::Created, {missing}},
      {"matches, examination", std::string(kSetWithElement), false, {std::string(kListValid)},
       SetState::Matched, {}},
      {"matches, recreation", std::string(kSetWithElement), true, {std::string(kListValid)},
       SetState::Matched, {}},
      {"differs, examination", differing, false, {std::string(kListValid)}, SetState::Differs,
       {}},
      {"differs, recreation", differing, true,
       {std::string(kListValid), std::string(kReplaceValid)}, SetState::Recreated, {}},
      {"compound times, recreation", replace_line(kSetWithCompoundTimes, "size 64", "size 16"),
       true, {std::string(kListValid), std::string(kReplaceValid)}, SetState::Recreated,
       {nft_warn("Unexpected row(s) (8 ,9) in set listing: " +
                 replace_line(kSetWithCompoundTimes, "size 64", "size 16"))}},
      {"named type, examination", std::string(kSetWithNamedType), false,
       {std::string(kListValid)}, SetState::Differs,
       {nft_warn("Unexpected row(s) (3) in set listing: " + std::string(kSetWithNamedType))}},
  };
  // In the compound-times case the size is set to 16, so only the unreadable times make the set
  // differ, and recreation replaces it.
  for (const EnsureCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFactory nft;
    nft.script("list set", c.listing);
    auto runner = nft.create();
    ASSERT_TRUE(runner.has_value());
    LogCapture logs;
    auto state = ensure_set_state(**runner, c.recreate, "valid_seq_22", 16, 50, 100);
    ASSERT_TRUE(state.has_value()) << state.error().debug();
    EXPECT_EQ(*state, c.state);
    EXPECT_EQ(nft.commands(), c.commands);
    EXPECT_EQ(logs.records(), c.logs);
    ASSERT_FALSE(nft.recorded().empty());
    // The set is always listed with numeric time output and without handle output. A handle
    // comment would make the header an unexpected row.
    EXPECT_TRUE(nft.recorded()[0].numeric_time_output);
    EXPECT_FALSE(nft.recorded()[0].handle_output);
  }
}

TEST(EnsureSetTest, ReadyIsFalseOnlyForAnUntouchedDifferingSet) {
  // A timeout of 70s against the wanted 50 makes the set differ. With recreate it is replaced and
  // counts as ready; without it the set stays as it is and is not ready.
  const std::string differing = replace_line(kEmptySet, "timeout 50s", "timeout 70s");
  for (bool recreate : {false, true}) {
    SCOPED_TRACE(recreate);
    RecordingFactory nft;
    nft.script("list set", differing);
    auto runner = nft.create();
    auto ready = ensure_set(**runner, recreate, "invalidated_seq_22", 16, 50, 100);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, recreate);
  }
}

TEST(EnsureSetTest, ErrorsOtherThanNftablesAndFailedCreationsAreReturned) {
  struct Case {
    const char* what;
    std::expected<std::string, Error> listing;
    std::expected<std::string, Error> creation;
    bool recreate;
    std::size_t commands;
    std::string error;
  };
  // Errors of other kinds from the listing end the call after that one command. An nftables
  // listing error leads to a creation, and a differing listing with recreate leads to a
  // replacement; the failure of either is returned after two commands.
  const std::vector<Case> cases = {
      {"listing refused as NUL", std::unexpected(Error::nul_error({3, "abc"}, "abc")), "", true,
       1, Error::nul_error({3, "abc"}, "abc").debug()},
      {"listing not UTF-8", std::unexpected(Error::utf8_error({5, 1}, "list")), "", true, 1,
       Error::utf8_error({5, 1}, "list").debug()},
      {"creation fails", std::unexpected(Error::nftables("gone")),
       std::unexpected(Error::nftables("Error: busy")), false, 2,
       Error::nftables("Error: busy").debug()},
      {"recreation fails", std::string(kSetWithNamedType),
       std::unexpected(Error::nftables("Error: busy")), true, 2,
       Error::nftables("Error: busy").debug()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFactory nft;
    // One reply serves both the creation and the delete-then-add replacement, so whichever path a
    // case takes meets it.
    nft.script("list set", c.listing);
    nft.script(" add set", c.creation);
    nft.script("delete set", c.creation);
    auto runner = nft.create();
    auto ready = ensure_set(**runner, c.recreate, "valid_seq_22", 16, 50, 100);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error().debug(), c.error);
    // The count shows where the call stopped, and that nothing was sent after the failure.
    EXPECT_EQ(nft.recorded().size(), c.commands);
  }
}

}  // namespace
}  // namespace brimvale::nft

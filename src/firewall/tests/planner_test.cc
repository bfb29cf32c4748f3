// The planner, by table: a captured JSON listing (or no table at all) and
// the wanted protection in, the one transaction's text out. The listings in
// listings/ were captured from nft in a private namespace by capture.sh; a
// plan longer than a few lines is compared with its text in plans/.
#include "firewall/planner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "firewall/layout.h"
#include "firewall/live_table.h"
#include "firewall/table_check.h"

namespace brimvale::nft {
namespace {

std::optional<LiveTable> listing(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::ifstream in(std::string(BRIMVALE_LISTINGS_DIR) + "/" + name + ".json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto table = parse_live_table(text);
  EXPECT_TRUE(table.has_value() && table->has_value()) << name;
  return table ? *table : std::nullopt;
}

AddressPrefix prefix(std::string_view text) { return *AddressPrefix::parse(text); }

/// Port 22 as one_port.json holds it: period 30, tolerance 10, one PSK,
/// the default guess limit.
PortSettings settings22() {
  return PortSettings{.port = 22, .period = 30, .tolerance = 10, .reject = false,
                      .guess_limit = 10, .guess_ban = 0, .guess_exempt = {}, .psk_count = 1};
}

PortProtection protect(PortSettings settings, std::vector<TimedValue> valid = {{1111, 40}},
                       std::vector<TimedValue> used = {}) {
  return PortProtection{.settings = std::move(settings), .valid = std::move(valid),
                        .used = std::move(used)};
}

/// As the daemon gives a port whose settings changed.
PortProtection afresh(PortProtection protection) {
  protection.counts_afresh = true;
  return protection;
}

template <typename F>
PortSettings changed(F change) {
  PortSettings s = settings22();
  change(s);
  return s;
}

Protection only(std::vector<PortProtection> ports, std::vector<RetiredPort> retired = {},
                std::vector<AddressPrefix> exempt = {}, bool keep_closed = false) {
  return Protection{.ports = std::move(ports), .retired = std::move(retired),
                    .global_exempt = std::move(exempt), .keep_closed = keep_closed};
}

/// A whole plan as a file in plans/, byte for byte the text the planner
/// writes (with a line feed after the last line): the plans that build or
/// rewrite whole chains.
std::string plan_file(const std::string& name) {
  const std::string path = std::string(BRIMVALE_PLANS_DIR) + "/" + name + ".nft";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

/// The valid values of port 22 set anew, as every plan that keeps the
/// valid set ends.
constexpr const char* kValid22 =
    "flush set inet brimvale valid_seq\n"
    "add element inet brimvale valid_seq { 1111 . 22 timeout 40s }";

/// The valid values one_port.json holds, as the daemon publishes them:
/// 1111 of the current period, 2222 of the one before.
const std::vector<TimedValue> kHeld22 = {{1111, 40}, {2222, 10}};
const std::string kValidHeld22 =
    "flush set inet brimvale valid_seq\n"
    "add element inet brimvale valid_seq { 1111 . 22 timeout 40s, 2222 . 22 timeout 10s }";

/// The valid values of port 22 set anew with these timeouts for 1111 and
/// 2222.
std::string valid22(std::uint64_t first, std::uint64_t second) {
  return "flush set inet brimvale valid_seq\n"
         "add element inet brimvale valid_seq { 1111 . 22 timeout " + std::to_string(first) +
         "s, 2222 . 22 timeout " + std::to_string(second) + "s }";
}

struct Case {
  std::string name;
  std::string live;  // listing file, or "" for no table
  Protection want;
  /// The plan's text: inline for a few lines, else the name of its file in
  /// plans/ (plan_file).
  std::string commands;
  std::vector<std::string> removed = {};
  /// Whether the table differs from the wanted one (a repair would commit).
  bool changes = true;
  std::string file = {};
};

/// A case whose text is plans/{file}.nft.
Case from_file(std::string name, std::string live, Protection want, std::string file,
               std::vector<std::string> removed = {}) {
  return Case{std::move(name), std::move(live), std::move(want), {}, std::move(removed), true,
              std::move(file)};
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlannerTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlannerTest, PlansOneTransaction) {
  const Case& c = GetParam();
  const Plan plan = plan_protection(listing(c.live), c.want);
  // After a deliberate change of the layout, BRIMVALE_UPDATE_PLANS=1 writes
  // the plans anew; the diff of plans/ is then the change to review.
  if (!c.file.empty() && std::getenv("BRIMVALE_UPDATE_PLANS") != nullptr) {
    std::ofstream(std::string(BRIMVALE_PLANS_DIR) + "/" + c.file + ".nft") << plan.commands << "\n";
  }
  EXPECT_EQ(plan.commands, c.file.empty() ? c.commands : plan_file(c.file));
  EXPECT_EQ(plan.removed, c.removed);
  EXPECT_TRUE(plan.needs_elements.empty());
  EXPECT_EQ(plan.changes, c.changes);
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannerTest,
    ::testing::Values(
        // The whole table from nothing, the valid values last.
        from_file("FirstStart", "", only({protect(settings22(), kHeld22)}), "first_start"),
        // Nothing differs: the rules, the sets and the used values stay;
        // only the valid values are set anew.
        Case{"UnchangedReload", "one_port", only({protect(settings22(), kHeld22)}), kValidHeld22,
             {}, false},
        // The valid set holds a value the daemon did not publish, lacks one
        // it did, or holds one for longer: it is set anew, and that is a
        // change a repair commits.
        Case{"AValidValueOfAnotherProcess", "one_port",
             only({protect(settings22(), {{1111, 40}})}), kValid22},
        Case{"AValidValueMissing", "one_port",
             only({protect(settings22(), {{1111, 40}, {2222, 10}, {5555, 40}})}),
             "flush set inet brimvale valid_seq\n"
             "add element inet brimvale valid_seq { 1111 . 22 timeout 40s, 2222 . 22 timeout 10s, "
             "5555 . 22 timeout 40s }"},
        // 1111 has 39 s left where 28 s are wanted: more than the port's
        // tolerance (10 s) longer.
        Case{"AValidValueHeldLonger", "one_port",
             only({protect(settings22(), {{1111, 28}, {2222, 10}})}), valid22(28, 10)},
        Case{"AValidValueCutShort", "one_port",
             only({protect(settings22(), {{1111, 42}, {2222, 10}})}), valid22(42, 10)},
        // Up to the tolerance longer is the time the daemon's own change
        // took to commit (the clock is read before the table is), a second
        // shorter the clocks' rounding, and a value whose period has just
        // ended may still be held for a moment.
        Case{"ValidValuesHeldUpToTheToleranceLonger", "one_port",
             only({protect(settings22(), {{1111, 29}, {2222, 10}})}), valid22(29, 10), {}, false},
        Case{"ValidValuesASecondApart", "one_port",
             only({protect(settings22(), {{1111, 40}, {2222, 11}})}), valid22(40, 11), {}, false},
        // A changed tolerance changes the time a used value is held: the
        // chain that adds used values is rewritten; the sets, and the used
        // values with the time they have left, stay.
        from_file("ChangedToleranceCarriesUsedValues", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.tolerance = 20; }), {{1111, 60}}))}),
                  "changed_tolerance_carries_used_values"),
        // Used values from an earlier run join those the kernel holds.
        Case{"RestoredUsedValuesAreAdded", "one_port",
             only({protect(settings22(), {{1111, 40}}, {{9999, 12}, {8888, 0}})}),
             std::string(kValid22) +
                 "\nadd element inet brimvale invalidated_seq { 9999 . 22 timeout 12s }"},
        // A used value the kernel's set still holds keeps the kernel's time;
        // one it lost is added back.
        Case{"UsedValuesTheSetLostAreAddedBack", "one_port",
             only({protect(settings22(), {{1111, 40}}, {{3333, 50}, {7777, 30}})}),
             std::string(kValid22) +
                 "\nadd element inet brimvale invalidated_seq { 7777 . 22 timeout 30s }"},
        Case{"UsedValuesTheSetHoldsChangeNothing", "one_port",
             only({protect(settings22(), kHeld22, {{3333, 50}, {4444, 1}})}), kValidHeld22, {},
             false},
        // The reject setting changes only the rules: the sets and their used
        // values stay.
        from_file("ChangedActionRewritesOnlyTheChains", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.reject = true; })))}),
                  "changed_action_rewrites_only_the_chains"),
        // A ban adds its two rules to the guess chain and the adds to the
        // ban sets to the limited chain; the shared sets stay as they are.
        from_file("GuessBanTurnedOn", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.guess_ban = 120; })))}),
                  "guess_ban_turned_on"),
        // Another guess limit rewrites the guess chain and the untracked
        // chain's shared limit, ten times the limit (burst twenty times).
        from_file("GuessLimitChanged", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.guess_limit = 3; })))}),
                  "guess_limit_changed"),
        // Another nflog group rewrites the rules that record; the sets stay.
        from_file("LogGroupChanged", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.log_group = 9; })))}),
                  "log_group_changed"),
        // With the guess limit off the port's guess chains and its element
        // of the guess map go; its value check stays as it is.
        from_file("GuessLimitTurnedOff", "one_port",
                  only({afresh(protect(changed([](PortSettings& s) { s.guess_limit = 0; })))}),
                  "guess_limit_turned_off"),
        // The configuration's exempt list fills the shared sets; the rules
        // stay.
        Case{"ExemptListChanged", "one_port",
             only({protect(changed([](PortSettings& s) {
                    s.guess_exempt = {prefix("192.0.2.0/24"), prefix("2001:db8::/32")};
                  }))},
                  {}, {prefix("192.0.2.0/24"), prefix("2001:db8::/32")}),
             "add element inet brimvale exempt4 { 192.0.2.0/24 }\n"
             "add element inet brimvale exempt6 { 2001:db8::/32 }\n" +
                 std::string(kValid22)},
        // A port with a list of its own gets exempt sets of its own, and its
        // guess chain refers to them.
        from_file("PortWithItsOwnExemptList", "one_port",
                  only({protect(changed(
                      [](PortSettings& s) { s.guess_exempt = {prefix("198.51.100.7")}; }))}),
                  "port_with_its_own_exempt_list"),
        // Port 443 leaves without the leave flag: its map elements, chains
        // and sets go, and so does the chain port 8080 was left closed with.
        // The exempt list (none now) is emptied.
        from_file("PortRemovedWithoutLeaveFlag", "mixed",
                  only({protect(settings22())}, {{443, Retirement::Remove, Action::Reject}}),
                  "port_removed_without_leave_flag"),
        // With the leave flag port 443 stays closed, its sets and guess
        // chains go, and the chain of port 8080 stays closed too; bans stay
        // in the shared sets.
        from_file("PortRemovedWithLeaveFlag", "mixed",
                  only({protect(changed(
                           [](PortSettings& s) { s.guess_exempt = {prefix("192.0.2.0/24")}; }))},
                       {{443, Retirement::LeaveClosed, Action::Reject}}, {prefix("192.0.2.0/24")},
                       true),
                  "port_removed_with_leave_flag"),
        // The layout before the guess limit moved to the prerouting hook:
        // the port's chain loses its guess rules, the guess chains, the
        // prerouting chain and its map come, the bans and used values stay
        // where they are, all in one transaction and without a warning.
        from_file("GuessInPortChainIsCarriedOver", "guess_in_port_chain",
                  only({protect(changed([](PortSettings& s) { s.guess_ban = 60; }))}),
                  "guess_in_port_chain_is_carried_over"),
        // The layout before the port chain recorded its refusals: the chain
        // is written anew with the record before the refusal, the used
        // values stay, in one transaction and without a warning.
        from_file("NoRefusalRecordIsCarriedOver", "no_refusal_record",
                  only({protect(settings22())}), "no_refusal_record_is_carried_over"),
        // The layout of 0.4.1 (the knock record a rule of its own, no record
        // of what is refused): the port's chain is rewritten, nothing else,
        // without a warning.
        from_file("SeparateKnockRecordIsCarriedOver", "separate_knock_record",
                  only({protect(settings22(), kHeld22)}),
                  "separate_knock_record_is_carried_over"),
        // The layout before the ports with the same guess settings shared
        // the guess limit's chains: the two ports' three chains each make
        // way for one profile's, both map elements lead there, the sets
        // that keep counts and limits per port come; the value checks, the
        // sets and the bans stay, all in one transaction and without a
        // warning.
        from_file("GuessPerPortIsCarriedOver", "guess_per_port",
                  only({protect(settings22()), protect(changed([](PortSettings& s) {
                          s.port = 443;
                        }))}),
                  "guess_per_port_is_carried_over"),
        // The layout of an earlier version: the jump rules make way for the
        // maps, the per-port guess sets go, the used values stay where they
        // are, all in one transaction and without a warning.
        from_file("EarlierLayoutIsCarriedOver", "old_guess_limit", only({protect(settings22())}),
                  "earlier_layout_is_carried_over"),
        // The layout before all ports shared one valid and one used set: the
        // port's chain looks up the shared sets, each used value goes into
        // the shared used set with the time it had left, the valid values are
        // published anew, and the port's own sets go, all in one transaction
        // and without a warning.
        from_file("PerPortValueSetsAreCarriedOver", "per_port_values",
                  only({protect(settings22(), kHeld22)}), "per_port_value_sets_are_carried_over"),
        // Rules of another program in the daemon's chains and an element of
        // its map go; each is named.
        from_file("ForeignRulesAreRemoved", "foreign_rules", only({protect(settings22())}),
                  "foreign_rules_are_removed",
                  {"rule \"ip saddr 192.0.2.9 return\" in chain guess_10_0_drop_2701",
                   "rule \"tcp dport 2222 accept\" in chain input",
                   "rule \"ip saddr 192.0.2.9 accept\" in chain port_22",
                   "element 2222 : accept of map ports"}),
        // A set and a chain of another program, and the base chain declared
        // anew with another priority: the table is built anew in the same
        // transaction, the used values carried.
        from_file("ForeignObjectsRebuildTheTable", "foreign_objects",
                  only({protect(settings22())}), "foreign_objects_rebuild_the_table",
                  {"chain evil", "chain input { type filter hook input priority 0; policy accept; }",
                   "set foo"})),
    name_of);

TEST(PlannerTest, ARebuiltTableIsTheFirstStartsTableWithTheUsedValuesCarried) {
  // The two plans build the same table; the rebuild deletes the old one
  // first and carries its used values.
  const std::string first = plan_file("first_start");
  const std::string rebuilt = plan_file("foreign_objects_rebuild_the_table");
  const std::string table = first.substr(0, first.find("\nadd element inet brimvale valid_seq "));
  EXPECT_EQ(rebuilt.substr(0, rebuilt.find("\nadd element inet brimvale valid_seq ")),
            "delete table inet brimvale\n" + table);
}

TEST(PlannerTest, ReplacingASetWithoutItsElementsAsksForThem) {
  // The listing a repair reads leaves the elements out.
  auto live = listing("one_port");
  ASSERT_TRUE(live);
  for (auto& [name, set] : live->sets) set.elements.reset();
  live->sets.at("invalidated_seq").size = 16;  // not as declared
  const Plan plan = plan_protection(live, only({protect(settings22())}));
  // The valid set stays, and is compared with the values published.
  EXPECT_EQ(plan.needs_elements, (std::vector<std::string>{"invalidated_seq", "valid_seq"}));
  EXPECT_TRUE(plan.commands.empty());
}

TEST(PlannerTest, TheUsedSetsOfTheEarlierLayoutAreAskedForToCarry) {
  auto live = listing("per_port_values");
  ASSERT_TRUE(live);
  for (auto& [name, set] : live->sets) set.elements.reset();
  const Plan plan = plan_protection(live, only({protect(settings22())}));
  EXPECT_EQ(plan.needs_elements, std::vector<std::string>{"invalidated_seq_22"});
  EXPECT_TRUE(plan.commands.empty());
}

TEST(PlannerTest, UsedValuesForAKeptSetListedWithoutElementsAskForThem) {
  auto live = listing("one_port");
  ASSERT_TRUE(live);
  for (auto& [name, set] : live->sets) set.elements.reset();
  const Plan plan = plan_protection(live, only({protect(settings22(), {{1111, 40}}, {{7777, 30}})}));
  EXPECT_EQ(plan.needs_elements, (std::vector<std::string>{"invalidated_seq", "valid_seq"}));
  EXPECT_TRUE(plan.commands.empty());
}

TEST(PlannerTest, AKeptValidSetListedWithoutElementsIsAskedForToCompare) {
  auto live = listing("one_port");
  ASSERT_TRUE(live);
  for (auto& [name, set] : live->sets) set.elements.reset();
  const Plan plan = plan_protection(live, only({protect(settings22(), kHeld22)}));
  EXPECT_EQ(plan.needs_elements, std::vector<std::string>{"valid_seq"});
  EXPECT_TRUE(plan.commands.empty());
}

TEST(PlannerTest, AValidValueAboutToGoIsNoChange) {
  auto live = listing("one_port");
  ASSERT_TRUE(live);
  // 2222's period ended a moment ago: the kernel lets it go within a second.
  live->sets.at("valid_seq").elements->at(1).expires = 1;
  EXPECT_FALSE(plan_protection(live, only({protect(settings22(), {{1111, 40}})})).changes);
  // One that would never go is another process's.
  live->sets.at("valid_seq").elements->at(1).expires.reset();
  EXPECT_TRUE(plan_protection(live, only({protect(settings22(), {{1111, 40}})})).changes);
}

TEST(PlannerTest, APlanMadeFromAFreshTableNeedsNothingMore) {
  // What the daemon declares and what the listing reads back agree: the
  // listing of the table that one_port.json captured is as planned.
  auto live = listing("one_port");
  const Plan plan = plan_protection(live, only({protect(settings22(), kHeld22)}));
  EXPECT_FALSE(plan.changes) << plan.commands;
  for (std::uint16_t port : {22}) {
    EXPECT_TRUE(port_as_planned(*live, only({protect(settings22())}), port));
  }
  EXPECT_FALSE(
      port_as_planned(*live, only({protect(changed([](PortSettings& s) { s.reject = true; }))}), 22));
  // All ports at once say the same.
  EXPECT_EQ(ports_as_planned(*live, only({protect(settings22())})), std::vector<bool>{true});
  EXPECT_EQ(ports_as_planned(*live, only({protect(changed([](PortSettings& s) { s.reject = true; }))})),
            std::vector<bool>{false});
  auto without_map = *live;
  without_map.sets.at("ports").elements->clear();
  EXPECT_FALSE(port_as_planned(without_map, only({protect(settings22())}), 22));
  EXPECT_EQ(ports_as_planned(without_map, only({protect(settings22())})), std::vector<bool>{false});
}

// Status compares the ports a range at a time: the ranges say what all of
// them at once says, and a range past the end is cut there.
TEST(PlannerTest, PortsAsPlannedInRangesSayWhatAllAtOnceSays) {
  const auto live = listing("one_port");
  ASSERT_TRUE(live);
  const WantedTable wanted(only({protect(changed([](PortSettings& s) { s.port = 23; })),
                                 protect(settings22()),
                                 protect(changed([](PortSettings& s) { s.port = 24; }))}));
  const std::vector<bool> all = ports_as_planned(*live, wanted);
  EXPECT_EQ(all, (std::vector<bool>{false, true, false}));
  std::vector<bool> joined;
  for (std::size_t first = 0; first < all.size(); ++first) {
    const std::vector<bool> one = ports_as_planned(*live, wanted, first, 1);
    joined.insert(joined.end(), one.begin(), one.end());
  }
  EXPECT_EQ(joined, all);
  EXPECT_EQ(ports_as_planned(*live, wanted, 1, 10), (std::vector<bool>{true, false}));
  EXPECT_TRUE(ports_as_planned(*live, wanted, 3, 1).empty());
  EXPECT_TRUE(ports_as_planned(*live, wanted, 0, 0).empty());
}

/// The repair of one_port.json as another process leaves it: what differs,
/// nothing else, even for a port marked to count afresh.
template <typename F>
Plan repair_of(F damage) {
  auto live = listing("one_port");
  EXPECT_TRUE(live);
  if (live) damage(*live);
  return plan_protection(live, only({afresh(protect(settings22(), kHeld22))}),
                         KeptValues::Leave);
}

void drop_element(LiveTable& live, const std::string& set, const std::string& key) {
  std::erase_if(*live.sets.at(set).elements, [&](const LiveElement& e) { return e.key == key; });
}

TEST(PlannerRepairTest, AnUndamagedTableIsLeftAlone) {
  const Plan plan = repair_of([](LiveTable&) {});
  EXPECT_EQ(plan.commands, "");
  EXPECT_FALSE(plan.changes);
}

TEST(PlannerRepairTest, OneDeletedMapElementIsAddedAlone) {
  const Plan plan = repair_of([](LiveTable& live) { drop_element(live, "ports", "22"); });
  EXPECT_EQ(plan.commands, "add element inet brimvale ports { 22 : jump port_22 }");
  EXPECT_TRUE(plan.changes);
  EXPECT_TRUE(plan.removed.empty());
}

TEST(PlannerRepairTest, OneDeletedChainIsAddedAloneWithItsRulesAndElement) {
  // The kernel deletes a chain only once nothing leads to it: the map's
  // element went first.
  const Plan plan = repair_of([](LiveTable& live) {
    drop_element(live, "guess_ports", "22");
    live.chains.erase("guess_10_0_drop_2701");
  });
  std::string expected = "add chain inet brimvale guess_10_0_drop_2701";
  const PortSettings settings = settings22();
  for (const RuleRow& row : guess_rules(guess_profile(settings, "exempt4", "exempt6"))) {
    expected += "\nadd rule inet brimvale guess_10_0_drop_2701 " + row.text;
  }
  expected += "\nadd element inet brimvale guess_ports { 22 : jump guess_10_0_drop_2701 }";
  EXPECT_EQ(plan.commands, expected);
  EXPECT_TRUE(plan.removed.empty());
}

TEST(PlannerRepairTest, OneFlushedChainIsWrittenAlone) {
  const Plan plan = repair_of([](LiveTable& live) { live.chains.at("port_22").rules.clear(); });
  std::string expected = "flush chain inet brimvale port_22";
  for (const RuleRow& row : port_rules(settings22())) {
    expected += "\nadd rule inet brimvale port_22 " + row.text;
  }
  EXPECT_EQ(plan.commands, expected);
}

TEST(PlannerRepairTest, OneDeletedValidValueSetsThatSetAloneAnew) {
  // A value the set lacks may be one a publication could not add to a set
  // full of values whose time is up: only a flush makes room.
  const Plan plan =
      repair_of([](LiveTable& live) { drop_element(live, "valid_seq", "2222 . 22"); });
  EXPECT_EQ(plan.commands, kValidHeld22);
  EXPECT_TRUE(plan.changes);
}

TEST(PlannerHeldValuesTest, ReadsTheUsedValuesWithTheirTimeLeft) {
  const auto live = listing("one_port");
  ASSERT_TRUE(live);
  EXPECT_EQ(held_values(*live, {22, 443}),
            (std::vector<HeldValue>{{22, 3333, 44}, {22, 4444, 4}}));
}

TEST(LiveTableTest, ReadsRulesInNftsOwnWords) {
  const auto live = listing("mixed");
  ASSERT_TRUE(live);
  std::vector<std::string> rules;
  for (const LiveRule& rule : live->chains.at("port_443").rules) rules.push_back(rule.text);
  std::vector<std::string> declared;
  PortSettings s443 = settings22();
  s443.port = 443;
  s443.reject = true;
  s443.guess_ban = 60;
  for (const RuleRow& row : port_rules(s443)) declared.push_back(row.text);
  EXPECT_EQ(rules, declared);
  rules.clear();
  declared.clear();
  const GuessProfile profile = guess_profile(s443, "exempt4", "exempt6");
  for (const auto& [chain, rows] :
       {std::pair{guess_chain_name(profile.name), guess_rules(profile)},
        std::pair{untracked_chain_name(profile.name), untracked_rules(profile)},
        std::pair{limited_chain_name(profile.name), limited_rules(profile)}}) {
    for (const LiveRule& rule : live->chains.at(chain).rules) rules.push_back(rule.text);
    for (const RuleRow& row : rows) declared.push_back(row.text);
  }
  EXPECT_EQ(rules, declared);
  EXPECT_EQ(live->chains.at("prerouting").hook, "prerouting");
  EXPECT_EQ(live->chains.at("prerouting").priority, kGuessPriority);
  EXPECT_EQ(live->chains.at("input").hook, "input");
  EXPECT_EQ(live->chains.at("input").priority, kBasePriority);
  EXPECT_FALSE(live->chains.at("port_22").base());
  const auto& map = *live->sets.at("ports").elements;
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0], (LiveElement{"22", "jump port_22", std::nullopt, std::nullopt}));
  EXPECT_EQ(live->sets.at("banned4").elements->at(0).key, "443 . 10.0.0.7");
  EXPECT_EQ(live->sets.at("exempt4").elements->at(0).key, "192.0.2.0/24");
}

TEST(LiveTableTest, RefusesWhatIsNotAListing) {
  // The last one is of a shape nft does not write: a set that is no object.
  for (const char* text : {"", "{", "[]", R"({"other": []})", R"({"nftables": [{"set": "x"}]})"}) {
    auto table = parse_live_table(text);
    if (table.has_value()) {
      EXPECT_FALSE(table->has_value()) << text;
      continue;
    }
    EXPECT_EQ(table.error().kind(), Error::Kind::Nftables);
  }
}

TEST(LiveTableTest, AListingWithoutTheTableIsNoTable) {
  auto table = parse_live_table(
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"table": {"family": "ip", "name": "filter", "handle": 1}}]})");
  ASSERT_TRUE(table.has_value());
  EXPECT_FALSE(table->has_value());
}

}  // namespace
}  // namespace brimvale::nft

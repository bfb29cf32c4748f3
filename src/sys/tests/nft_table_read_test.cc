// The daemon's table read straight from the kernel (libnftnl) against the
// same table as nft lists it (libnftables' JSON): every chain, rule text,
// counter, set declaration and map element the same. Each test runs in a
// forked child inside a network namespace of its own.
#include "sys/nft_table_read.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "firewall/firewall.h"
#include "firewall/live_table.h"
#include "firewall/names.h"
#include "firewall/nft_context.h"
#include "support/netns.h"
#include "support/nft.h"

namespace brimvale::nft {
namespace {

using brimvale::testing::run_in_private_netns;

// Every test below is skipped, not failed, unless run as root.
class NftTableReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
  }
};

PortSettings settings(std::uint16_t port, bool reject, std::uint64_t guess_limit,
                      std::uint64_t guess_ban, std::vector<AddressPrefix> exempt = {}) {
  // Period, tolerance and key count stay fixed; only the port, the reject flag, the guess limit
  // and ban, and the exempt sources differ between ports.
  return PortSettings{.port = port, .period = 30, .tolerance = 10, .reject = reject,
                      .guess_limit = guess_limit, .guess_ban = guess_ban,
                      .guess_exempt = std::move(exempt), .psk_count = 1};
}

/// A table with every kind of rule the daemon writes: a port with a guess
/// limit and a ban, one that rejects with neither, one with exempt sources
/// of its own, and a retired port left closed.
Protection every_kind() {
  const AddressPrefix lan = *AddressPrefix::parse("10.0.0.0/8");
  const AddressPrefix doc = *AddressPrefix::parse("2001:db8::/32");
  Protection want;
  want.global_exempt = {lan};
  want.ports.push_back({.settings = settings(22, false, 10, 600, {lan}),
                        .valid = {{1111, 40}},
                        .used = {}});
  want.ports.push_back({.settings = settings(2222, true, 0, 0), .valid = {}, .used = {}});
  want.ports.push_back({.settings = settings(443, false, 5, 0, {doc}), .valid = {}, .used = {}});
  want.retired.push_back({.port = 80, .how = Retirement::LeaveClosed, .action = Action::Reject});
  return want;
}

/// A SYN to port on loopback, which the port's chain counts.
void knock_on(std::uint16_t port) {
  // The socket is non-blocking, so connect returns at once after sending the SYN. Its result is
  // ignored, and UniqueFd closes the socket on return.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

/// Where the two reads of the table differ, one line each; empty when they
/// agree.
std::string differences(const LiveTable& listed, const LiveTable& read) {
  // nft's listing is the reference: each listed chain and set is looked up in the read table, and
  // every mismatch adds one line to the result.
  std::string out;
  const auto note = [&](std::string line) { out += line + "\n"; };
  for (const auto& [name, chain] : listed.chains) {
    const auto found = read.chains.find(name);
    if (found == read.chains.end()) {
      note(fmt::format("chain {} not read", name));
      continue;
    }
    const LiveChain& other = found->second;
    if (chain.type != other.type || chain.hook != other.hook ||
        chain.priority != other.priority || chain.policy != other.policy) {
      note(fmt::format("chain {} declared otherwise: {} {} {}", name, other.type, other.hook,
                       other.policy));
    }
    if (chain.rules.size() != other.rules.size()) {
      note(fmt::format("chain {}: {} rules listed, {} read", name, chain.rules.size(),
                       other.rules.size()));
      // When the rule counts differ, rules are not compared one by one, because their indices
      // would no longer line up.
      continue;
    }
    for (std::size_t i = 0; i < chain.rules.size(); ++i) {
      const LiveRule& a = chain.rules[i];
      const LiveRule& b = other.rules[i];
      // Counters must match exactly; only set elements' time left is given any tolerance.
      if (a.text != b.text || a.handle != b.handle || a.packets != b.packets) {
        note(fmt::format("chain {} rule {}: listed \"{}\" ({} packets), read \"{}\" ({} packets)",
                         name, i, a.text, a.packets.value_or(0), b.text, b.packets.value_or(0)));
      }
    }
  }
  // Only the counts are compared here, so this is how chains that exist only in the read table
  // show up.
  if (listed.chains.size() != read.chains.size()) note("chains read that nft does not list");
  for (const auto& [name, set] : listed.sets) {
    const auto found = read.sets.find(name);
    if (found == read.sets.end()) {
      note(fmt::format("set {} not read", name));
      continue;
    }
    const LiveSet& other = found->second;
    if (set.handle != other.handle || set.map != other.map || set.type != other.type ||
        set.map_type != other.map_type || set.size != other.size ||
        set.timeout != other.timeout || set.gc_interval != other.gc_interval ||
        set.flags != other.flags) {
      note(fmt::format("set {} declared otherwise: \"{}\" : \"{}\" size {} timeout {} gc {} flags {}",
                       name, other.type, other.map_type, other.size.value_or(0),
                       other.timeout.value_or(0), other.gc_interval.value_or(0),
                       fmt::join(other.flags, ",")));
    }
    // nft sorts the elements; the kernel dumps them in its own order.
    const auto sorted = [](std::vector<LiveElement> elements) {
      std::sort(elements.begin(), elements.end(),
                [](const LiveElement& a, const LiveElement& b) { return a.key < b.key; });
      return elements;
    };
    // The two reads are moments apart: an element's time left may differ
    // by a second or two.
    const auto same = [](const std::vector<LiveElement>& a, const std::vector<LiveElement>& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const LiveElement& x, const LiveElement& y) {
                          if (x.key != y.key || x.data != y.data || x.packets != y.packets) {
                            return false;
                          }
                          if (x.expires.has_value() != y.expires.has_value()) return false;
                          if (!x.expires) return true;
                          const std::uint64_t d = *x.expires > *y.expires
                                                      ? *x.expires - *y.expires
                                                      : *y.expires - *x.expires;
                          return d <= 2;
                        });
    };
    // Elements are compared only where the read fetched them; a set read without its elements is
    // checked on its declaration alone.
    if (other.elements &&
        (!set.elements || !same(sorted(*set.elements), sorted(*other.elements)))) {
      std::string listed_elements;
      // Each element prints as key:data:expires:packets, with 0 for any value that is absent.
      for (const LiveElement& e : set.elements.value_or(std::vector<LiveElement>{})) {
        listed_elements += fmt::format(" {}:{}:{}:{}", e.key, e.data, e.expires.value_or(0),
                                       e.packets.value_or(0));
      }
      std::string read_elements;
      for (const LiveElement& e : *other.elements) {
        read_elements += fmt::format(" {}:{}:{}:{}", e.key, e.data, e.expires.value_or(0),
                                     e.packets.value_or(0));
      }
      note(fmt::format("set {}: listed{}, read{}", name, listed_elements, read_elements));
    }
  }
  // As with the chains, only the counts reveal sets that exist only in the read table.
  if (listed.sets.size() != read.sets.size()) note("sets read that nft does not list");
  return out;
}

TEST_F(NftTableReadTest, TheTableReadsAsNftListsItWithTheSameCounters) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto context = NftContext::create();
    if (!context) return context.error().debug();
    // The firewall writes the full table, and the elements added below go on top of it.
    NftFirewall firewall(**context);
    if (auto applied = firewall.apply(every_kind()); !applied) return applied.error().debug();
    // A one-hour timeout on the ban gives the element an expiry that both reads must agree on,
    // within the tolerance used by differences.
    if (std::string err = brimvale::testing::nft_step("add element inet brimvale banned4 "
                                                      "{ 22 . 192.0.2.7 timeout 1h }");
        !err.empty()) {
      return err;
    }
    // A count kept per port, as the guess limit's shared chains keep it.
    if (std::string err = brimvale::testing::nft_step(
            "add element inet brimvale limited_attempts { 22 counter packets 5 bytes 300 }");
        !err.empty()) {
      return err;
    }
    // Counted packets: unknocked SYNs, each counted by the rules they pass.
    for (int i = 0; i < 3; ++i) knock_on(22);
    knock_on(2222);
    knock_on(80);

    // Only these sets have their elements read; every other set is compared on its declaration
    // alone.
    const std::vector<std::string> with_elements{
        std::string(kPortsMap), std::string(kGuessPortsMap), "banned4",
        std::string(kLimitedCountSet)};
    // The kernel read comes before nft's listing, so expiries may have moved slightly between the
    // two.
    auto read = read_live_table("brimvale", with_elements);
    if (!read) return read.error().debug();
    if (!*read) return "no table read";
    auto json = brimvale::testing::nft_json("list table inet brimvale");
    if (!json) return json.error();
    auto listed = parse_live_table(*json);
    if (!listed) return listed.error().debug();
    if (!*listed) return "no table listed";
    std::string out = differences(**listed, **read);
    // Not a table of zeros: the knocks were counted.
    const auto& unknocked = (*read)->chains.at(port_chain_name(22)).rules.back();
    if (unknocked.packets.value_or(0) < 3) {
      out += fmt::format("port 22's refusal counted {} packets", unknocked.packets.value_or(0));
    }
    const auto& counts = (*read)->sets.at(std::string(kLimitedCountSet)).elements;
    // Exactly one element must be read, with the 5 packets nft set on it.
    if (!counts || counts->size() != 1 || counts->at(0).packets != 5u) {
      out += "port 22's count of limited attempts not read as 5";
    }
    return out;
  });
  EXPECT_EQ(outcome, "");
}

TEST_F(NftTableReadTest, NoTableReadsAsNone) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    // Another table exists, but brimvale does not: the read succeeds and returns an empty table,
    // which is not an error.
    if (std::string err = brimvale::testing::nft_step("add table inet other"); !err.empty()) {
      return err;
    }
    auto read = read_live_table("brimvale", {});
    if (!read) return read.error().debug();
    return *read ? "a table read" : "";
  });
  EXPECT_EQ(outcome, "");
}

TEST_F(NftTableReadTest, ARuleOfAnotherProgramReadsAsNoRuleOfTheDaemons) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    if (std::string err = brimvale::testing::nft_step(
            "add table inet brimvale\n"
            "add chain inet brimvale port_22\n"
            "add rule inet brimvale port_22 udp dport 53 meta mark 7 counter accept\n"
            "add rule inet brimvale port_22 ip daddr 192.0.2.1 tcp dport 22 drop");
        !err.empty()) {
      return err;
    }
    auto read = read_live_table("brimvale", {});
    if (!read) return read.error().debug();
    auto json = brimvale::testing::nft_json("list table inet brimvale");
    if (!json) return json.error();
    auto listed = parse_live_table(*json);
    if (!listed || !*listed) return "no table listed";
    const auto& rules = (*read)->chains.at("port_22").rules;
    // Both rules must come back, the unknown one included, rather than being dropped.
    if (rules.size() != 2) return fmt::format("{} rules read", rules.size());
    std::string out;
    // What the reader does not know stays unknown; what it knows reads as nft writes it.
    if (rules[0].text.find('?') == std::string::npos) out += "read as known: " + rules[0].text;
    if (rules[1].text != (*listed)->chains.at("port_22").rules[1].text) {
      out += "read otherwise: " + rules[1].text;
    }
    return out;
  });
  EXPECT_EQ(outcome, "");
}

/// Enough ports that their chains take several steps to read.
Protection many_ports() {
  Protection want;
  // Ports run from 1000 up to, but not including, 1000 + kChainsPerStep/2.
  for (std::uint16_t port = 1000; port < 1000 + TableReading::kChainsPerStep / 2; ++port) {
    want.ports.push_back({.settings = settings(port, false, 10, 600), .valid = {}, .used = {}});
  }
  return want;
}

/// A read in steps to its end: the table, and how many steps it took.
std::expected<std::pair<std::optional<LiveTable>, int>, std::string> read_in_steps(
    TableReading& reading, int steps = 0) {
  // step() gives nothing until the read ends. It then gives either an error, which becomes a
  // string, or the table together with the number of step calls. The steps argument lets a caller
  // count calls made before this one. The loop has no bound of its own and relies on the read
  // finishing.
  for (;;) {
    ++steps;
    auto read = reading.step();
    if (!read) continue;
    if (!*read) return std::unexpected(read->error().debug());
    return std::pair{std::move(**read), steps};
  }
}

TEST_F(NftTableReadTest, AReadInStepsStartsOverWhenACommitComesBetweenTwoSteps) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto context = NftContext::create();
    if (!context) return context.error().debug();
    NftFirewall firewall(**context);
    if (auto applied = firewall.apply(many_ports()); !applied) return applied.error().debug();
    const std::vector<std::string> elements{std::string(kPortsMap)};

    // Undisturbed, the steps read what one read does.
    auto quiet = TableReading::begin("brimvale", elements);
    if (!quiet) return quiet.error().debug();
    auto stepped = read_in_steps(*quiet);
    if (!stepped) return stepped.error();
    auto whole = read_live_table("brimvale", elements);
    if (!whole || !*whole || !stepped->first) return "no table read";
    std::string out = differences(**whole, *stepped->first);
    // At least four steps and no restart are expected when no commit comes between the steps.
    if (stepped->second < 4 || quiet->restarts() != 0) {
      out += fmt::format("read undisturbed in {} steps, {} restarts\n", stepped->second,
                         quiet->restarts());
    }

    // A commit after the sets and chains were read: the rules read later
    // would belong to another state of the ruleset than the sets.
    auto disturbed = TableReading::begin("brimvale", elements);
    if (!disturbed) return disturbed.error().debug();
    // Each of the first three steps must still be unfinished; a value here means the read ended
    // before the commit could come between steps.
    for (int i = 0; i < 3; ++i) {
      if (disturbed->step()) return "read whole before the commit";
    }
    if (std::string err = brimvale::testing::nft_step(
            "add rule inet brimvale port_1000 counter\nadd set inet brimvale later { type ipv4_addr; }");
        !err.empty()) {
      return err;
    }
    // Passing 3 continues the count from the three steps already taken.
    auto after = read_in_steps(*disturbed, 3);
    if (!after) return after.error();
    // Exactly one restart is expected: the commit must be noticed once and the read begun again.
    if (disturbed->restarts() != 1) out += fmt::format("{} restarts\n", disturbed->restarts());
    if (!after->first) return out + "no table read after the commit";
    const LiveTable& table = *after->first;
    // The new set and the new rule must both appear, which shows that the restarted read took sets
    // and chains from the same state of the ruleset.
    if (!table.sets.contains("later")) out += "the set added by the commit was not read\n";
    if (table.chains.at(port_chain_name(1000)).rules.back().text != "counter") {
      out += "the rule added by the commit was not read\n";
    }
    return out;
  });
  EXPECT_EQ(outcome, "");
}

TEST_F(NftTableReadTest, AReportInStepsIsTheReportInOne) {
  const std::string outcome = run_in_private_netns([]() -> std::string {
    auto context = NftContext::create();
    if (!context) return context.error().debug();
    (*context)->read_tables_with([](std::span<const std::string> elements) {
      return read_live_table("brimvale", elements);
    });
    (*context)->read_tables_in_steps_with([](std::span<const std::string> elements) {
      auto reading = TableReading::begin("brimvale", {elements.begin(), elements.end()});
      return CommandRunner::TableSteps(
          [reading = std::move(reading)]() mutable -> std::optional<CommandRunner::TableRead> {
            if (!reading) return CommandRunner::TableRead(std::unexpected(reading.error()));
            return reading->step();
          });
    });
    NftFirewall firewall(**context);
    Protection want = many_ports();
    // Only every_kind's ports are added; its global exempt sources and retired port are left out.
    for (const PortProtection& port : every_kind().ports) want.ports.push_back(port);
    if (auto applied = firewall.apply(want); !applied) return applied.error().debug();
    for (int i = 0; i < 3; ++i) knock_on(22);
    // Another program's rule in a port's chain: that port drifts, and no
    // port is protected.
    if (std::string err = brimvale::testing::nft_step("add rule inet brimvale port_1001 counter");
        !err.empty()) {
      return err;
    }
    const auto shown = [](const TableReport& report) {
      // The table's existence comes first, then one line per port; when banned sources are absent
      // they print as 99.
      std::string text = fmt::format("exists {}\n", report.table_exists);
      for (const PortStatus& p : report.ports) {
        text += fmt::format("{} {} {} {} {} {} {}\n", state_word(p.state),
                            p.banned_sources.value_or(99), p.knocks_accepted, p.replays_refused,
                            p.unknocked_refused, p.banned_attempts, p.limited_attempts);
      }
      return text;
    };
    std::string out;
    // Both scopes are tried, with and without bans, and each must give the same report whether
    // made in one go or in steps.
    for (bool bans : {false, true}) {
      const ReportScope scope{.values = false, .bans = bans};
      auto one = firewall.report(want, scope);
      if (!one) return one.error().debug();
      ReportSteps steps = firewall.begin_report(std::make_shared<const WantedTable>(want), scope);
      std::optional<std::expected<TableReport, Error>> stepped;
      int shares = 0;
      while (!(stepped = steps())) ++shares;
      if (!*stepped) return stepped->error().debug();
      if (shown(*one) != shown(**stepped)) out += shown(*one) + "stepped:\n" + shown(**stepped);
      if (shares < 4) out += fmt::format("made in {} shares\n", shares + 1);
      // The counter rule added to port_1001's chain must make that port show as drifted.
      if (shown(*one).find("drifted") == std::string::npos) out += "no port drifted\n";
    }
    return out;
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace brimvale::nft

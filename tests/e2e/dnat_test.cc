// A port the host publishes by DNAT to a container is protected under the
// port the client connected to: its value check in the forward hook, its
// guess limit and bans in the prerouting hook, before the DNAT; each port
// published to the same container port keeps its own. Traffic the host
// only routes is left alone.
//
//  client namespace            host namespace                                  container namespace
//  (HeldNetns)                 (the test thread's own; the daemon runs here)   (HeldNetns)
//  ┌──────────────────┐        ┌──────────────────────────────────────────┐    ┌──────────────────┐
//  │ bv-cli           │  veth  │ bvh-cli            bvh-ctr               │veth│ bv-ctr           │
//  │ 169.254.1.2/24   ├────────┤ 169.254.1.1/24     169.254.2.1/24        ├────┤ 169.254.2.2/24   │
//  │ 2001:db8:1::2/64 │        │ 2001:db8:1::1/64   2001:db8:2::1/64      │    │ 2001:db8:2::2/64 │
//  │ default via host │        │ forwarding on (this namespace only)      │    │ default via host │
//  └──────────────────┘        │ ip/ip6 nat prerouting:                   │    │ echo server :22  │
//                              │   {169.254.1.1, 2001:db8:1::1}:2222,2223 │    └──────────────────┘
//                              │     dnat to the container's :22          │
//                              │ brimvale-nftables protects port 2222     │
//                              │ (and 2223 where a test says so)          │
//                              └──────────────────────────────────────────┘
//
// Every namespace is private to the test; the links and rules go with them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "support/netns.h"
#include "support/sockets.h"

namespace brimvale::e2e {
namespace {
namespace dnat_test {

constexpr std::uint16_t kPublished = 2222;
/// A second port published to the same container port.
constexpr std::uint16_t kAlsoPublished = 2223;
constexpr std::uint16_t kContainerPort = 22;
constexpr std::uint64_t kPeriod = 30;
constexpr std::uint64_t kTolerance = 10;
const std::string kPsk = "e2e-dnat-psk-of-sixteen-bytes";

struct DnatCase {
  std::string name;
  std::string client;         // the client's address
  std::string client_source;  // the client as the guess sets know it (IPv6: its /64)
  std::string host;           // the host's address on the client's side
  std::string container;      // the container's address
  std::string unbanned;       // the source as unban names it
};

class DnatTest : public DaemonTestWithParam<DnatCase> {
 protected:
  /// The namespaces, their links and addresses, the host's DNAT rules and
  /// the container's echo servers.
  void build_topology() {
    auto client = testing::HeldNetns::create();
    ASSERT_TRUE(client) << client.error();
    client_ = std::move(*client);
    auto container = testing::HeldNetns::create();
    ASSERT_TRUE(container) << container.error();
    container_ = std::move(*container);

    // The host's side, in the test thread's namespace.
    struct Side {
      const testing::HeldNetns* peer;
      std::string host_link;
      std::string peer_link;
      std::string subnet4;  // 169.254.N.
      std::string subnet6;  // 2001:db8:N::
    };
    const std::vector<Side> sides = {{client_.get(), "bvh-cli", "bv-cli", "169.254.1.", "2001:db8:1::"},
                                     {container_.get(), "bvh-ctr", "bv-ctr", "169.254.2.", "2001:db8:2::"}};
    for (const Side& side : sides) {
      for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
               {"link", "add", side.host_link, "type", "veth", "peer", "name", side.peer_link,
                "netns", std::to_string(side.peer->pid())},
               {"addr", "add", side.subnet4 + "1/24", "dev", side.host_link},
               {"-6", "addr", "add", side.subnet6 + "1/64", "dev", side.host_link, "nodad"},
               {"link", "set", side.host_link, "up"}}) {
        auto done = testing::run_ip(args);
        ASSERT_TRUE(done) << done.error();
      }
      std::expected<void, std::string> done;
      auto visited = side.peer->run_inside([&] {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"addr", "add", side.subnet4 + "2/24", "dev", side.peer_link},
                 {"-6", "addr", "add", side.subnet6 + "2/64", "dev", side.peer_link, "nodad"},
                 {"link", "set", side.peer_link, "up"},
                 {"route", "add", "default", "via", side.subnet4 + "1"},
                 {"-6", "route", "add", "default", "via", side.subnet6 + "1"}}) {
          done = testing::run_ip(args);
          if (!done) return;
        }
      });
      ASSERT_TRUE(visited) << visited.error();
      ASSERT_TRUE(done) << done.error();
    }
    for (const char* sysctl : {"net/ipv4/ip_forward", "net/ipv6/conf/all/forwarding"}) {
      auto set = testing::set_net_sysctl(sysctl, "1");
      ASSERT_TRUE(set) << set.error();
    }
    auto nat = nft(fmt::format(
        "add table ip nat\n"
        "add chain ip nat prerouting {{ type nat hook prerouting priority dstnat; }}\n"
        "add rule ip nat prerouting iifname bvh-cli ip daddr 169.254.1.1 tcp dport {{ {0}, {2} }} "
        "dnat to 169.254.2.2:{1}\n"
        "add table ip6 nat\n"
        "add chain ip6 nat prerouting {{ type nat hook prerouting priority dstnat; }}\n"
        "add rule ip6 nat prerouting iifname bvh-cli ip6 daddr 2001:db8:1::1 tcp dport {{ {0}, {2} }} "
        "dnat to [2001:db8:2::2]:{1}\n",
        kPublished, kContainerPort, kAlsoPublished));
    ASSERT_TRUE(nat) << nat.error();

    std::expected<std::unique_ptr<TestServer>, std::string> server =
        std::unexpected("not started");
    auto visited = container_->run_inside([&] {
      server = TestServer::start(GetParam().container, kContainerPort, TestServer::Mode::kEcho);
    });
    ASSERT_TRUE(visited) << visited.error();
    ASSERT_TRUE(server) << server.error();
    container_server_ = std::move(*server);
  }

  /// A connection from the client's namespace.
  Attempt from_client(const std::string& address, std::uint16_t port,
                      std::optional<std::uint32_t> seq, Millis timeout) {
    Attempt attempt;
    auto visited =
        client_->run_inside([&] { attempt = try_connect_to(address, port, seq, timeout); });
    if (!visited) attempt.detail = visited.error();
    return attempt;
  }

  std::unique_ptr<testing::HeldNetns> client_;
  std::unique_ptr<testing::HeldNetns> container_;
  // Declared after the namespaces, so that it stops before they go.
  std::unique_ptr<TestServer> container_server_;
};

TEST_P(DnatTest, APublishedPortIsProtectedUnderThePortTheClientConnectedTo) {
  const DnatCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(build_topology());
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig()
          .port(kPublished, testing::YamlPort().psk(kPsk).period(kPeriod).tolerance(kTolerance))
          .text()));

  // Routed to the container without DNAT: none of the daemon's business.
  auto direct = from_client(c.container, kContainerPort, std::nullopt, kAnswerTimeout);
  ASSERT_EQ(outcome_name(direct.outcome), "connected") << direct.detail;
  EXPECT_EQ(exchange(direct.fd, "direct\n", kAnswerTimeout), "direct\n");
  ASSERT_EQ(container_server_->accepted(), 1);

  // Published by DNAT: an unknocked SYN is dropped on its way through.
  auto unknocked = from_client(c.host, kPublished, std::nullopt, kUnansweredAfter);
  EXPECT_EQ(outcome_name(unknocked.outcome), "timed out") << unknocked.detail;

  // A knock with the value for the port the client connected to opens the
  // way to the container, once.
  const std::uint32_t value = settled_knock_value(kPsk, kPublished, kPeriod);
  auto knocked = from_client(c.host, kPublished, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
  EXPECT_EQ(exchange(knocked.fd, "ping\n", kAnswerTimeout), "ping\n");
  EXPECT_EQ(container_server_->accepted(), 2) << "the knocked connection did not reach the container";
  auto replayed = from_client(c.host, kPublished, value, kUnansweredAfter);
  EXPECT_EQ(outcome_name(replayed.outcome), "timed out") << replayed.detail;
  EXPECT_EQ(container_server_->accepted(), 2);

  // The established connection goes on.
  EXPECT_EQ(exchange(knocked.fd, "still\n", kAnswerTimeout), "still\n");

  // status, in the host's namespace, counts them under the published port.
  const testing::ProgramResult report = status(true);
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_NE(report.out.find(fmt::format("{{\"port\": {}, \"state\": \"protected\"", kPublished)),
            std::string::npos)
      << report.out;
  EXPECT_EQ(testing::json_number(report.out, "knocks_accepted"), std::optional<std::uint64_t>(1))
      << report.out;
  EXPECT_EQ(testing::json_number(report.out, "replays_refused"), std::optional<std::uint64_t>(1))
      << report.out;
}

// A port of the host's own and a published one whose container port has
// the same number: each knock value opens only the port it was made for,
// whichever way the packet goes, and a replay is refused on both. The
// published port's value check keys by the port the client connected to,
// not by the container's port, which is the host's port too.
TEST_P(DnatTest, AHostPortAndAPublishedPortKeepTheirValuesApart) {
  const DnatCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(build_topology());
  auto host_server = TestServer::start(c.host, kContainerPort, TestServer::Mode::kEcho);
  ASSERT_TRUE(host_server) << host_server.error();
  const auto port = [] { return testing::YamlPort().psk(kPsk).period(kPeriod).tolerance(kTolerance); };
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig().port(kPublished, port()).port(kContainerPort, port()).text()));
  const std::uint32_t published = settled_knock_value(kPsk, kPublished, kPeriod);
  const std::uint32_t own = settled_knock_value(kPsk, kContainerPort, kPeriod);

  // Each port's value tried on the other first: neither opens.
  auto crossed = from_client(c.host, kPublished, own, kUnansweredAfter);
  EXPECT_EQ(outcome_name(crossed.outcome), "timed out") << crossed.detail;
  crossed = from_client(c.host, kContainerPort, published, kUnansweredAfter);
  EXPECT_EQ(outcome_name(crossed.outcome), "timed out") << crossed.detail;
  EXPECT_EQ(container_server_->accepted(), 0);
  EXPECT_EQ((*host_server)->accepted(), 0);

  for (const auto& [number, value] : {std::pair{kPublished, published}, std::pair{kContainerPort, own}}) {
    SCOPED_TRACE(fmt::format("port {}", number));
    auto knocked = from_client(c.host, number, value, kAnswerTimeout);
    ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
    EXPECT_EQ(exchange(knocked.fd, "ping\n", kAnswerTimeout), "ping\n");
    auto replayed = from_client(c.host, number, value, kUnansweredAfter);
    EXPECT_EQ(outcome_name(replayed.outcome), "timed out") << replayed.detail;
  }
  EXPECT_EQ(container_server_->accepted(), 1);
  EXPECT_EQ((*host_server)->accepted(), 1);
}

/// The part of `status --json` that reports port.
std::string port_report(const std::string& json, std::uint16_t port) {
  const std::size_t at = json.find(fmt::format("{{\"port\": {}", port));
  if (at == std::string::npos) return {};
  return json.substr(at, json.find('}', at) - at);
}

// Two ports published to the same container port: guesses are counted, and
// bans made and lifted, under the port the client connected to, and each
// keeps its own guess limit.
TEST_P(DnatTest, EachPublishedPortKeepsItsOwnGuessLimitAndBans) {
  const DnatCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(build_topology());
  const auto guarded = [](std::uint64_t limit) {
    return testing::YamlPort()
        .psk(kPsk)
        .period(kPeriod)
        .tolerance(kTolerance)
        .guess_limit(limit)
        .guess_ban(600);
  };
  ASSERT_NO_FATAL_FAILURE(start_daemon(
      testing::YamlConfig().port(kPublished, guarded(2)).port(kAlsoPublished, guarded(10)).text(),
      Log::Info));

  // A guesser on the first port goes over its limit of 2 and is banned there.
  std::expected<std::size_t, std::string> sent = std::unexpected("not sent");
  auto visited = client_->run_inside(
      [&] { sent = testing::send_random_syns(c.client, c.host, kPublished, 200); });
  ASSERT_TRUE(visited) << visited.error();
  ASSERT_TRUE(sent) << sent.error();

  const bool v4 = c.host.find(':') == std::string::npos;
  const std::string banned = v4 ? "banned4" : "banned6";
  std::vector<std::string> elements;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listing = nft(fmt::format("list set inet brimvale {}", banned));
    ASSERT_TRUE(listing) << listing.error();
    elements = testing::set_elements(*listing);
    if (!elements.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(elements, std::vector<std::string>{fmt::format("{} . {}", kPublished, c.client_source)});

  // The second port knows nothing of it: a knock opens, and a dozen
  // guesses more stay within its own limit of 10 (burst 20).
  const std::uint32_t value = settled_knock_value(kPsk, kAlsoPublished, kPeriod);
  auto knocked = from_client(c.host, kAlsoPublished, value, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
  EXPECT_EQ(exchange(knocked.fd, "ping\n", kAnswerTimeout), "ping\n");
  visited = client_->run_inside(
      [&] { sent = testing::send_random_syns(c.client, c.host, kAlsoPublished, 12); });
  ASSERT_TRUE(visited) << visited.error();
  ASSERT_TRUE(sent) << sent.error();

  const testing::ProgramResult report =
      command({"status", "-c", config_path().string(), "--json", "--banned"});
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  const std::string first = port_report(report.out, kPublished);
  const std::string second = port_report(report.out, kAlsoPublished);
  EXPECT_EQ(testing::json_number(first, "sources_banned"), std::optional<std::uint64_t>(1))
      << report.out;
  EXPECT_GE(testing::json_number(first, "limited_attempts").value_or(0), 1u) << report.out;
  EXPECT_EQ(testing::json_number(second, "sources_banned"), std::optional<std::uint64_t>(0))
      << report.out;
  EXPECT_EQ(testing::json_number(second, "limited_attempts"), std::optional<std::uint64_t>(0))
      << report.out;
  EXPECT_EQ(testing::json_number(second, "banned_attempts"), std::optional<std::uint64_t>(0))
      << report.out;
  EXPECT_EQ(testing::json_number(second, "unknocked_refused"), std::optional<std::uint64_t>(12))
      << report.out;

  // The ban is listed, and lifted, under the port the client connected to.
  const auto listed = command({"status", "--banned", "-c", config_path().string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(fmt::format("banned: port {}, {}, ", kPublished, c.client_source)),
            std::string::npos)
      << listed.out;
  const auto unbanned = command({"unban", c.client, "--port", std::to_string(kPublished)});
  EXPECT_EQ(unbanned.status, 0) << unbanned.err;
  EXPECT_EQ(unbanned.out, fmt::format("1 ban lifted for {} on port {}\n", c.unbanned, kPublished));
  const std::uint32_t first_value = settled_knock_value(kPsk, kPublished, kPeriod);
  auto after = from_client(c.host, kPublished, first_value, kAnswerTimeout);
  EXPECT_EQ(outcome_name(after.outcome), "connected") << after.detail;
}

INSTANTIATE_TEST_SUITE_P(Families, DnatTest,
                         ::testing::Values(DnatCase{"IPv4", "169.254.1.2", "169.254.1.2",
                                                    "169.254.1.1", "169.254.2.2", "169.254.1.2"},
                                           DnatCase{"IPv6", "2001:db8:1::2", "2001:db8:1::",
                                                    "2001:db8:1::1", "2001:db8:2::2",
                                                    "2001:db8:1::/64"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace dnat_test
}  // namespace
}  // namespace brimvale::e2e

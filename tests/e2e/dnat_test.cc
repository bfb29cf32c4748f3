// A port the host publishes by DNAT to a container is protected in the
// forward hook, under the port the client connected to; traffic the host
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
//                              │   {169.254.1.1, 2001:db8:1::1}:2222      │    └──────────────────┘
//                              │     dnat to the container's :22          │
//                              │ brimvale-nftables protects port 2222     │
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

constexpr std::uint16_t kPublished = 2222;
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
        "add rule ip nat prerouting iifname bvh-cli ip daddr 169.254.1.1 tcp dport {0} "
        "dnat to 169.254.2.2:{1}\n"
        "add table ip6 nat\n"
        "add chain ip6 nat prerouting {{ type nat hook prerouting priority dstnat; }}\n"
        "add rule ip6 nat prerouting iifname bvh-cli ip6 daddr 2001:db8:1::1 tcp dport {0} "
        "dnat to [2001:db8:2::2]:{1}\n",
        kPublished, kContainerPort));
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
  ASSERT_NO_FATAL_FAILURE(start_daemon(fmt::format(
      "ports:\n  {}:\n    psk: \"{}\"\n    period: {}\n    tolerance: {}\n", kPublished, kPsk,
      kPeriod, kTolerance)));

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

// Guesses through the DNAT count under the published port, as the port's
// own state does. Disabled: the port chain keys the guess sets by `tcp
// dport`, which the forward hook sees after the DNAT (the container's 22),
// so the source lands in the sets as "22 . {client}": `status` does not
// count it for port 2222, and it shares its limit and ban with a port 22
// the host may protect itself.
TEST_P(DnatTest, DISABLED_GuessesCountUnderThePublishedPort) {
  const DnatCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(build_topology());
  ASSERT_NO_FATAL_FAILURE(start_daemon(fmt::format(
      "ports:\n  {}:\n    psk: \"{}\"\n    period: {}\n    tolerance: {}\n    guess_ban: 60\n",
      kPublished, kPsk, kPeriod, kTolerance)));

  std::expected<std::size_t, std::string> sent = std::unexpected("not sent");
  auto visited = client_->run_inside(
      [&] { sent = testing::send_random_syns(c.client, c.host, kPublished, 200); });
  ASSERT_TRUE(visited) << visited.error();
  ASSERT_TRUE(sent) << sent.error();

  const bool v4 = c.host.find(':') == std::string::npos;
  const std::string banned = v4 ? "banned4" : "banned6";
  const std::string key = fmt::format("{} . {}", kPublished, c.client_source);
  std::vector<std::string> elements;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listing = nft(fmt::format("list set inet brimvale {}", banned));
    ASSERT_TRUE(listing) << listing.error();
    elements = testing::set_elements(*listing);
    if (!elements.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(elements, std::vector<std::string>{key});
  // The ban sets are read only when the bans are asked for.
  const testing::ProgramResult report =
      command({"status", "-c", config_path().string(), "--json", "--banned"});
  EXPECT_EQ(testing::json_number(report.out, "sources_banned"), std::optional<std::uint64_t>(1))
      << report.out;
}

INSTANTIATE_TEST_SUITE_P(Families, DnatTest,
                         ::testing::Values(DnatCase{"IPv4", "169.254.1.2", "169.254.1.2",
                                                    "169.254.1.1", "169.254.2.2"},
                                           DnatCase{"IPv6", "2001:db8:1::2", "2001:db8:1::",
                                                    "2001:db8:1::1", "2001:db8:2::2"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brimvale::e2e

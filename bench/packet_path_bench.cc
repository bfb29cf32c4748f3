#include "packet_path_bench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bench_fixture.h"
#include "support/netns.h"

namespace brimvale::bench {

PacketPathResults g_packet_path;

namespace {

/// A listener on 127.0.0.1:kOpenPort.
std::expected<UniqueFd, std::string> listen_on_open_port() {
  if (auto ok = testing::require_private_netns(); !ok) return std::unexpected(ok.error());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kOpenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return std::unexpected(fmt::format("bind/listen: {}", std::strerror(errno)));
  }
  return fd;
}

/// The rates of one batch of connections: by the wall clock, and by the
/// CPU time of the thread, which runs the loopback packet path too (its
/// softirq work runs in the sending thread). The CPU figure is the steadier
/// one on a shared machine: time the thread waits for a core does not count.
struct BatchRate {
  double wall = 0;
  double cpu = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// count connections to the listener, one after the other: connect, accept,
/// and close with a reset (no TIME_WAIT, so the ephemeral ports never run
/// out). Four packets each pass the input hook: SYN, SYN-ACK, ACK, RST.
std::expected<BatchRate, std::string> connection_batch(int listener, int count) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kOpenPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const linger reset{1, 0};
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < count; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    (void)::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return std::unexpected(fmt::format("connect: {}", std::strerror(errno)));
    }
    UniqueFd served(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!served) return std::unexpected(fmt::format("accept: {}", std::strerror(errno)));
  }
  return BatchRate{.wall = count / seconds_since(start),
                   .cpu = count / (thread_cpu_seconds() - cpu_start)};
}

std::expected<void, std::string> make_ruleset(Layout layout, int ports) {
  switch (layout) {
    case kNoTable:
      return {};
    case kConntrackOnly: {
      auto ran = nft_run(
          "add table inet brimvale\n"
          "add chain inet brimvale input { type filter hook input priority filter + 20; "
          "policy accept; }\n"
          "add rule inet brimvale input ct state invalid drop\n");
      if (!ran) return std::unexpected(ran.error());
      return {};
    }
    case kFloorLayout: {
      auto ran = nft_run(floor_text(ports));
      if (!ran) return std::unexpected(ran.error().substr(0, 2000));
      return {};
    }
    case kDaemonLayout: {
      auto context = nft::NftContext::create();
      if (!context) return std::unexpected(error_text(context.error()));
      nft::NftFirewall firewall(**context);
      DaemonState daemon;
      if (auto applied = apply_config(firewall, daemon, resolve(make_config(ports)), kNow);
          !applied) {
        return std::unexpected(error_text(applied.error()));
      }
      return {};
    }
  }
  return std::unexpected("unknown layout");
}

/// Makes a fresh namespace (checked as every one of the driver's), the
/// ruleset and a listener in it, and comes back to the driver's namespace;
/// the listener and a descriptor of the namespace keep it alive.
std::expected<PathCase, std::string> make_path_case(Layout layout, int ports) {
  PathCase c;
  c.layout = layout;
  c.ports = ports;
  auto scope = testing::NetnsScope::enter();
  if (!scope) return std::unexpected(scope.error());
  c.inode = testing::current_netns_inode();
  c.netns = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!c.netns) return std::unexpected(fmt::format("open the namespace: {}", std::strerror(errno)));
  if (auto made = make_ruleset(layout, ports); !made) return std::unexpected(made.error());
  auto listener = listen_on_open_port();
  if (!listener) return std::unexpected(listener.error());
  c.listener = std::move(*listener);
  if (auto left = (*scope)->leave(); !left) return std::unexpected(left.error());
  return c;
}

/// One batch in the case's namespace, and back to where the thread was.
std::expected<BatchRate, std::string> batch_in(const PathCase& c, int home) {
  if (::setns(c.netns.get(), CLONE_NEWNET) != 0) {
    return std::unexpected(fmt::format("setns: {}", std::strerror(errno)));
  }
  std::expected<BatchRate, std::string> rate = std::unexpected("not in the case's namespace");
  if (testing::current_netns_inode() == c.inode && testing::require_private_netns()) {
    rate = connection_batch(c.listener.get(), kConnectionsPerBatch);
  }
  if (::setns(home, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "firewall bench: cannot return to its namespace; stopping\n");
    std::abort();
  }
  return rate;
}

}  // namespace

// New TCP connections a second to an unprotected port with each ruleset.
// Every ruleset has a namespace of its own, so that the batches can take
// turns: each round runs one batch in every namespace, and each ruleset is
// compared with no table in the same round, which keeps the drift of a
// shared machine out of the ratios. The rulesets are set up untimed.
void BM_packet_path(benchmark::State& state) {
  g_packet_path = {};
  std::vector<PathCase>& cases = g_packet_path.cases;
  // No table first and conntrack only second: the others are compared with
  // them.
  std::vector<std::pair<Layout, int>> wanted = {{kNoTable, 0}, {kConntrackOnly, 0}};
  for (int n : kLargePortCounts) {
    wanted.emplace_back(kDaemonLayout, n);
    wanted.emplace_back(kFloorLayout, n);
  }
  for (const auto& [layout, ports] : wanted) {
    auto c = make_path_case(layout, ports);
    if (!c) return state.SkipWithError(c.error().c_str());
    cases.push_back(std::move(*c));
  }
  const UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home) return state.SkipWithError("cannot open the driver's namespace");
  for (auto _ : state) {
    for (int round = 0; round <= kConnectionRounds; ++round) {
      for (PathCase& c : cases) {
        auto rate = batch_in(c, home.get());
        if (!rate) return state.SkipWithError(rate.error().c_str());
        if (round == 0) continue;  // a warm-up round
        c.wall.push_back(rate->wall);
        c.cpu.push_back(rate->cpu);
      }
    }
  }
  const PathCase& none = cases[0];
  const PathCase& conntrack = cases[1];
  for (PathCase& c : cases) {
    for (std::size_t r = 0; r < c.cpu.size(); ++r) {
      c.wall_ratio.push_back(c.wall[r] / none.wall[r]);
      c.cpu_ratio.push_back(c.cpu[r] / none.cpu[r]);
      c.cpu_ratio_conntrack.push_back(c.cpu[r] / conntrack.cpu[r]);
    }
  }
  state.counters["ports"] = 0;
}

}  // namespace brimvale::bench

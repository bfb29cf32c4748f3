/*
 * Moves threads and child processes into fresh network namespaces and guards the machine's own.
 * g_machine_netns records the inode of the process's namespace during static initialisation.
 * Before touching links, sysctls or nftables, each entry point compares the calling thread's inode
 * with that one. enter_fresh_netns unshares the calling thread and then runs the shared freshness
 * check, and NetnsScope wraps this with a saved descriptor for getting back through setns.
 * HeldNetns makes a namespace inside a sleeping child process, and run_inside enters and leaves it
 * around a callback.
 */
#include "support/netns.h"

#include "support/child_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/errno_text.h"
#include "support/nft.h"

namespace brimvale::testing {
namespace {

// Returns 0 when stat fails, and every caller treats 0 as an unreadable namespace.
ino_t inode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

// Taken before main() runs, so before any test could have unshared: the
// namespace that must never be touched.
const ino_t g_machine_netns = inode_of("/proc/self/ns/net");

// Succeeds only when the interface list is exactly {"lo"}; any other link fails and lists the
// names found. Whether lo is down is checked later, in bring_lo_up.
std::expected<void, std::string> only_lo_and_down() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return std::unexpected(errno_text("if_nameindex"));
  std::vector<std::string> interfaces;
  // The array from if_nameindex ends with an entry whose index is 0; the names are copied out
  // before the array is freed.
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) interfaces.emplace_back(i->if_name);
  ::if_freenameindex(names);
  if (interfaces != std::vector<std::string>{"lo"}) {
    return std::unexpected(fmt::format("the new namespace has other interfaces than lo: {}",
                                       fmt::join(interfaces, ", ")));
  }
  return {};
}

std::expected<void, std::string> bring_lo_up() {
  // Any AF_INET socket serves as the handle for the interface ioctls, and it belongs to the
  // thread's current namespace, so they reach that namespace's lo.
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(errno_text("socket"));
  ifreq ifr{};
  // Copying at most IFNAMSIZ - 1 bytes keeps the zeroed last byte as the terminator.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return std::unexpected(errno_text("SIOCGIFFLAGS lo"));
  }
  // A lo that is already up means the namespace is not fresh, so it is refused.
  if (ifr.ifr_flags & IFF_UP) return std::unexpected("lo already up: not a fresh namespace");
  // Keeps every flag that SIOCGIFFLAGS returned and adds only IFF_UP.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return std::unexpected(errno_text("SIOCSIFFLAGS lo"));
  }
  return {};
}

// What makes the calling thread's namespace fresh: a private one, lo as
// the only link and still down, an empty ruleset. Then lo goes up.
std::expected<void, std::string> check_fresh_and_bring_lo_up() {
  // The private-namespace check comes first, so nft never lists the ruleset of the machine's own
  // namespace.
  if (auto ok = require_private_netns(); !ok) return ok;
  if (auto ok = only_lo_and_down(); !ok) return ok;
  auto ruleset = nft("list ruleset");
  if (!ruleset) return std::unexpected("list ruleset: " + ruleset.error());
  if (!ruleset->empty()) {
    return std::unexpected("the new namespace has a ruleset already:\n" + *ruleset);
  }
  return bring_lo_up();
}

}  // namespace

ino_t current_netns_inode() {
  // thread-self: unshare(CLONE_NEWNET) moves only the calling thread.
  return inode_of("/proc/thread-self/ns/net");
}

std::expected<void, std::string> require_private_netns() {
  const ino_t now = current_netns_inode();
  // A 0 from either read means a stat failed, and a comparison would prove nothing, so this is an
  // error.
  if (now == 0 || g_machine_netns == 0) {
    return std::unexpected("cannot read the network namespace of this thread");
  }
  if (now == g_machine_netns) {
    return std::unexpected("refusing to run: still in the machine's own network namespace");
  }
  return {};
}

std::expected<void, std::string> enter_fresh_netns() {
  const ino_t before = current_netns_inode();
  if (before == 0 || g_machine_netns == 0) {
    return std::unexpected("cannot read the network namespace inodes");
  }
  // Only this thread moves, which is why current_netns_inode reads through thread-self.
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(CLONE_NEWNET)"));
  const ino_t after = current_netns_inode();
  // Fails in three cases: the new inode cannot be read, it is unchanged, or it equals the
  // namespace the process started in.
  if (after == 0 || after == before || after == g_machine_netns) {
    return std::unexpected(
        fmt::format("network namespace did not change (inode {} before, {} after)", before, after));
  }
  return check_fresh_and_bring_lo_up();
}

std::expected<std::unique_ptr<NetnsScope>, std::string> NetnsScope::enter() {
  // The constructor is private, so the object is made with new here.
  std::unique_ptr<NetnsScope> scope(new NetnsScope());
  // The descriptor of the namespace the thread came from stays open, so that leave can setns back
  // through it.
  scope->origin_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!scope->origin_) return std::unexpected(errno_text("open /proc/thread-self/ns/net"));
  scope->origin_inode_ = current_netns_inode();
  if (scope->origin_inode_ == 0) return std::unexpected("cannot read the network namespace");
  auto entered = enter_fresh_netns();
  // A refused namespace is left again at once (by the destructor).
  scope->inside_ = current_netns_inode() != scope->origin_inode_;
  // When entering fails, the scope is destroyed on this return; if the thread did move, inside_ is
  // set, and the destructor's leave brings it back to origin_.
  if (!entered) return std::unexpected(entered.error());
  return scope;
}

NetnsScope::~NetnsScope() { (void)leave(); }

std::expected<void, std::string> NetnsScope::leave() {
  // inside_ is cleared before setns, so after a failed leave the destructor does not try again.
  if (!inside_) return {};
  inside_ = false;
  if (::setns(origin_.get(), CLONE_NEWNET) != 0) return std::unexpected(errno_text("setns"));
  // setns success alone is not enough: the inode must match the one saved in enter.
  if (current_netns_inode() != origin_inode_) {
    return std::unexpected("not back in the namespace the thread came from");
  }
  return {};
}

std::expected<void, std::string> run_ip(const std::vector<std::string>& args) {
  // The refusal comes before ip is started, so nothing runs in the machine's own namespace.
  if (auto ok = require_private_netns(); !ok) return ok;
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  // ip gets 10 seconds. A non-zero status returns the command line together with its stdout and
  // stderr.
  auto ran = run_program(argv, std::chrono::seconds(10));
  if (!ran) return std::unexpected(ran.error());
  if (ran->status != 0) {
    return std::unexpected(
        fmt::format("{} gave status {}: {}{}", fmt::join(argv, " "), ran->status, ran->out, ran->err));
  }
  return {};
}

std::expected<void, std::string> set_net_sysctl(const std::string& name, const std::string& value) {
  if (auto ok = require_private_netns(); !ok) return ok;
  if (!name.starts_with("net/")) return std::unexpected("not a network sysctl: " + name);
  // A network sysctl is the namespace's of the thread that opens it.
  const std::string path = "/proc/sys/" + name;
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text("open " + path));
    // A short write counts as a failure.
    if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      return std::unexpected(errno_text("write " + path));
    }
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text("open " + path));
  // At most 63 bytes are read, which leaves room for the zeroed last byte; only n bytes are used.
  char buffer[64] = {};
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n < 0) return std::unexpected(errno_text("read " + path));
  // The trailing newlines are dropped before comparing. For example, writing "1" usually reads
  // back as "1\n", which then matches.
  std::string read(buffer, static_cast<std::size_t>(n));
  while (!read.empty() && read.back() == '\n') read.pop_back();
  if (read != value) return std::unexpected(fmt::format("{} reads {}, not {}", path, read, value));
  return {};
}

std::expected<std::unique_ptr<HeldNetns>, std::string> HeldNetns::create() {
  const ino_t here = current_netns_inode();
  if (here == 0 || g_machine_netns == 0) return std::unexpected("cannot read the network namespace");
  std::unique_ptr<HeldNetns> held(new HeldNetns());
  // The sleeping child is what keeps the namespace alive, and it is also the pid that pid() hands
  // out.
  auto holder = Child::spawn({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "infinity"});
  if (!holder) return std::unexpected(holder.error());
  held->holder_ = std::move(*holder);
  // The child is in the new namespace once unshare has run.
  const std::string path = fmt::format("/proc/{}/ns/net", held->holder_->pid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms, for up to 10 s, until the child's namespace inode differs from the caller's.
  // Before unshare has run, the child still shows the caller's inode.
  for (;;) {
    const ino_t there = inode_of(path.c_str());
    if (there != 0 && there != here) break;
    // When wait returns, the child has ended, so unshare failed and its transcript is returned.
    if (held->holder_->wait(std::chrono::milliseconds(5))) {
      return std::unexpected("unshare --net ended:\n" + held->holder_->transcript());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("unshare --net did not make a namespace in time");
    }
  }
  // The namespace is opened by path and then examined with fstat, so inode_ is the inode of the
  // very descriptor that run_inside will use with setns.
  held->ns_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!held->ns_) return std::unexpected(errno_text("open " + path));
  struct stat st {};
  if (::fstat(held->ns_.get(), &st) != 0) return std::unexpected(errno_text("fstat " + path));
  held->inode_ = st.st_ino;
  if (held->inode_ == here || held->inode_ == g_machine_netns) {
    return std::unexpected("the held namespace is not a new one");
  }
  std::expected<void, std::string> fresh;
  // Runs the same freshness check as enter_fresh_netns, but from inside the held namespace; fresh
  // carries the result out of the lambda.
  auto visited = held->run_inside([&] { fresh = check_fresh_and_bring_lo_up(); });
  if (!visited) return std::unexpected(visited.error());
  if (!fresh) return std::unexpected(fresh.error());
  return held;
}

HeldNetns::~HeldNetns() = default;

pid_t HeldNetns::pid() const { return holder_->pid(); }

std::expected<void, std::string> HeldNetns::run_inside(const std::function<void()>& fn) const {
  const ino_t origin_inode = current_netns_inode();
  // The thread's current namespace is opened first so that it can be entered again once fn has
  // run.
  UniqueFd origin(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!origin || origin_inode == 0) return std::unexpected(errno_text("open /proc/thread-self/ns/net"));
  if (::setns(ns_.get(), CLONE_NEWNET) != 0) return std::unexpected(errno_text("setns"));
  const ino_t inside = current_netns_inode();
  // If setns landed anywhere other than the held inode, the thread goes back without running fn.
  if (inside != inode_ || inside == g_machine_netns) {
    (void)::setns(origin.get(), CLONE_NEWNET);
    return std::unexpected("setns went elsewhere than the held namespace");
  }
  fn();
  // Fails when either the setns back or the inode check after it does not succeed.
  if (::setns(origin.get(), CLONE_NEWNET) != 0 || current_netns_inode() != origin_inode) {
    return std::unexpected(errno_text("setns back to the thread's namespace"));
  }
  return {};
}

// fn runs in a forked child that enters a fresh namespace of its own, so whatever fn makes there
// ends with the child. The text returned is fn's own result, a set-up error, or the child's output
// when the child did not exit cleanly.
std::string run_in_private_netns(const std::function<std::string()>& fn, unsigned timeout_secs) {
  const ChildResult child = run_in_child(
      [&]() -> std::string {
        if (auto entered = enter_fresh_netns(); !entered) return "set-up: " + entered.error();
        return fn();
      },
      timeout_secs);
  return child.exited_cleanly ? child.output : "child failed: " + child.output;
}

}  // namespace brimvale::testing

/*
 * Checks, in one forked child per start state, that reduce_to_net_admin leaves exactly
 * CAP_NET_ADMIN in the effective, permitted and inheritable sets, or reports why it could not.
 * Each child first shapes its sets with a raw capset derived from the test process's own permitted
 * set and confirms the result through /proc/self/status. It then calls the code under test and
 * returns the outcome and the sets it reads afterwards as one string, which the parent compares
 * with the expected text. The suite skips unless it runs as root with CAP_NET_ADMIN permitted.
 */
#include "sys/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "support/child_process.h"

namespace brimvale {
namespace {

using testing::run_in_child;

// Bit mask of CAP_NET_ADMIN in the 64-bit form that /proc prints.
constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << CAP_NET_ADMIN;

struct CapSets {
  std::uint64_t eff = 0, prm = 0, inh = 0, bnd = 0, amb = 0;
};

// What the kernel reports, read independently of capget.
CapSets read_proc_caps() {
  CapSets sets;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A field matches only as a prefix at position 0, and stoull in base 16 parses the hex mask
    // after it, skipping the whitespace after the colon; any field missing from the file stays 0.
    const auto parse = [&](const char* field, std::uint64_t& out) {
      if (line.rfind(field, 0) == 0) out = std::stoull(line.substr(std::string(field).size()), nullptr, 16);
    };
    parse("CapEff:", sets.eff);
    parse("CapPrm:", sets.prm);
    parse("CapInh:", sets.inh);
    parse("CapBnd:", sets.bnd);
    parse("CapAmb:", sets.amb);
  }
  return sets;
}

// All five sets as hex text, so comparing two strings compares the sets and shows both on a
// mismatch.
std::string describe(const CapSets& s) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "eff=%llx prm=%llx inh=%llx bnd=%llx amb=%llx",
                static_cast<unsigned long long>(s.eff), static_cast<unsigned long long>(s.prm),
                static_cast<unsigned long long>(s.inh), static_cast<unsigned long long>(s.bnd),
                static_cast<unsigned long long>(s.amb));
  return buf;
}

// Puts the calling thread into a starting state, bypassing the code under test.
bool set_caps(std::uint64_t eff, std::uint64_t prm, std::uint64_t inh) {
  // Version 3 splits each 64-bit set over two data structs, the low 32 bits in data[0] and the
  // high bits in data[1], so capability 33 becomes bit 1 of data[1]; pid 0 targets the calling
  // thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {
      {static_cast<std::uint32_t>(eff), static_cast<std::uint32_t>(prm),
       static_cast<std::uint32_t>(inh)},
      {static_cast<std::uint32_t>(eff >> 32), static_cast<std::uint32_t>(prm >> 32),
       static_cast<std::uint32_t>(inh >> 32)},
  };
  return syscall(SYS_capset, &hdr, data) == 0;
}

struct StartState {
  const char* name;
  // eff, prm, inh as functions of the test process's own permitted set.
  std::uint64_t (*eff)(std::uint64_t full);
  std::uint64_t (*prm)(std::uint64_t full);
  std::uint64_t (*inh)(std::uint64_t full);
  const char* error;  // nullptr when reduce_to_net_admin succeeds
  bool reduced;       // afterwards exactly NET_ADMIN in eff/prm/inh, else unchanged
};

constexpr std::uint64_t none(std::uint64_t) { return 0; }
constexpr std::uint64_t all(std::uint64_t full) { return full; }
constexpr std::uint64_t net_admin(std::uint64_t) { return kNetAdmin; }
constexpr std::uint64_t all_but_net_admin(std::uint64_t full) { return full & ~kNetAdmin; }
constexpr std::uint64_t net_raw_and_sys_admin(std::uint64_t) {
  return std::uint64_t{1} << CAP_NET_RAW | std::uint64_t{1} << CAP_SYS_ADMIN;
}

// When permitted lacks NET_ADMIN the call is expected to fail with capset's EPERM and change
// nothing. With no capabilities at all it is expected to report ok while the sets stay empty.
const StartState kStartStates[] = {
    {"root with full capabilities", all, all, none, nullptr, true},
    {"inheritable holds other capabilities", all, all, net_raw_and_sys_admin, nullptr, true},
    {"empty effective, full permitted", none, all, none, nullptr, true},
    {"only NET_ADMIN permitted", net_admin, net_admin, none, nullptr, true},
    {"permitted lacks NET_ADMIN", all_but_net_admin, all_but_net_admin, none,
     "caps error: capset failure: Operation not permitted (os error 1)", false},
    {"no capabilities at all", none, none, none, nullptr, false},
};

void PrintTo(const StartState& start, std::ostream* os) { *os << start.name; }

class DropCapabilitiesTest : public ::testing::TestWithParam<StartState> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to shape capability sets";
    parent_ = read_proc_caps();
    if ((parent_.prm & kNetAdmin) == 0) GTEST_SKIP() << "test process lacks CAP_NET_ADMIN";
  }
  CapSets parent_;
};

TEST_P(DropCapabilitiesTest, LeavesExactlyNetAdminOrReportsTheFailure) {
  const StartState& start = GetParam();
  // Starting from the parent's sets carries the bounding and ambient sets into before, so the
  // final comparison also proves that neither changed.
  CapSets before = parent_;
  before.eff = start.eff(parent_.prm);
  before.prm = start.prm(parent_.prm);
  before.inh = start.inh(parent_.prm);

  // Capabilities dropped from the permitted set cannot be regained, so each state is shaped and
  // reduced in a child that leaves the test process untouched.
  const auto child = run_in_child([&]() -> std::string {
    if (!set_caps(before.eff, before.prm, before.inh)) return "set-up capset failed";
    if (describe(read_proc_caps()) != describe(before)) return "set-up did not take";
    auto dropped = reduce_to_net_admin();
    const std::string outcome = dropped ? "ok" : dropped.error().display();
    return outcome + "; " + describe(read_proc_caps());
  });
  ASSERT_TRUE(child.exited_cleanly) << child.output;

  CapSets after = before;
  // The expected sets are the starting sets, with eff, prm and inh replaced by NET_ADMIN alone
  // only for states that reduce.
  if (start.reduced) after.eff = after.prm = after.inh = kNetAdmin;
  // The ambient set and the bounding set are never written.
  const std::string outcome = start.error ? start.error : "ok";
  EXPECT_EQ(child.output, outcome + "; " + describe(after));
}

INSTANTIATE_TEST_SUITE_P(StartStates, DropCapabilitiesTest, ::testing::ValuesIn(kStartStates),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // other character of the state's name becomes '_'.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brimvale

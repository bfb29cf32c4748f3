#include "sys/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brimvale {
namespace {

// Capabilities 0 (CAP_CHOWN) to 40 (CAP_CHECKPOINT_RESTORE); later bits are
// not ours to judge.
constexpr std::uint32_t kKnownLow = 0xffffffffu;
constexpr std::uint32_t kKnownHigh = (1u << (40 - 32 + 1)) - 1;

enum class CapSet { Effective, Permitted, Inheritable };

struct CapMasks {
  std::uint32_t low = 0;   // capabilities 0..31
  std::uint32_t high = 0;  // capabilities 32..63
};

using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

std::uint32_t& mask_of(__user_cap_data_struct& data, CapSet set) {
  switch (set) {
    case CapSet::Effective:
      return data.effective;
    case CapSet::Permitted:
      return data.permitted;
    case CapSet::Inheritable:
      break;
  }
  return data.inheritable;
}

// pid 0 names the calling thread, which is what capset may change.
__user_cap_header_struct header() { return {_LINUX_CAPABILITY_VERSION_3, 0}; }

std::expected<void, Error> fetch(CapData& data) {
  __user_cap_header_struct hdr = header();
  if (syscall(SYS_capget, &hdr, &data[0]) != 0) {
    return std::unexpected(Error::caps_error("capget", errno));
  }
  return {};
}

std::expected<CapMasks, Error> read_set(CapSet set) {
  CapData data{};
  if (auto fetched = fetch(data); !fetched) return std::unexpected(fetched.error());
  return CapMasks{mask_of(data[0], set) & kKnownLow, mask_of(data[1], set) & kKnownHigh};
}

std::expected<void, Error> replace_set(CapSet set, CapMasks masks) {
  CapData data{};
  if (auto fetched = fetch(data); !fetched) return fetched;
  mask_of(data[0], set) = masks.low;
  mask_of(data[1], set) = masks.high;
  __user_cap_header_struct hdr = header();
  if (syscall(SYS_capset, &hdr, &data[0]) != 0) {
    return std::unexpected(Error::caps_error("capset", errno));
  }
  return {};
}

}  // namespace

std::expected<void, Error> reduce_to_net_admin() {
  auto permitted = read_set(CapSet::Permitted);
  if (!permitted) return std::unexpected(permitted.error());
  // Started without privileges: nothing to give up, and the nftables work
  // will report its own errors later.
  if (permitted->low == 0 && permitted->high == 0) return {};

  const CapMasks kept{1u << CAP_NET_ADMIN, 0};
  // Effective first while permitted is still full, permitted last once the
  // other two already lie within the kept set: each capset is then allowed.
  for (CapSet set : {CapSet::Effective, CapSet::Inheritable, CapSet::Permitted}) {
    if (auto replaced = replace_set(set, kept); !replaced) return replaced;
  }
  return {};
}

bool has_net_admin() {
  auto effective = read_set(CapSet::Effective);
  return effective && (effective->low & (1u << CAP_NET_ADMIN)) != 0;
}

std::expected<void, Error> drop_all_capabilities() {
  CapData data{};
  __user_cap_header_struct hdr = header();
  if (syscall(SYS_capset, &hdr, &data[0]) != 0) {
    return std::unexpected(Error::caps_error("capset", errno));
  }
  return {};
}

}  // namespace brimvale

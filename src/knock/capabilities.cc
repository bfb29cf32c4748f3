/*
 * Queries and drops the calling thread's capabilities through libcap; CapOwner frees each state
 * libcap allocates through cap_free on every return path.
 */
#include "knock/capabilities.h"

#include <sys/capability.h>

#include <fmt/format.h>

#include "main/error.h"

namespace brimvale::knock {

namespace {

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};
using CapOwner = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

}  // namespace

bool has_net_admin() {
  CapOwner caps(cap_get_proc());
  if (!caps) return false;
  cap_flag_value_t value = CAP_CLEAR;
  // A failed query is reported as lacking the capability.
  if (cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_EFFECTIVE, &value) != 0) return false;
  return value == CAP_SET;
}

std::expected<void, KnockError> drop_all_capabilities() {
  // cap_init yields a state with every flag clear, so applying it lowers all sets at once.
  CapOwner none(cap_init());
  if (!none) {
    return std::unexpected(KnockError::runtime(
        fmt::format("cannot drop capabilities: cap_init: {}", OsError::last().display())));
  }
  if (cap_set_proc(none.get()) != 0) {
    return std::unexpected(KnockError::runtime(
        fmt::format("cannot drop capabilities: capset: {}", OsError::last().display())));
  }
  return {};
}

}  // namespace brimvale::knock

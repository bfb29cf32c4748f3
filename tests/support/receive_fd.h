// The receiving side of --fdpass, as ssh's mm_receive_fd does it: one byte
// carrying one SCM_RIGHTS descriptor.
#pragma once

#include "base/unique_fd.h"

namespace brimvale::testing {

/// The descriptor waiting on channel, or an empty UniqueFd when none is.
UniqueFd receive_fd(int channel);

}  // namespace brimvale::testing

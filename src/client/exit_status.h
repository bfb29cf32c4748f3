// The client's exit status for each kind of failure.
#pragma once

#include "base/error.h"

namespace brimvale::knock {

/// 2 for a Usage error (the command line or its inputs are malformed), 101
/// for a Clock error (a real-time clock before the epoch: a status of its
/// own, told apart from every other failure), 1 for everything else.
inline int exit_status(const Error& error) {
  switch (error.kind()) {
    case Error::Kind::Usage:
      return 2;
    case Error::Kind::Clock:
      return 101;
    default:
      return 1;
  }
}

}  // namespace brimvale::knock

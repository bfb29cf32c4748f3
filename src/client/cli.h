// The command line of brimvale-knock: `value`, `connect`, `fingerprint`, `derive` and `genpsk`.
#pragma once

#include <unistd.h>

#include <ostream>

namespace brimvale::knock {



/// Where the program reads and writes. `out` and `err` carry its text; the
/// relay and the descriptor hand-over of `connect` use the two descriptors.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
};

/// Runs the program and returns its exit status: 0 success, 1 a runtime
/// failure, 2 a usage error. Every error is one line on `err`.
int run_knock(int argc, const char* const* argv, Streams io);

}  // namespace brimvale::knock

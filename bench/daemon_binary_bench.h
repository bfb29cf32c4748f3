// The daemon binary itself, in the driver's private namespace: its CPU time,
// memory and wake-ups while it idles, its resident memory after start-up,
// reloads and repairs, and its repairs after `flush ruleset`.
#pragma once

#include <string>

namespace brimvale::bench {

/// Runs the daemon with 10 ports for the given seconds after its set-up and
/// prints what it cost. False when the daemon did not behave.
bool measure_idle(const std::string& binary, int seconds);

/// Prints the resident memory of the daemon binary at 10, 1000 and 3000
/// ports. False when the daemon did not behave.
bool measure_memory(const std::string& binary);

/// Prints the daemon binary's repairs after another process's `flush
/// ruleset` at 1000 and 3000 ports against the floor, with the log lines
/// that tell a second pass. False when the daemon did not behave.
bool measure_flush_repairs(const std::string& binary);

}  // namespace brimvale::bench

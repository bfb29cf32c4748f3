// The console table as usual, and afterwards the tables of the README.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

namespace brimvale::bench {

/// The reporter of the firewall benchmarks: the console's table, then each
/// figure with its floor and their ratio and the growth exponents.
std::unique_ptr<benchmark::BenchmarkReporter> make_summary_reporter(bool color);

}  // namespace brimvale::bench

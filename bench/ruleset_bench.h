// The daemon's work on the ruleset at each size against the floor: start-up,
// reload, read, repairs, the publishing tick and the start-up transaction.
#pragma once

#include <benchmark/benchmark.h>

namespace brimvale::bench {

void BM_floor(benchmark::State& state);
void BM_start_up(benchmark::State& state);
void BM_reload(benchmark::State& state);
void BM_read(benchmark::State& state);
void BM_read_parts(benchmark::State& state);
void BM_list_floor(benchmark::State& state);
void BM_repair_flushed(benchmark::State& state);
void BM_repair_element(benchmark::State& state);
void BM_publishing_tick(benchmark::State& state);
void BM_transaction(benchmark::State& state);

}  // namespace brimvale::bench

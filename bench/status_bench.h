// What `status` costs the daemon at each size: its answer (the table read,
// the report, the reload check and the JSON) with the table read straight
// from the kernel, as the daemon reads it, and through libnftables' JSON
// listing, as it read it before; the client's text and Prometheus renderings
// of that answer; and `nft -j list table inet brimvale` of the same table,
// the measure both stand against.
#pragma once

#include <benchmark/benchmark.h>

namespace brimvale::bench {

/// The daemon's answer to one status request; range(1) 1: the netlink
/// read and the reload check kept between requests, 0: the library's
/// listing and the file parsed at every request.
void BM_status(benchmark::State& state);
/// The daemon's answer made in shares, one at a time, as the control
/// service makes it between loop passes (the table read, the comparison,
/// the report and its JSON): how many, the longest (what holds the loop
/// up) and where it came. The first request's share that makes the wanted
/// table is included.
void BM_status_shares(benchmark::State& state);
/// nft -j list table inet brimvale of the daemon's table, on a fresh
/// library context (made and closed untimed).
void BM_list_daemon(benchmark::State& state);

}  // namespace brimvale::bench

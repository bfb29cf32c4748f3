// Where the start-up's peak memory goes: the peak resident memory of one
// `nft -f` (the daemon's library, in a process of its own) of the planned
// start-up text and of parts of it.
#pragma once

namespace brimvale::bench {

/// Prints the table for n ports; false (with the reason on stderr) when the
/// text could not be planned or a part could not be committed. Runs in the
/// driver's private namespace, whose table it empties before each part.
bool print_breakdown(int n);

}  // namespace brimvale::bench

// The bench's fast paths and the one switch that turns them all off.
//
// Several parts of the bench answer their common case on a short path beside
// a long one: the controller model's register accesses, its walk of an inline
// scatter/gather list, its delivery of a completion due at once, its view of
// a frame where it lies; the port driver's register accesses, its poll of the
// interrupt line, its lookup of an adapter; the memory's cache of
// translations; the disk service's requesters, which run the interrupt
// routine themselves (the same call, under the same lock) rather than leave
// every completion to the interrupt thread. A short path calls the same rule
// code as the long one (each rule is one inline function or template that
// both use); only the long path reports a breach in words.
//
// ZETRO_SLOW_PATHS=1 in the environment (read once, when first asked) makes
// every part take its long path from then on, so that one test binary runs
// both ways without a rebuild: CTest runs the model's, the port driver's and
// the scenario tests a second time with it set (slow_paths.*), and both runs
// must give the same results. Each part reads the switch when it is made and
// folds it into a flag its short path tests already, so that the switch
// costs the short path nothing.
#pragma once

namespace zsim {

// True unless ZETRO_SLOW_PATHS is set to something other than "" or "0".
bool FastPaths();

}  // namespace zsim

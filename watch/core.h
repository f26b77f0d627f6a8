// The watch's two steps: the baseline that Start takes and the check that
// every elapse of 时钟1 runs, both on the watch's own thread
// (watch/worker.h). The texts of the window reach them through a WatchView;
// the state lives as long as the program runs (watch/state.h).
#ifndef LIRABEL_WATCH_CORE_H_
#define LIRABEL_WATCH_CORE_H_

#include "watch/state.h"

namespace lirabel {

// Start's first step: may set lastSeenTime from a fresh homepage snapshot.
void takeBaseline(WatchState& state, WatchView& view);

// The handler of 时钟1.
void checkForNewWorks(WatchState& state, WatchView& view);

// Once at start-up, before any watch: a write past the file-size limit fails
// instead of killing the program, and the temporary files that a killed run
// left in the output folder are removed.
void prepareWatch(const WatchEnv& env);

}  // namespace lirabel

#endif  // LIRABEL_WATCH_CORE_H_

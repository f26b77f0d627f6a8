// The watch's records written through to the archive in its folder
// (watch/archive.h), so that a restart goes on where the last run
// ended: each function changes the state in memory and, when the run has an
// archive that still works, the archive with it. Without an archive the
// watch remembers only what the run itself saw.
//
// Called on the watch's own thread, with the state of the step that runs.
#ifndef LIRABEL_WATCH_RECORDS_H_
#define LIRABEL_WATCH_RECORDS_H_

#include <cstdint>
#include <optional>

#include "text/text.h"
#include "watch/state.h"

namespace lirabel {

// Start on address: when the archive knows it, lastSeenTime, the retry
// records, the untried works, the works saved from it and a gap not told yet
// are taken from the archive and true is returned, so that the first tick
// catches up on what was published since.
// Otherwise the records of another homepage are left behind (the archive
// keeps them under that address) and false is returned: the caller takes
// the baseline.
bool resumeFromArchive(WatchState& state, const Text& address);

// lastSeenTime as it stands now, for the watched homepage.
void recordLastSeenTime(WatchState& state);

// The work's retry record as it stands now in state.retries.
void recordRetry(WatchState& state, const Text& link);
// The work is no longer tried; its record goes.
void forgetRetry(WatchState& state, const Text& link);

// Marks a work untried (owed to the next tick) or tried.
void markUntried(WatchState& state, const Text& link, bool untried);

// Whether a work was saved in the folder, by this run or, as the archive
// says, by any program at any time. A work found so joins savedLinks.
bool savedBefore(WatchState& state, const Text& link);

// The publication time as the archive keeps it: none when unknown.
std::optional<std::int64_t> archivedTime(std::int64_t time);

// The saved work of the watched homepage as state.savedHere has it now:
// the checks in a row that missed it; found removed by the singer, or
// listed again.
void recordMisses(WatchState& state, const Text& link);
void recordRemoved(WatchState& state, const Text& link);

// Works may be missing on the watched homepage after lastSeenTime; the
// archive keeps it until a front end calls gapTold.
void recordGap(WatchState& state, std::int64_t lastSeenTime);

// The user has been told of the gap on address. Any thread.
void gapTold(const WatchEnv& env, const Text& address);

}  // namespace lirabel

#endif  // LIRABEL_WATCH_RECORDS_H_

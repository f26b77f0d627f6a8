/*
 * Keeps the watch's records in memory and writes each change through to the archive, but only when
 * archiveOf finds an archive that is still usable; otherwise the change stays in memory alone.
 * resumeFromArchive runs at Start and sets state.homepage, which every later writer uses as the
 * archive key. Retry times cross between the steady clock kept in memory and calendar milliseconds
 * kept in the archive by toWallMs and fromWallMs.
 */
#include "watch/records.h"

#include <chrono>
#include <string>
#include <string_view>

namespace lirabel {
namespace {

using platform::Clock;

// The archive to write through to, or null when the run has none or it has
// turned itself off.
WatchArchive* archiveOf(const WatchState& state) {
  WatchArchive* archive = state.env.archive.get();
  // An archive that has turned itself off counts as none, so every writer below then quietly keeps
  // memory only.
  return archive != nullptr && archive->usable() ? archive : nullptr;
}

// Text converts to a view of its own bytes, so the view must not outlive the Text it came from.
std::string_view bytes(const Text& text) { return text; }

// Retry times go to the archive as calendar time, since the steady clock
// means nothing to the next run.
std::int64_t toWallMs(Clock& clock, Clock::TimePoint at) {
  // The offset from the steady clock's now is moved onto the wall clock: a nextTry 5 minutes ahead
  // becomes wallNow plus 5 minutes.
  const auto wall =
      clock.wallNow() +
      std::chrono::duration_cast<Clock::WallTime::duration>(at - clock.now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             wall.time_since_epoch())
      .count();
}

Clock::TimePoint fromWallMs(Clock& clock, std::int64_t wallMs) {
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock.wallNow().time_since_epoch())
                         .count();
  // A nextTry archived 10 minutes before the wall clock's now maps to a steady point 10 minutes in
  // the past, so that work is due at once; time the program was off counts.
  return clock.now() + std::chrono::milliseconds(wallMs - nowMs);
}

}  // namespace

bool resumeFromArchive(WatchState& state, const Text& address) {
  WatchArchive* archive = archiveOf(state);
  // Compared before homepage is overwritten on the next line.
  const bool sameHomepage = address == state.homepage;
  state.homepage = address;
  state.baselinePending = false;
  state.untoldGap.reset();
  if (!sameHomepage) state.savedHere.clear();
  // With no usable archive, retries and untried links stay as they were, whatever the address.
  if (archive == nullptr) return false;

  const ArchivedHomepage known = archive->loadHomepage(address);
  // Same homepage unknown to the archive: the run's own records are kept.
  if (!sameHomepage || known.known) {
    // The records in memory belong to another homepage, which the archive
    // keeps; or the archive knows this one better than this run does.
    state.retries.clear();
    state.untriedLinks.clear();
    state.savedHere.clear();
  }
  if (!known.known) return false;

  Clock& clock = *state.env.clock;
  state.lastSeenTime = known.lastSeenTime;
  for (const ArchivedRetry& archived : known.retries) {
    // operator[] overwrites any record of the same link already in memory.
    RetryRecord& retry = state.retries[Text(archived.link)];
    retry.failures = archived.failures;
    retry.firstFailure = fromWallMs(clock, archived.firstFailureMs);
    retry.nextTry = fromWallMs(clock, archived.nextTryMs);
    retry.givenUp = archived.givenUp;
  }
  for (const std::string& link : known.untriedLinks) {
    state.untriedLinks.insert(Text(link));
  }
  for (const ArchivedSavedWork& archived : known.saved) {
    SavedWork& work = state.savedHere[Text(archived.link)];
    // A missing archived time becomes the sentinel; archivedTime turns it back.
    work.time = archived.time.value_or(kUnknownWorkTime);
    work.fileName = archived.fileName;
    work.removed = archived.removed;
    work.misses = archived.missedChecks;
  }
  state.untoldGap = known.untoldGap;
  return true;
}

void recordLastSeenTime(WatchState& state) {
  if (WatchArchive* archive = archiveOf(state)) {
    archive->setLastSeenTime(bytes(state.homepage), state.lastSeenTime);
  }
}

void recordRetry(WatchState& state, const Text& link) {
  WatchArchive* archive = archiveOf(state);
  auto found = state.retries.find(link);
  // A link with no record in memory writes nothing.
  if (archive == nullptr || found == state.retries.end()) return;
  Clock& clock = *state.env.clock;
  ArchivedRetry archived;
  archived.link = link;
  archived.failures = found->second.failures;
  archived.firstFailureMs = toWallMs(clock, found->second.firstFailure);
  archived.nextTryMs = toWallMs(clock, found->second.nextTry);
  archived.givenUp = found->second.givenUp;
  archive->recordRetry(bytes(state.homepage), archived);
}

void forgetRetry(WatchState& state, const Text& link) {
  // Nothing erased means nothing to tell the archive.
  if (state.retries.erase(link) == 0) return;
  if (WatchArchive* archive = archiveOf(state)) {
    archive->forgetRetry(bytes(state.homepage), bytes(link));
  }
}

void markUntried(WatchState& state, const Text& link, bool untried) {
  // Only a real change to the set reaches the archive, so repeated marks cost no writes.
  const bool changed = untried ? state.untriedLinks.insert(link).second
                               : state.untriedLinks.erase(link) > 0;
  if (!changed) return;
  if (WatchArchive* archive = archiveOf(state)) {
    archive->setUntried(bytes(state.homepage), bytes(link), untried);
  }
}

bool savedBefore(WatchState& state, const Text& link) {
  if (state.savedLinks.contains(link)) return true;
  WatchArchive* archive = archiveOf(state);
  // An archive hit is cached in savedLinks; a miss is not, so it is asked again next time.
  if (archive == nullptr || !archive->isSaved(bytes(link))) return false;
  state.savedLinks.insert(link);
  return true;
}

std::optional<std::int64_t> archivedTime(std::int64_t time) {
  if (time == kUnknownWorkTime) return std::nullopt;
  return time;
}

void recordMisses(WatchState& state, const Text& link) {
  WatchArchive* archive = archiveOf(state);
  auto found = state.savedHere.find(link);
  // The archive keys these by link alone, not by homepage.
  if (archive == nullptr || found == state.savedHere.end()) return;
  archive->setMissedChecks(bytes(link), found->second.misses);
}

void recordRemoved(WatchState& state, const Text& link) {
  WatchArchive* archive = archiveOf(state);
  auto found = state.savedHere.find(link);
  if (archive == nullptr || found == state.savedHere.end()) return;
  archive->setRemoved(bytes(link), found->second.removed);
}

void recordGap(WatchState& state, std::int64_t lastSeenTime) {
  if (WatchArchive* archive = archiveOf(state)) {
    archive->recordGap(bytes(state.homepage), lastSeenTime);
  }
}

// Takes env rather than state, so it touches no WatchState and may run on another thread.
void gapTold(const WatchEnv& env, const Text& address) {
  WatchArchive* archive = env.archive.get();
  if (archive != nullptr && archive->usable()) {
    archive->gapTold(bytes(address));
  }
}

}  // namespace lirabel

#include "watch/core.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "watch/homepage_snapshot.h"
#include "watch/net.h"
#include "watch/records.h"
#include "watch/work_download.h"

namespace lirabel {
namespace {

// A work in one of the first three places of the page shows "等待下载" before
// its page is fetched; the fourth, and any further down, goes straight to
// "正在下载中", as the fourth always has.
constexpr std::size_t kLastPositionWithWaiting = 3;

struct Candidate {
  // From 1, in page order; past the last listed one when no longer listed.
  std::size_t position;
  Text link;
  std::int64_t time;  // kUnknownWorkTime when no longer listed
  // Listed and newer than lastSeenTime: until it is saved, lastSeenTime must
  // stay below it.
  bool holdsBack;
};

const RetryRecord* retryOf(const WatchState& state, const Text& link) {
  auto found = state.retries.find(link);
  return found == state.retries.end() ? nullptr : &found->second;
}

// lastSeenTime from a complete snapshot: the largest of the times of every
// work it lists, or 0 when none is above 0.
void setBaseline(WatchState& state, const HomepageSnapshot& snapshot) {
  state.lastSeenTime = 0;
  for (const HomepageSnapshot::Entry& entry : snapshot.entries) {
    if (entry.time > state.lastSeenTime) state.lastSeenTime = entry.time;
  }
  recordLastSeenTime(state);
}

void reportBaseline(const WatchState& state, WatchView& view, bool caughtUp) {
  WatchEvent taken{WatchEventKind::kBaselineTaken};
  taken.time = state.lastSeenTime;
  taken.caughtUp = caughtUp;
  view.report(taken);
}

void reportGap(WatchView& view, std::int64_t lastSeenTime) {
  WatchEvent gap{WatchEventKind::kGap};
  gap.time = lastSeenTime;
  view.report(gap);
}

// The works a check reads: those a page lists, but for links no real work
// has, in page order.
std::vector<const HomepageSnapshot::Entry*> listedWorks(
    const HomepageSnapshot& snapshot) {
  std::vector<const HomepageSnapshot::Entry*> works;
  works.reserve(snapshot.entries.size());
  for (const HomepageSnapshot::Entry& entry : snapshot.entries) {
    if (entry.link.size() <= kMaxLinkBytes) works.push_back(&entry);
  }
  return works;
}

// A work the watch has met before: saved, failed or owed a try.
bool knownWork(WatchState& state, const Text& link) {
  return state.untriedLinks.contains(link) || retryOf(state, link) != nullptr ||
         savedBefore(state, link);
}

// Works may be missing when even the oldest work the page lists is newer
// than the last one seen: more may have been published since than the page
// shows. Said once per gap: when that oldest work is one the watch met on an
// earlier check, that check saw what came before it.
void noticeGap(WatchState& state, WatchView& view,
               const std::vector<const HomepageSnapshot::Entry*>& listed) {
  // Nothing seen yet: every listed work is new, and none is missed.
  if (state.lastSeenTime <= 0 || listed.empty()) return;
  const HomepageSnapshot::Entry* oldest = *std::min_element(
      listed.begin(), listed.end(),
      [](const auto* a, const auto* b) { return a->time < b->time; });
  if (oldest->time <= state.lastSeenTime) return;
  if (knownWork(state, oldest->link)) return;
  recordGap(state, state.lastSeenTime);
  reportGap(view, state.lastSeenTime);
}

// A saved work that a readable page no longer lists, although it lists an
// older one, did not drop off the end of the list: after
// kMissesUntilRemoved such checks in a row, the singer removed it. Its file
// stays as it is.
void noticeRemovedWorks(
    WatchState& state, WatchView& view,
    const std::vector<const HomepageSnapshot::Entry*>& listed,
    const std::set<Text>& listedLinks) {
  if (state.savedHere.empty() || listed.empty()) return;
  std::int64_t oldestListed = std::numeric_limits<std::int64_t>::max();
  for (const auto* entry : listed) {
    oldestListed = std::min(oldestListed, entry->time);
  }
  // Written only when something changes, so that a check that finds every
  // saved work where it was writes nothing.
  const auto setMisses = [&state](const Text& link, SavedWork& work,
                                  int misses) {
    if (work.misses == misses) return;
    work.misses = misses;
    recordMisses(state, link);
  };
  for (auto& [link, work] : state.savedHere) {
    if (listedLinks.contains(link)) {
      if (!work.removed) {
        setMisses(link, work, 0);
        continue;
      }
      work.removed = false;
      work.misses = 0;
      recordRemoved(state, link);
      WatchEvent back{WatchEventKind::kListedAgain, link};
      back.fileName = work.fileName;
      back.time = work.time;
      view.report(back);
      continue;
    }
    if (work.removed || work.time == kUnknownWorkTime) continue;
    if (oldestListed >= work.time) {
      setMisses(link, work, 0);  // pushed off the end by newer works
      continue;
    }
    if (work.misses + 1 < kMissesUntilRemoved) {
      setMisses(link, work, work.misses + 1);
      continue;
    }
    work.removed = true;
    work.misses = kMissesUntilRemoved;
    recordRemoved(state, link);
    WatchEvent removed{WatchEventKind::kRemoved, link};
    removed.fileName = work.fileName;
    removed.time = work.time;
    view.report(removed);
  }
}

}  // namespace

void takeBaseline(WatchState& state, WatchView& view) {
  const Text address = view.homepageAddress();
  // A homepage the archive knows goes on from where the last run left it,
  // whatever the page says now.
  if (resumeFromArchive(state, address)) {
    reportBaseline(state, view, /*caughtUp=*/true);
    // A gap the user was not told of before the last run ended.
    if (state.untoldGap) reportGap(view, *std::exchange(state.untoldGap, {}));
    return;
  }
  HomepageSnapshot snapshot =
      takeHomepageSnapshot(address, *state.env.net, state.stopping);
  if (!snapshot.complete) {
    if (state.stopping) return;
    // With an archive, a homepage never seen takes its baseline from the
    // first page that can be read, not from another singer's.
    if (state.env.archive != nullptr && state.env.archive->usable()) {
      state.baselinePending = true;
    }
    view.report({WatchEventKind::kHomepageUnreadable});
    return;
  }
  setBaseline(state, snapshot);
  reportBaseline(state, view, /*caughtUp=*/false);
}

void checkForNewWorks(WatchState& state, WatchView& view) {
  if (state.stopping) return;
  Text singerNote = view.singerNote();
  Text address = view.homepageAddress();
  HomepageSnapshot snapshot =
      takeHomepageSnapshot(address, *state.env.net, state.stopping);
  if (!snapshot.complete) {
    if (!state.stopping) view.report({WatchEventKind::kHomepageUnreadable});
    return;
  }
  view.report({WatchEventKind::kHomepageRead});
  if (state.baselinePending) {
    state.baselinePending = false;
    setBaseline(state, snapshot);
    reportBaseline(state, view, /*caughtUp=*/false);
    return;
  }

  // lastSeenTime must stay below every new work that will be tried again,
  // so that it is still taken then; works saved above such a work are
  // remembered by their links only. A work that waits for its next try is
  // not fetched now, but it holds lastSeenTime back all the same.
  const platform::Clock::TimePoint now = state.env.clock->now();
  state.tickStart = now;
  const std::int64_t lastSeenBefore = state.lastSeenTime;
  const std::vector<const HomepageSnapshot::Entry*> listedEntries =
      listedWorks(snapshot);
  noticeGap(state, view, listedEntries);
  std::int64_t ceiling = std::numeric_limits<std::int64_t>::max();
  // Beyond that, a work is owed a try whatever the list and lastSeenTime say
  // (newer works may have pushed it off the list, a new Start's baseline may
  // have passed it) when it failed and its next try is due, or when a Stop
  // left it untried.
  const auto owed = [&](const Text& link) {
    if (state.untriedLinks.contains(link)) return true;
    const RetryRecord* retry = retryOf(state, link);
    return retry != nullptr && !retry->givenUp && now >= retry->nextTry;
  };
  std::vector<Candidate> candidates;
  std::set<Text> listed;
  for (std::size_t k = 0; k < snapshot.entries.size(); ++k) {
    const HomepageSnapshot::Entry& entry = snapshot.entries[k];
    if (entry.link.size() > kMaxLinkBytes) continue;
    // A page may list one work twice; it is one candidate.
    if (!listed.insert(entry.link).second) continue;
    if (state.savedLinks.contains(entry.link)) continue;
    const RetryRecord* retry = retryOf(state, entry.link);
    const bool isNew = entry.time > state.lastSeenTime;
    if (retry != nullptr && retry->givenUp) continue;
    if (retry != nullptr && now < retry->nextTry) {
      if (isNew) ceiling = std::min(ceiling, entry.time);
      continue;
    }
    if (isNew || owed(entry.link)) {
      candidates.push_back({k + 1, entry.link, entry.time, isNew});
    }
  }
  std::set<Text> unlisted = state.untriedLinks;
  for (const auto& record : state.retries) unlisted.insert(record.first);
  for (const Text& link : unlisted) {
    if (!listed.contains(link) && owed(link)) {
      candidates.push_back(
          {snapshot.entries.size() + 1, link, kUnknownWorkTime, false});
    }
  }
  // Oldest first, as they were published; the unlisted ones before all.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.time < b.time; });

  // A work not tried now stays owed, and if new it holds lastSeenTime back.
  const auto leaveUntried = [&](const Candidate& candidate) {
    markUntried(state, candidate.link, true);
    if (candidate.holdsBack) ceiling = std::min(ceiling, candidate.time);
  };
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    const Candidate& candidate = *it;
    if (state.stopping) {
      std::for_each(it, candidates.end(), leaveUntried);
      break;
    }
    if (candidate.holdsBack && retryOf(state, candidate.link) == nullptr) {
      WatchEvent found{WatchEventKind::kNewWork, candidate.link};
      found.time = candidate.time;
      view.report(found);
    }
    DownloadOutcome outcome =
        downloadWork(state, view, singerNote, candidate.link, candidate.time,
                     candidate.position <= kLastPositionWithWaiting);
    if (outcome == DownloadOutcome::kAbandoned) {
      // Not the site's fault and not tried.
      leaveUntried(candidate);
      continue;
    }
    markUntried(state, candidate.link, false);
    if (outcome == DownloadOutcome::kSaved ||
        outcome == DownloadOutcome::kSavedBefore) {
      continue;
    }
    const RetryRecord* retry = retryOf(state, candidate.link);
    if (candidate.holdsBack && (retry == nullptr || !retry->givenUp)) {
      ceiling = std::min(ceiling, candidate.time);
    }
  }

  // lastSeenTime follows the saved works upwards, as far as the works still
  // to be tried let it; a work saved on an earlier tick above a waiting one
  // counts once that one is out of the way.
  for (const HomepageSnapshot::Entry& entry : snapshot.entries) {
    if (entry.time > state.lastSeenTime && entry.time < ceiling &&
        state.savedLinks.contains(entry.link)) {
      state.lastSeenTime = entry.time;
    }
  }
  state.tickStart.reset();
  if (state.lastSeenTime != lastSeenBefore) recordLastSeenTime(state);
  noticeRemovedWorks(state, view, listedEntries, listed);
}

void prepareWatch(const WatchEnv& env) {
  platform::ignoreFileSizeLimitSignal();
  if (!env.outputFolder.empty()) {
    env.files->removeStaleTemporaryFiles(env.outputFolder);
  }
}

}  // namespace lirabel

/*
 * Computes the wait before retrying a work: 1 failure gives none, 2 give 1 minute, 3 give 2,
 * doubling up to 60.
 */
#include "watch/state.h"

#include <algorithm>

namespace lirabel {

std::chrono::minutes retryGap(int failures) {
  if (failures <= 1) return std::chrono::minutes::zero();
  std::chrono::minutes gap = kFirstRetryGap;
  for (int n = 2; n < failures && gap < kLongestRetryGap; ++n) gap *= 2;
  return std::min(gap, kLongestRetryGap);
}

}  // namespace lirabel

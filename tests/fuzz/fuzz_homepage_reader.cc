// A homepage body read straight from its UTF-8 against the long way (local
// text, then UTF-16, then the regular-expression engine): the snapshots
// must be the same, links and times included.
#include "tests/fuzz/fuzz_input.h"
#include "text/codepage.h"
#include "watch/homepage_snapshot.h"

using namespace lirabel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Bytes body(data, data + size);
  const HomepageSnapshot fast = readHomepageBody(body);
  const HomepageSnapshot reference =
      readHomepageSnapshot(utf8ToLocalAsWide(body));
  fuzz::require(fast.complete == reference.complete);
  fuzz::require(fast.entries.size() == reference.entries.size());
  for (std::size_t k = 0; k < fast.entries.size(); ++k) {
    fuzz::require(fast.entries[k].link == reference.entries[k].link);
    fuzz::require(fast.entries[k].time == reference.entries[k].time);
  }
  return 0;
}

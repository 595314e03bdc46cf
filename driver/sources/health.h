#pragma once
// The health of the outside sources as the jobs meet them: per source, when it last answered
// with something usable and when it last failed, with why. A job notes what it meets while it
// runs and writes the notes into the ledger's source_health table once, so the dashboard can
// show a source that has been failing while the jobs themselves go on.

#include <map>
#include <string>

#include "korrin/error.h"
#include "korrin/store.h"

namespace korrin::driver {

// The outside sources the jobs read.
enum class Source {
  Listing,        // the venue's event listing (a file, a URL or the paged listing service)
  EventLookup,    // the listing service asked for one event by slug (settle)
  Forecast,       // the ensemble forecast service
  Observations,   // the station observation service
  Fees,           // a market's taker fee parameters
  Books,          // the order-book service asked for a scan's snapshot
  BookFeed,       // the order-book messages of a feed file or URL (maker)
  MarketChannel,  // the venue's market channel over a WebSocket (maker)
};

// "listing", "event lookup", "forecast", "observations", "fees", "books", "book feed",
// "market channel": the source's name in the ledger and the logs.
const char* as_str(Source source);

// What one job met of each source, stamped with the process clock when noted.
class SourceHealth {
 public:
  // The source answered with something usable.
  void ok(Source source);
  // The source failed (could not be had, or answered what cannot be used), for `reason`.
  void failed(Source source, std::string reason);

  bool empty() const { return notes_.empty(); }
  // The notes so far, by source; a source not met is absent.
  const std::map<Source, store::SourceStatus>& notes() const { return notes_; }

  // Writes the notes into `store`, each merged into its source's row; fails with the ledger's
  // error. Inside the caller's write scope it joins it; alone it takes one of its own.
  [[nodiscard]] Result<void> write(store::Store& store) const;
  // Forgets the notes, once they are written for good.
  void clear() { notes_.clear(); }

 private:
  std::map<Source, store::SourceStatus> notes_;
};

// Writes `health` into `store` on its own and clears it; a write that fails is logged (target
// "korrin::driver") and the notes are kept for the next one, for a job's outcome does not
// depend on it.
void write_health(SourceHealth& health, store::Store& store);

}  // namespace korrin::driver

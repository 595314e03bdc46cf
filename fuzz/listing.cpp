// The venue's event listing as the scan, settle, maker and `korrin events` read it: the text
// through parse_listing_text, every entry through parse_listing, and the tokens of the events.

#include "sources/listing.h"

#include "feed/feed.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto listing = driver::parse_listing_text(fuzz::text(data, size), "event listing");
  if (!listing) return 0;
  fuzz::check(listing->is_array(), "a parsed listing is an array");
  const auto read = driver::parse_listing(*listing);
  fuzz::check(read.events.size() + read.unreadable + read.not_weather == read.listed,
              "every listed entry is an event or counted as skipped");
  static_cast<void>(driver::assets_of(read.events));
  return 0;
}

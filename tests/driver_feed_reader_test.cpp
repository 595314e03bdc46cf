// The per-line path of the order-book feed (FeedReader): inputs the fuzz target fuzz_feed
// found, each kept in fuzz/regressions/feed/.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "feed/book_state.h"
#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "korrin/clock.h"
#include "korrin/log.h"
#include "korrin/store.h"

namespace korrin::driver {
namespace {

std::string book_at(const std::string& timestamp) {
  return R"({"event_type":"book","asset_id":"n20","market":"c20","timestamp":)" + timestamp +
         R"(,"bids":[{"price":"0.74","size":"10"}],"asks":[]})";
}

// The message clock counts nanoseconds in 64 bits: a later millisecond used to overflow the
// conversion (undefined behaviour) instead of being refused as unreadable.
TEST(FeedReader, TimestampsBeyondTheClockAreUnreadable) {
  const std::vector<std::string> beyond = {
      R"("9223372036855")",         // the first millisecond past April 2262
      R"("17842896640000")",        // found by fuzz_feed: a digit too many
      "9223372036854775807",        // the largest JSON integer of 64 bits
      R"("99999999999999999999")",  // past 64 bits
  };
  auto store = store::Store::open(":memory:");
  ASSERT_TRUE(store) << store.error().message;
  Feed feed(*store);
  feed.set_assets({{"n20", maker::AssetMeta{"c20", edge::Side::No}}});
  FeedReader reader(feed, /*message_time=*/true);
  std::string body;
  for (const auto& timestamp : beyond) body += book_at(timestamp) + "\n";

  log::CapturingSink sink;
  ASSERT_TRUE(reader.process(body, /*hold_partial_tail=*/false));
  EXPECT_EQ(reader.counts().unreadable, beyond.size());
  EXPECT_TRUE(feed.books().empty());
  std::size_t warned = 0;
  for (const auto& event : sink.events()) {
    if (event.message != "skipped malformed book message") continue;
    ++warned;
    EXPECT_EQ(event.fields.front(), (log::Field{"reason", "no readable timestamp"}));
  }
  EXPECT_EQ(warned, beyond.size());

  // The last millisecond the clock holds still becomes the message time.
  ASSERT_TRUE(reader.process(book_at(R"("9223372036854")"), false));
  EXPECT_EQ(feed.books().size(), 1u);
  EXPECT_EQ(reader.mark().timestamp_ms, 9223372036854);
  EXPECT_EQ(clock::utc_now().time_since_epoch().count() / 1'000'000, 9223372036854);
}

// Bad lines by the ten thousand are counted whole but logged as a sample: a warning per line
// would push a rotating log's whole history out.
TEST(FeedReader, AFloodOfUnreadableLinesIsCountedAndLoggedAsASample) {
  clock::ManualClock clock(clock::WallTime{} + std::chrono::hours(1000));
  clock::ScopedClock scoped(clock);
  auto store = store::Store::open(":memory:");
  ASSERT_TRUE(store) << store.error().message;
  Feed feed(*store);
  FeedReader reader(feed, /*message_time=*/false);
  std::string body;
  for (int i = 0; i < 20'000; ++i) body += "{bad " + std::to_string(i) + "\n";
  log::CapturingSink sink;
  ASSERT_TRUE(reader.process(body, /*hold_partial_tail=*/false));
  EXPECT_EQ(reader.counts().unreadable, 20'000u);
  const auto warned = [&sink] {
    std::vector<std::vector<log::Field>> out;
    for (const auto& event : sink.events()) {
      if (event.message == "skipped malformed book message") out.push_back(event.fields);
    }
    return out;
  };
  EXPECT_EQ(warned().size(), 5u);
  // A minute later, the next one says how many were left out.
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(reader.process("{bad again\n", false));
  ASSERT_EQ(warned().size(), 6u);
  EXPECT_EQ(warned().back(), (std::vector<log::Field>{
                                 {"reason", "not JSON"}, {"line", "1"}, {"suppressed", "19995"}}));
}

}  // namespace
}  // namespace korrin::driver

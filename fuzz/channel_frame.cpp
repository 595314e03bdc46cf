// The market channel's items through the path `korrin maker` applies them with:
// driver::apply_channel_item hands a Resync to Feed::await_books and a frame to
// FeedReader::process_frame (korrin::parse_json, one message or an array of them), into a
// Feed over a ledger in memory with signals, on the process clock as a live channel runs,
// so quotes are placed, filled and expired.
//
// The input is a sequence of items separated by the byte 0x1E; an item that starts with the
// byte 0x1F is a Resync of the comma-separated tokens after it, any other is a frame's text.
// The listed tokens are those of fuzz/ledger.h's signals ("y20", "n20", "y22", "n22") and
// the recorded ones of tests/fixtures/venue/, so the recorded frames reach the books.
//
// Properties: only listed tokens hold books or ticks, a tick lies in (0, 1), every quote
// price lies on the tick stored with it, and the compacted books restore to the same books.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "feed/market_channel.h"
#include "korrin/maker.h"
#include "ledger.h"
#include "support.h"

using namespace korrin;

namespace {

constexpr char kItemEnd = '\x1e';
constexpr char kResync = '\x1f';

driver::AssetMap assets() {
  driver::AssetMap out{{"y20", {"m20", edge::Side::Yes}},
                       {"n20", {"m20", edge::Side::No, 0.01}},
                       {"y22", {"m22", edge::Side::Yes, 0.001}},
                       {"n22", {"m22", edge::Side::No}}};
  // The recorded books, the burst's two tokens, the level changes and the tick size change.
  const char* recorded[] = {
      "48331043336612883890938759509493159234755048973500640148014422747788308965732",
      "350977769852917329387037893294763093471844346281449484439085576212613048126",
      "25663133457378123576323784576240398371707736910467282857389343185533474954726",
      "115038771775318660941066381891026368057282799024517869121726650133406579924731",
      "52114319501245915516055106046884209969926127482827954674443846427813813222426",
      "115474063863764126958837769719736461272619491980773624567012766320777398670353",
  };
  for (const char* token : recorded) out[token] = {std::string("r") + token, edge::Side::Yes};
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto end = text.find(separator, pos);
    out.emplace_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

driver::ChannelItem item(const std::string& text) {
  driver::ChannelItem out;
  if (!text.empty() && text.front() == kResync) {
    out.kind = driver::ChannelItem::Kind::Resync;
    out.tokens = split(std::string_view(text).substr(1), ',');
  } else {
    out.text = text;
  }
  return out;
}

// Every quote's price lies in (0, 1) on the tick stored with it.
void check_quotes(fuzz::Ledger& ledger) {
  ledger.query("SELECT price, tick FROM maker_sim_orders", [](sqlite3_stmt* row) {
    fuzz::check(sqlite3_column_type(row, 1) != SQLITE_NULL, "a quote stores its tick");
    const double price = sqlite3_column_double(row, 0);
    const double tick = sqlite3_column_double(row, 1);
    fuzz::check(maker::on_tick(price, tick) == price, "a quote's price lies on its tick");
    fuzz::check(price > 0.0 && price < 1.0, "a quote's price lies in (0, 1)");
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Ledger ledger("korrin-fuzz-channel-frame");
  // A minute after the signals, so that quotes are placed on them.
  clock::ManualClock now{clock::WallTime(std::chrono::milliseconds(fuzz::kSignalMs + 60'000))};
  clock::ScopedClock scoped(now);
  store::Store& store = ledger.store();
  driver::Feed feed(store);
  feed.set_assets(assets());
  driver::FeedReader reader(feed, /*message_time=*/false);
  for (const std::string& text : split(fuzz::text(data, size), kItemEnd)) {
    fuzz::check(driver::apply_channel_item(item(text), feed, reader).has_value(),
                "a ledger in memory takes every item");
  }

  for (const auto& [token, book] : feed.books()) {
    fuzz::check(feed.listed(token), "only listed tokens hold a book");
  }
  for (const auto& [token, tick] : feed.ticks()) {
    fuzz::check(feed.listed(token), "only listed tokens hold a tick");
    fuzz::check(tick > 0.0 && tick < 1.0, "a tick lies in (0, 1)");
  }
  check_quotes(ledger);

  const nlohmann::json books = feed.compacted_books();
  driver::Feed restored(store);
  const auto count = restored.restore_books(books);
  fuzz::check(count.has_value() && *count == books.size(), "compacted books restore");
  fuzz::check(restored.compacted_books() == books, "restored books compact to the same books");
  ledger.reset();
  return 0;
}

// How the consumer of a market channel applies what it hands over. Apart from the channel's
// network client, so that the readers' fuzz build, which leaves the client out, has it too.

#include "feed/market_channel.h"

namespace korrin::driver {

Result<void> apply_channel_item(const ChannelItem& item, Feed& feed, FeedReader& reader) {
  if (item.kind == ChannelItem::Kind::Resync) {
    feed.await_books(item.tokens);
    return {};
  }
  return reader.process_frame(item.text);
}

}  // namespace korrin::driver

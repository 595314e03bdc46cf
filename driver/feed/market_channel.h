#pragma once
// The venue's market channel: a WebSocket (ws:// for local stand-ins, wss:// live) that
// streams order-book messages for the tokens it is subscribed to. A MarketChannel runs the
// connection on a thread of its own and hands what it reads, in order, to one consumer
// through a bounded queue; the consumer applies each frame with apply_channel_item(), the
// same path a feed file takes (FeedReader, Feed).
//
// The connection:
// - after connecting it sends {"assets_ids": [...], "type": "market"}; when the asset set
//   changes, {"assets_ids": [...], "operation": "subscribe"} / "unsubscribe" with the
//   difference; without assets it does not connect;
// - it sends the text PING every `ping_interval` and takes the server's PONG; a connection
//   that delivers nothing (not even PONG) for three intervals is dropped;
// - a lost connection or a failed attempt is logged with its reason and retried after an
//   exponential backoff with jitter (`backoff_first` doubling up to `backoff_max`, each
//   delay drawn from its upper half), or after the wait the Retry-After (seconds or an HTTP
//   date) of an HTTP 429 that refused the upgrade asks for; a connection that delivered a
//   frame starts the backoff again;
// - wss:// verifies the server's certificate against the system's CA store and its host
//   name (with SNI). Nothing turns that off.
// Every connection (and every newly subscribed token) starts with a Resync item naming the
// tokens whose books must come whole again, and so does every disconnect but a stop: the
// consumer drops those books (Feed::await_books), so no level change is applied across a gap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "korrin/clock.h"
#include "korrin/error.h"

namespace korrin::driver {

struct MarketChannelOptions {
  std::string url;                                    // ws://host[:port]/path or wss://...
  std::chrono::milliseconds ping_interval{10'000};    // between two PING texts
  std::chrono::milliseconds backoff_first{1'000};     // the first delay before a retry
  std::chrono::milliseconds backoff_max{60'000};      // the longest delay before a retry
  std::chrono::milliseconds connect_timeout{30'000};  // resolve, connect, TLS and upgrade
  std::chrono::seconds retry_after_max{600};          // a longer Retry-After is cut to this
  std::size_t queue_frames = 8192;  // frames waiting for the consumer; reading pauses beyond
  std::size_t max_frame_bytes = 16u << 20;  // a larger frame drops the connection
  std::uint32_t max_attempts = 0;           // attempts in a row before giving up; 0: never
};

// What the channel hands to its consumer, in the order it happened.
struct ChannelItem {
  enum class Kind { Frame, Resync };
  Kind kind = Kind::Frame;
  std::string text;                 // Frame: the frame's text (one message or an array)
  std::vector<std::string> tokens;  // Resync: the tokens whose books are no longer current
  clock::WallTime received{};       // when the frame was read (the process clock)
  std::uint64_t connection = 0;     // which connection it came from, 1 for the first
};

// What the channel did, counted since it started.
struct ChannelCounts {
  std::uint64_t attempts = 0;       // connection attempts
  std::uint64_t connections = 0;    // connections upgraded and subscribed
  std::uint64_t failures = 0;       // attempts that failed and connections lost
  std::uint64_t frames = 0;         // frames handed to the consumer
  std::uint64_t pings = 0;          // PING texts sent
  std::uint64_t pongs = 0;          // PONG texts received
  std::uint64_t subscriptions = 0;  // subscription messages sent (initial, subscribe, unsubscribe)
  std::uint64_t pauses = 0;         // times reading paused on a full queue (a slow consumer)
  std::uint64_t queued_max = 0;     // the most frames that waited at once

  bool operator==(const ChannelCounts&) const = default;
};

class MarketChannel {
 public:
  // Starts the channel's thread; it connects once assets are set. A stop of `stop` stops it
  // as stop() does. Fails for a URL that is not ws:// or wss:// with a host.
  [[nodiscard]] static Result<std::unique_ptr<MarketChannel>> start(MarketChannelOptions options,
                                                                    std::stop_token stop = {});
  ~MarketChannel();  // stops
  MarketChannel(const MarketChannel&) = delete;
  MarketChannel& operator=(const MarketChannel&) = delete;

  // Replaces the tokens subscribed to (any thread); the difference is sent at once on a
  // live connection, the whole set with the next connection.
  void set_assets(std::vector<std::string> tokens);

  // The next item, waiting up to `wait`; absent when none came in time, `stop` was
  // requested, or the channel ended. One consumer only.
  std::optional<ChannelItem> next(std::chrono::milliseconds wait, const std::stop_token& stop = {});

  // Closes the connection and ends the thread; items still queued stay readable.
  void stop();

  // Whether the channel gave up (max_attempts failed in a row) or was stopped.
  bool ended() const;
  // The reason of the last failed attempt or lost connection, if any.
  std::optional<std::string> last_failure() const;
  ChannelCounts counts() const;

  class Impl;

 private:
  explicit MarketChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Applies one item: a Resync drops the books of its tokens until their next whole book
// (Feed::await_books), a frame goes through `reader` as one read of the feed
// (FeedReader::process_frame). Fails only with the ledger's error.
[[nodiscard]] Result<void> apply_channel_item(const ChannelItem& item, Feed& feed,
                                              FeedReader& reader);

// The first message a connection brought: its "event_type" (of the first element of an
// array; "unknown" when it has none) and the time from the start of the connect.
struct ChannelProbe {
  std::string first_type;
  std::chrono::milliseconds latency{0};
};

// Connects once to `options.url`, subscribes to `tokens` and waits up to `wait` for the
// first frame. Fails with the connection's failure, or Unavailable when nothing came in time.
[[nodiscard]] Result<ChannelProbe> probe_market_channel(MarketChannelOptions options,
                                                        std::vector<std::string> tokens,
                                                        std::chrono::milliseconds wait);

// Whether `location` is a ws:// or wss:// URL.
bool is_channel_url(std::string_view location);

}  // namespace korrin::driver

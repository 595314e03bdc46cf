#include "run/maker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "feed/book_state.h"
#include "feed/feed_reader.h"
#include "feed/market_channel.h"
#include "jobs/guard.h"
#include "korrin/config.h"
#include "korrin/log.h"
#include "korrin/store.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "run/stop.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/health.h"
#include "sources/listing.h"
#include "sources/live_sources.h"
#include "sources/settings.h"

namespace korrin::driver {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kTarget = "korrin::maker";

// The book state file: [driver] book_state, else beside the ledger; none for a ledger in
// memory.
std::optional<std::filesystem::path> state_path(const DriverSettings& settings,
                                                const std::string& ledger) {
  if (settings.book_state) return settings.book_state;
  if (ledger == ":memory:") return std::nullopt;
  return std::filesystem::path(ledger + ".books.json");
}

// One run of the feed over one ledger.
class MakerRun {
 public:
  MakerRun(const MakerPlan& plan, const config::Config& config, const DriverSettings& settings,
           store::Store& store, std::string location)
      : plan_(plan),
        config_(config),
        settings_(settings),
        location_(std::move(location)),
        channel_(is_channel_url(location_)),
        message_time_(!is_url(location_) && !channel_),
        store_(store),
        feed_(store),
        reader_(feed_, message_time_, [this] { return write_state(); }) {
    options_ = fetch_options(settings);
    feed_.set_fill_rule(maker::fill_rule(config));
  }

  // Restores the books and the mark from the book state file, if there is one.
  Result<void> restore(std::optional<std::filesystem::path> path) {
    summary_.book_state = path;
    if (!path) return {};
    auto state = read_book_state(*path);
    if (!state) return tl::unexpected(state.error());
    if (!*state) return {};
    auto restored = feed_.restore_books((*state)->books);
    if (!restored) {
      return tl::unexpected(
          restored.error().with_context(fmt::format("book state {}", path->string())));
    }
    summary_.restored = *restored;
    reader_.set_mark(std::move((*state)->mark));
    log::info(kTarget, "restored order books",
              {{"books", std::to_string(*restored)}, {"file", path->string()}});
    return {};
  }

  Result<MakerRunSummary> run(const std::stop_token& stop) {
    const Lending lending(plan_.board, feed_);
    // Before the first wait on it: a service that does not answer is named in the log.
    if (channel_ || is_url(location_)) {
      log::info(kTarget, "reading the order-book feed from a service",
                {{"url", url_for_log(location_)}});
    }
    if (channel_) return run_channel(stop);
    const auto stopped = [&stop] { return stop.stop_requested(); };
    const auto interval = seconds(std::max<std::int64_t>(settings_.book_poll_s, 1));
    for (;;) {
      const auto started = clock::system_clock().mono_now();
      guarded_refresh_assets();
      auto done = guarded("book feed read", [&]() -> Result<void> {
        // Books of tokens not yet known would be dropped and their lines marked as applied:
        // a loop leaves the feed unread until the listing has been read once.
        if (!plan_.once && waiting_for_listing()) return {};
        const auto held = turn();
        return read_once();
      });
      if (plan_.once) return finish(std::move(done));
      // A loop goes on after a failed read: what was not applied is read again next time.
      if (!done) log::error(kTarget, "book feed read failed", {{"reason", done.error().message}});
      write_health_when_due();
      // Waits for the next read; a live feed expires quotes by the process clock meanwhile.
      while (!stopped() && clock::system_clock().mono_now() - started < interval) {
        if (!message_time_) {
          const auto held = turn();
          if (auto expired = guarded("expiring maker quotes", [&] { return feed_.tick(); });
              !expired) {
            log::error(kTarget, "expiring maker quotes failed",
                       {{"reason", expired.error().message}});
          }
        }
        sleep_for(stop, std::chrono::milliseconds(100));
      }
      if (stopped()) break;
    }
    return finish({});
  }

 private:
  // A source's outcome, noted for the next write of the source health.
  void note_ok(Source source) { health_.ok(source); }
  void note_failed(Source source, std::string reason) {
    health_.failed(source, std::move(reason));
    health_failed_ = true;
  }

  // Writes the notes of the sources at once after a failure, else at most every
  // kHealthEvery of process time: a stream's every frame is a success, and one row a frame
  // would only load the ledger.
  void write_health_when_due(bool now = false) {
    static constexpr seconds kHealthEvery{30};
    if (health_.empty()) return;
    const auto at = clock::system_clock().mono_now();
    if (!now && !health_failed_ && health_written_ && at - *health_written_ < kHealthEvery) return;
    health_written_ = at;
    health_failed_ = false;
    write_health(health_, store_);
  }

  // The feed's books lent to a board for the life of a run.
  class Lending {
   public:
    Lending(BookBoard* board, const Feed& feed) : board_(board) {
      if (board_ == nullptr) return;
      const std::lock_guard held(board_->turn());
      board_->attach(feed);
    }
    ~Lending() {
      if (board_ == nullptr) return;
      const std::lock_guard held(board_->turn());
      board_->detach();
    }
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;

   private:
    BookBoard* board_;
  };

  // The board's turn while the feed applies messages or expires quotes; nothing without one.
  std::unique_lock<std::mutex> turn() {
    return plan_.board ? std::unique_lock(plan_.board->turn()) : std::unique_lock<std::mutex>();
  }

  // Ends the run: writes the book state (whatever happened) and returns the summary, or
  // `outcome`'s error.
  Result<MakerRunSummary> finish(Result<void> outcome) {
    write_health_when_due(/*now=*/true);
    auto written = reader_.checkpoint();
    if (!outcome) return tl::unexpected(outcome.error());
    if (!written) return tl::unexpected(written.error());
    summary_.messages = reader_.counts().messages;
    summary_.already_applied = reader_.counts().already_applied;
    summary_.unreadable = reader_.counts().unreadable;
    summary_.feed = feed_.counts();
    summary_.books = feed_.books().size();
    return summary_;
  }

  // Why the configuration cannot run a market channel: it runs until stopped, on the
  // tokens of a listing.
  Result<void> channel_refusal() const {
    if (plan_.once) {
      return fail(ErrorKind::InvalidInput,
                  "--once reads a feed file or URL once; a ws:// or wss:// market channel runs "
                  "until stopped");
    }
    if (!settings_.listing && !settings_.listing_api) {
      return fail(ErrorKind::InvalidInput,
                  "a ws:// or wss:// market channel subscribes to the tokens of the event "
                  "listing: set 'listing' or 'listing_api' in the [driver] table of the "
                  "configuration");
    }
    return {};
  }

  // Records and applies an item of the channel. REQUIRES: the turn is held.
  void apply_item(const ChannelItem& item) {
    if (item.kind == ChannelItem::Kind::Frame) {
      ++summary_.reads;
      note_ok(Source::MarketChannel);
    }
    record_item(item);
    // A ledger error loses this frame's remaining writes; the stream goes on.
    if (auto done = guarded("applying a market channel frame",
                            [&] { return apply_channel_item(item, feed_, reader_); });
        !done) {
      log::error(kTarget, "applying a market channel frame failed",
                 {{"reason", done.error().message}});
    }
  }

  // Expires quotes by the process clock while no frame comes, recording an expiry that
  // changed anything. REQUIRES: the turn is held.
  void expire_between_frames() {
    const auto last = feed_.last_expiry();
    if (auto expired = guarded("expiring maker quotes", [&] { return feed_.tick(); }); !expired) {
      log::error(kTarget, "expiring maker quotes failed", {{"reason", expired.error().message}});
    }
    if (plan_.recorder && feed_.last_expiry() && feed_.last_expiry() != last)
      plan_.recorder->append({{"type", "expire"}}, *feed_.last_expiry());
  }

  void log_channel_closed(const MarketChannel& channel) const {
    const auto counts = channel.counts();
    log::info(kTarget, "market channel closed",
              {{"connections", std::to_string(counts.connections)},
               {"failures", std::to_string(counts.failures)},
               {"frames", std::to_string(counts.frames)},
               {"stale_level_changes", std::to_string(feed_.counts().stale_changes)},
               {"slow_consumer_pauses", std::to_string(counts.pauses)}});
  }

  // The market channel: subscribed to the tokens of the listing (again when they change),
  // every frame applied as it comes, quotes expired by the process clock between frames.
  Result<MakerRunSummary> run_channel(const std::stop_token& stop) {
    if (auto refused = channel_refusal(); !refused) return tl::unexpected(refused.error());
    MarketChannelOptions options;
    options.url = location_;
    auto channel = MarketChannel::start(options, stop);
    if (!channel) return tl::unexpected(channel.error());
    std::uint64_t subscribed_version = 0;
    std::uint64_t failures = 0;  // the channel's failed attempts and lost connections noted
    const auto note_failures = [&] {
      if (const auto counts = (*channel)->counts(); counts.failures != failures) {
        failures = counts.failures;
        note_failed(Source::MarketChannel,
                    (*channel)->last_failure().value_or("the connection failed"));
      }
    };
    while (!stop.stop_requested()) {
      note_failures();
      write_health_when_due();
      guarded_refresh_assets();
      if (assets_version_ != subscribed_version) {
        subscribed_version = assets_version_;
        (*channel)->set_assets(tokens_);
      }
      const auto item = (*channel)->next(std::chrono::milliseconds(200), stop);
      const auto held = turn();
      if (item) {
        apply_item(*item);
      } else {
        expire_between_frames();
      }
    }
    note_failures();
    (*channel)->stop();
    log_channel_closed(**channel);
    return finish({});
  }

  // Whether a listing is configured and none has been read yet (logged once).
  bool waiting_for_listing() {
    if (listing_read_ || (!settings_.listing && !settings_.listing_api)) return false;
    if (!warned_waiting_) {
      log::warn(kTarget, "the book feed is left unread until the event listing is read");
      warned_waiting_ = true;
    }
    return true;
  }

  // refresh_assets(), an exception escaping it logged: the feed goes on with the tokens it had.
  void guarded_refresh_assets() {
    auto done = guarded("reading the event listing", [&] {
      refresh_assets();
      return Result<void>();
    });
    if (!done)
      log::error(kTarget, "cannot read the event listing", {{"reason", done.error().message}});
  }

  // The tokens whose books are kept and quotes may rest on, from the event listing: at the
  // start and then every scan_interval_min minutes (at least one) of process time; until a
  // first read succeeds, at every read of the feed (book_poll_s, at least a second).
  void refresh_assets() {
    const auto now = clock::system_clock().mono_now();
    const auto every = listing_read_ ? std::chrono::duration_cast<seconds>(minutes(
                                           std::max<std::uint64_t>(config_.scan_interval_min, 1)))
                                     : seconds(std::max<std::int64_t>(settings_.book_poll_s, 1));
    if (assets_read_ && now - *assets_read_ < every) return;
    assets_read_ = now;
    if (!settings_.listing && !settings_.listing_api) {
      if (!warned_no_listing_) {
        log::warn(kTarget,
                  "no event listing ('listing' in [driver]): no books are kept and no maker "
                  "quotes are placed");
        warned_no_listing_ = true;
      }
      return;
    }
    LiveSources sources(settings_);
    auto body = sources.listing();
    if (!body) {
      record_listing(body, nullptr);
      log::error(kTarget, "cannot read the event listing", {{"reason", body.error().message}});
      note_failed(Source::Listing, body.error().message);
      return;
    }
    const auto listing = parse_listing_text(*body->text, "event listing");
    record_listing(body, listing ? nullptr : &listing.error());
    if (!listing) {
      log::error(kTarget, "cannot read the event listing", {{"reason", listing.error().message}});
      note_failed(Source::Listing, listing.error().message);
      return;
    }
    note_ok(Source::Listing);
    auto assets = assets_of(parse_listing(*listing).events);
    log::info(kTarget, "tokens of the event listing", {{"tokens", std::to_string(assets.size())}});
    std::vector<std::string> tokens;
    tokens.reserve(assets.size());
    for (const auto& [token, meta] : assets) tokens.push_back(token);
    std::sort(tokens.begin(), tokens.end());
    if (tokens != tokens_) {
      tokens_ = std::move(tokens);
      ++assets_version_;
    }
    feed_.set_assets(std::move(assets));
    listing_read_ = true;
  }

  // Records a channel item as the feed is about to apply it. REQUIRES: the turn is held.
  void record_item(const ChannelItem& item) {
    if (!plan_.recorder) return;
    nlohmann::json line;
    if (item.kind == ChannelItem::Kind::Resync) {
      line = {{"type", "resync"}, {"tokens", item.tokens}};
    } else {
      line = {{"type", "book"},
              {"frame", item.text},
              {"received", store::format_timestamp(item.received)}};
    }
    plan_.recorder->append(std::move(line), clock::utc_now());
  }

  // Records the maker's own read of the listing: it sets the tokens quotes may rest on, unless
  // its text does not decode (`undecodable`), which is recorded with it.
  void record_listing(const Result<Body>& body, const Error* undecodable) {
    if (!plan_.recorder) return;
    nlohmann::json line = {{"type", "listing"}, {"for", "maker"}};
    if (!body) {
      line.update(error_fields(body.error()));
    } else if (const auto ref = plan_.recorder->store(*body->text)) {
      line["file"] = ref->file;
      line["sha256"] = ref->sha256;
      if (undecodable != nullptr) line["decode_error"] = undecodable->message;
    } else {
      return;
    }
    plan_.recorder->append(std::move(line), clock::utc_now());
  }

  // Reads the feed once and applies what is new; the book state is written after it.
  Result<void> read_once() {
    auto read = fetch(location_, options_);
    if (!read) {
      Error error = read.error().with_context(fmt::format("book feed {}", location_));
      note_failed(Source::BookFeed, error.message);
      return tl::unexpected(std::move(error));
    }
    note_ok(Source::BookFeed);
    ++summary_.reads;
    // A file still being written may end in half a line; a loop reads it again whole.
    auto done = reader_.process(*read, message_time_ && !plan_.once);
    auto written = reader_.checkpoint();
    if (!done) return done;
    return written;
  }

  // The reader's checkpoint: writes the book state file when the books or the mark changed.
  Result<void> write_state() {
    if (!summary_.book_state || !reader_.dirty()) return {};
    BookStateFile state{feed_.compacted_books(), reader_.mark()};
    if (auto written = write_book_state(*summary_.book_state, state); !written) return written;
    reader_.clean();
    return {};
  }

  const MakerPlan& plan_;
  const config::Config& config_;
  const DriverSettings& settings_;
  const std::string location_;
  const bool channel_;       // a ws:// or wss:// market channel
  const bool message_time_;  // a file runs on message time, a URL on the process clock
  FetchOptions options_;
  store::Store& store_;
  Feed feed_;
  FeedReader reader_;
  MakerRunSummary summary_;
  bool warned_no_listing_ = false;
  bool warned_waiting_ = false;
  bool listing_read_ = false;  // a read of the listing succeeded
  SourceHealth health_;        // what the run met of its sources since the last write
  std::optional<clock::MonoTime> health_written_;
  bool health_failed_ = false;  // a failure is among the notes not yet written
  std::optional<clock::MonoTime> assets_read_;
  std::vector<std::string> tokens_;   // the listing's tokens, sorted
  std::uint64_t assets_version_ = 0;  // counts the changes of tokens_
};

}  // namespace

Result<MakerRunSummary> run_maker(const MakerPlan& plan, const std::stop_token& stop) {
  std::optional<Configuration> read;  // when the plan brings none
  if (!plan.loaded) {
    auto loaded = load_configuration(plan.config_path);
    if (!loaded) return tl::unexpected(loaded.error());
    read = std::move(*loaded);
  }
  const config::Config& config = read ? read->config : plan.loaded->config;
  const DriverSettings& settings = read ? read->settings : plan.loaded->settings;
  const auto location = plan.feed ? plan.feed : settings.book_feed;
  if (!location || location->empty()) {
    return fail(
        ErrorKind::InvalidInput,
        "no book feed: give --feed FILE|URL or set 'book_feed' in the [driver] table of the "
        "configuration");
  }
  auto path = ledger_path(plan.config_path, config,
                          plan.db_path ? std::optional(plan.db_path->string()) : std::nullopt);
  if (!path) return tl::unexpected(path.error());
  const std::string& db = *path;
  auto store = open_ledger(db);
  if (!store) return tl::unexpected(store.error());
  MakerRun run(plan, config, settings, *store, *location);
  if (auto restored = run.restore(state_path(settings, db)); !restored) {
    return tl::unexpected(restored.error());
  }
  return run.run(stop);
}

std::string format_maker_summary(const MakerRunSummary& s) {
  return fmt::format(
      "maker: messages {}, books {}, level changes {}, trades {}, quotes placed {}, fills {}, "
      "expired {}, malformed {}, ignored {}, already applied {}, tick size changes {}, stale "
      "level changes {}, unlisted {}, quotes off tick {}",
      s.messages, s.feed.books, s.feed.level_changes, s.feed.trades, s.feed.placed, s.feed.filled,
      s.feed.expired, s.malformed(), s.feed.ignored, s.already_applied, s.feed.tick_changes,
      s.feed.stale_changes, s.feed.unlisted, s.feed.off_tick);
}

}  // namespace korrin::driver

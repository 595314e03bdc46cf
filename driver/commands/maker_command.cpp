#include "commands/maker_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "commands/command.h"
#include "commands/run_setup.h"
#include "config.h"
#include "feed/book_state.h"
#include "json_text.h"
#include "log.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/listing.h"
#include "sources/live_sources.h"
#include "sources/settings.h"
#include "store.h"

namespace korrin::driver {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kTarget = "korrin::maker";

// The ledger's path: --db, else db_path of the configuration from its folder.
std::string ledger_path(const MakerPlan& plan, const config::Config& config) {
  if (plan.db_path) return plan.db_path->string();
  if (config.db_path == ":memory:") return config.db_path;
  return resolve_from_config(plan.config_path, config.db_path).string();
}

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
        message_time_(!is_url(location_)),
        feed_(store) {
    options_.timeout = seconds(settings.http_timeout_s);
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
      return fail(fmt::format("book state {}: {}", path->string(), restored.error().message));
    }
    summary_.restored = *restored;
    mark_ = std::move((*state)->mark);
    log::info(kTarget, "restored order books",
              {{"books", std::to_string(*restored)}, {"file", path->string()}});
    return {};
  }

  Result<MakerRunSummary> run(const std::atomic<bool>* stop) {
    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    const auto interval = seconds(std::max<std::int64_t>(settings_.book_poll_s, 1));
    for (;;) {
      const auto started = clock::system_clock().mono_now();
      refresh_assets();
      auto done = read_once();
      if (plan_.once) return finish(std::move(done));
      // A loop goes on after a failed read: what was not applied is read again next time.
      if (!done) log::error(kTarget, "book feed read failed", {{"reason", done.error().message}});
      // Waits for the next read; a live feed expires quotes by the process clock meanwhile.
      while (!stopped() && clock::system_clock().mono_now() - started < interval) {
        if (!message_time_) {
          if (auto expired = feed_.tick(); !expired) {
            log::error(kTarget, "expiring maker quotes failed",
                       {{"reason", expired.error().message}});
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (stopped()) break;
    }
    return finish({});
  }

 private:
  // Ends the run: writes the book state (whatever happened) and returns the summary, or
  // `outcome`'s error.
  Result<MakerRunSummary> finish(Result<void> outcome) {
    auto written = write_state();
    if (!outcome) return tl::unexpected(outcome.error());
    if (!written) return tl::unexpected(written.error());
    summary_.feed = feed_.counts();
    summary_.books = feed_.books().size();
    return summary_;
  }

  // The tokens quotes may rest on, from the event listing: at the start and then every
  // scan_interval_min minutes (at least one) of process time.
  void refresh_assets() {
    const auto now = clock::system_clock().mono_now();
    const auto every = minutes(std::max<std::uint64_t>(config_.scan_interval_min, 1));
    if (assets_read_ && now - *assets_read_ < every) return;
    assets_read_ = now;
    if (!settings_.listing) {
      if (!warned_no_listing_) {
        log::warn(kTarget, "no event listing ('listing' in [driver]): no maker quotes are placed");
        warned_no_listing_ = true;
      }
      return;
    }
    LiveSources sources(settings_);
    auto text = sources.listing();
    if (!text) {
      log::error(kTarget, "cannot read the event listing", {{"reason", text.error().message}});
      return;
    }
    const auto listing = parse_listing_text(*text, "event listing");
    if (!listing) {
      log::error(kTarget, "cannot read the event listing", {{"reason", listing.error().message}});
      return;
    }
    auto assets = assets_of(parse_listing(*listing).events);
    log::info(kTarget, "tokens of the event listing", {{"tokens", std::to_string(assets.size())}});
    feed_.set_assets(std::move(assets));
  }

  // Reads the feed once and applies what is new; the book state is written after it.
  Result<void> read_once() {
    auto read = fetch(location_, options_);
    if (!read) return fail(fmt::format("book feed {}: {}", location_, read.error().message));
    ++summary_.reads;
    auto done = process(*read);
    auto written = write_state();
    if (!done) return done;
    return written;
  }

  // Applies one read of the feed, line by line.
  Result<void> process(std::string_view body) {
    AppliedBefore before(mark_);
    std::size_t number = 0;
    std::size_t pos = 0;
    while (pos < body.size()) {
      const auto end = body.find('\n', pos);
      const bool last = end == std::string_view::npos;
      std::string_view line = body.substr(pos, last ? std::string_view::npos : end - pos);
      pos = last ? body.size() : end + 1;
      ++number;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      const auto value = parse_json(line, "book message");
      if (!value) {
        // A file still being written may end in half a line; a loop reads it again whole.
        if (last && message_time_ && !plan_.once) break;
        ++summary_.messages;
        unreadable(number, "not JSON", text_digest(line));
        continue;
      }
      if (value->is_array()) {
        for (const auto& message : *value) {
          if (auto done = one(message, number, before); !done) return done;
        }
      } else if (auto done = one(*value, number, before); !done) {
        return done;
      }
    }
    reported_before_.insert(reported_now_.begin(), reported_now_.end());
    reported_now_.clear();
    return {};
  }

  Result<void> one(const json& message, std::size_t line, AppliedBefore& before) {
    ++summary_.messages;
    // Types the feed does not handle (tick size changes among them) change nothing: they
    // need no time and leave no mark; the feed counts them as ignored.
    if (const auto type = message.is_object() ? message.find("event_type") : message.end();
        type != message.end() && type->is_string() && *type != "book" && *type != "price_change" &&
        *type != "last_trade_price") {
      return feed_.apply(message, line);
    }
    const auto ms = message_timestamp_ms(message);
    if (!ms) {
      unreadable(line, message.is_object() ? "no readable timestamp" : "not an object",
                 message_digest(message));
      return {};
    }
    const std::string digest = message_digest(message);
    if (before.take(*ms, digest)) {
      ++summary_.already_applied;
      return {};
    }
    if (message_time_) set_message_time(*ms);
    if (auto done = feed_.apply(message, line); !done) return done;
    mark_.note(*ms, digest);
    dirty_ = true;
    if (clock::mono_now() - last_write_ >= minutes(1)) return write_state();
    return {};
  }

  // Counts and logs a message that cannot be applied, once per run: a later read of the same
  // text counts as already applied.
  void unreadable(std::size_t line, const char* why, const std::string& digest) {
    if (reported_before_.contains(digest)) {
      ++summary_.already_applied;
      return;
    }
    reported_now_.insert(digest);
    ++summary_.unreadable;
    log::warn(kTarget, "skipped malformed book message",
              {{"reason", why}, {"line", std::to_string(line)}});
  }

  // A recorded feed runs on its messages' time: the clock follows the newest timestamp.
  void set_message_time(std::int64_t ms) {
    const clock::WallTime at{std::chrono::milliseconds(ms)};
    if (!message_clock_) {
      message_clock_ = std::make_unique<clock::ManualClock>(at);
      scoped_clock_.emplace(*message_clock_);
      last_write_ = clock::mono_now();
    } else if (at > message_clock_->utc_now()) {
      message_clock_->set(at);
    }
  }

  Result<void> write_state() {
    last_write_ = clock::mono_now();
    if (!summary_.book_state || !dirty_) return {};
    BookStateFile state{feed_.compacted_books(), mark_};
    if (auto written = write_book_state(*summary_.book_state, state); !written) return written;
    dirty_ = false;
    return {};
  }

  const MakerPlan& plan_;
  const config::Config& config_;
  const DriverSettings& settings_;
  const std::string location_;
  const bool message_time_;  // a file runs on message time, a URL on the process clock
  FetchOptions options_;
  Feed feed_;
  FeedMark mark_;
  MakerRunSummary summary_;
  bool dirty_ = false;  // books or mark changed since the last write
  bool warned_no_listing_ = false;
  std::optional<clock::MonoTime> assets_read_;
  clock::MonoTime last_write_ = clock::mono_now();
  std::unordered_set<std::string> reported_before_;  // unreadable texts of earlier reads
  std::unordered_set<std::string> reported_now_;
  // Declared in this order so that the guard goes before the clock it installed.
  std::unique_ptr<clock::ManualClock> message_clock_;
  std::optional<clock::ScopedClock> scoped_clock_;
};

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop.store(true); }

}  // namespace

Result<MakerRunSummary> run_maker(const MakerPlan& plan, const std::atomic<bool>* stop) {
  auto loaded = load_configuration(plan.config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  const config::Config& config = loaded->config;
  const DriverSettings& settings = loaded->settings;
  const auto location = plan.feed ? plan.feed : settings.book_feed;
  if (!location || location->empty()) {
    return fail(
        "no book feed: give --feed FILE|URL or set 'book_feed' in the [driver] table of the "
        "configuration");
  }
  if (config.db_path.empty() && !plan.db_path) {
    return fail(fmt::format("configuration file {}: db_path is empty", plan.config_path.string()));
  }
  const std::string db = ledger_path(plan, config);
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
      "expired {}, malformed {}, ignored {}, already applied {}",
      s.messages, s.feed.books, s.feed.level_changes, s.feed.trades, s.feed.placed, s.feed.filled,
      s.feed.expired, s.malformed(), s.feed.ignored, s.already_applied);
}

void add_maker_command(CLI::App& app, const std::string& config_path) {
  CLI::App* maker = app.add_subcommand(
      "maker",
      "order-book feed: keep the books, place simulated maker quotes on recent signals, fill "
      "them with the reported trades and expire them");
  auto plan = std::make_shared<MakerPlan>();
  auto db = std::make_shared<std::string>();
  auto feed = std::make_shared<std::string>();
  maker->add_option("--db", *db, "ledger (default: db_path of the configuration)")
      ->type_name("PATH");
  maker
      ->add_option("--feed", *feed,
                   "order-book messages, a JSON-lines file or an http(s) URL (default: "
                   "'book_feed' in the [driver] table)")
      ->type_name("FILE|URL");
  maker->add_flag("--once", plan->once, "read the feed once and exit");
  maker->callback([&config_path, plan, db, feed] {
    require_config(config_path);
    plan->config_path = config_path;
    if (!db->empty()) plan->db_path = *db;
    if (!feed->empty()) plan->feed = *feed;
    g_stop.store(false);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    auto summary = run_maker(*plan, &g_stop);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (!summary) {
      std::cerr << "korrin: " << summary.error().message << '\n';
      throw CLI::RuntimeError(1);
    }
    std::cout << format_maker_summary(*summary) << std::endl;
  });
}

}  // namespace korrin::driver

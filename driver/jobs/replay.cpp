// The replay loop: one recorded period through the jobs in simulated time.

#include "jobs/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>

#include "feed/feed_reader.h"
#include "jobs/checkpoints.h"
#include "jobs/guard.h"
#include "korrin/config.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "record/recorder.h"
#include "sources/files.h"
#include "sources/listing.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

// The job a timeline step runs, if it runs one.
std::optional<JobKind> step_job(StepType type) {
  switch (type) {
    case StepType::Scan:
      return JobKind::Scan;
    case StepType::Settle:
      return JobKind::Settle;
    case StepType::Calibrate:
      return JobKind::Calibrate;
    default:
      return std::nullopt;
  }
}

// The ledger writes of a replay, one transaction per stretch of the period (a simulated day,
// or a part of a day whose files are large): a replay stopped at any moment leaves whole
// stretches, never half a scan or settlement.
// With a mark, each group commits with the mark of its last step when a step in it wrote;
// one that wrote nothing leaves the mark where it was, which costs no disk write: running
// it again writes nothing either.
class StepGroups {
 public:
  StepGroups(store::Store& store, const ReplayPlace& place) : store_(store), place_(place) {}

  // Opens the group of the steps about to run, unless one is open.
  Result<void> open() {
    if (scope_) return {};
    auto scope = store_.begin();
    if (!scope) return tl::unexpected(scope.error());
    scope_.emplace(std::move(*scope));
    changes_ = store_.total_changes();
    return {};
  }

  // Fails when SQLite rolled the open group back by itself (a full disk): the steps after
  // would write outside it, one statement at a time, and a resumed replay would write them
  // again. The ledger keeps the groups before.
  Result<void> check(const ReplaySummary& summary) const {
    if (!scope_ || store_.in_transaction()) return {};
    return fail(ErrorKind::Unavailable,
                fmt::format("the ledger gave up the writes of this stretch{}",
                            summary.failures.empty() ? std::string()
                                                     : " (" + summary.failures.back() + ")"));
  }

  // Ends the open group, whose last step is step `index` at `at`.
  Result<void> close(std::size_t index, clock::WallTime at) {
    if (!scope_) return {};
    if (store_.total_changes() != changes_) {
      if (auto r = write(index, at); !r) return r;
    }
    auto committed = scope_->commit();
    scope_.reset();
    return committed;
  }

  // Marks the last of the `end` steps run (at `at`) when its mark is not written yet, so that
  // the ledger says how far the replay went even when its last steps wrote nothing.
  Result<void> finish(std::size_t end, clock::WallTime at) {
    if (place_.mark == nullptr || end == 0 || end <= place_.begin) return {};
    if (marked_ && *marked_ == end - 1) return {};
    return write(end - 1, at);
  }

 private:
  Result<void> write(std::size_t index, clock::WallTime at) {
    if (place_.mark == nullptr) return {};
    ReplayMark& mark = *place_.mark;
    mark.last_step = index;
    mark.last_at = store::format_timestamp(at);
    if (!marked_) {
      if (auto r = store_.set_meta(kReplayPeriodKey, replay_period_text(mark)); !r) return r;
    }
    if (auto r = store_.set_meta(kReplayStepKey, replay_step_text(mark)); !r) return r;
    marked_ = index;
    return {};
  }

  store::Store& store_;
  ReplayPlace place_;
  std::optional<store::Store::Transaction> scope_;
  std::int64_t changes_ = 0;
  std::optional<std::size_t> marked_;
};

// What one replay's steps run on.
struct StepRun {
  const Period& period;
  ReplaySources& sources;
  Feed& feed;
  FeedReader& reader;
  Context& context;
  ReplaySummary& summary;
  bool recorded;
};

// Runs step `j` of `stretch`: serves its data, applies its book message or expiry, or runs
// its job (not when it is only followed: the run that wrote its rows reported its failures).
// Fails on a data step whose file could not be read.
Result<void> run_step(StepRun& run, const Stretch& stretch, std::size_t j, bool follow) {
  const Step& step = stretch.steps[j];
  ReplaySources& sources = run.sources;
  Feed& feed = run.feed;
  FeedReader& reader = run.reader;
  ReplaySummary& summary = run.summary;
  const auto data = [&]() -> Result<const StepData*> {
    const auto& read = stretch.data[j];
    if (!read) return fail(ErrorKind::InvalidInput, "its data was not read");
    if (!*read) return tl::unexpected(read->error());
    return &**read;
  };
  switch (step.type) {
    case StepType::Listing:
    case StepType::Forecast:
    case StepType::Fees:
    case StepType::Observations:
    case StepType::Books:
    case StepType::Event: {
      auto read = data();
      if (!read) {
        return tl::unexpected(read.error().with_context(
            fmt::format("{}:{}", run.period.files()[step.part].string(), step.line)));
      }
      sources.apply(step, **read);
      // A listing the live maker could not read left its tokens as they were.
      if (step.type == StepType::Listing && step.scope != "jobs" && (*read)->tokens)
        feed.set_tokens((*read)->tokens);
      break;
    }
    case StepType::Book: {
      auto applied = guarded("applying a book message", [&]() -> Result<void> {
        if (!step.frame) return feed.apply(step.message);
        auto read = data();
        if (!read) return tl::unexpected(read.error());
        return reader.process_parsed_frame(*(*read)->frame);
      });
      if (!applied && !follow) {
        summary.failures.push_back(
            fmt::format("line {}: book: {}", step.line, applied.error().message));
      }
      break;
    }
    case StepType::Expire:
      if (auto expired = feed.tick(); !expired && !follow) {
        summary.failures.push_back(
            fmt::format("line {}: maker expiry: {}", step.line, expired.error().message));
      }
      break;
    case StepType::Resync:
      feed.await_books(step.tokens);
      break;
    case StepType::Recording:
      break;
    default:
      if (follow) break;  // the ledger holds what the job wrote
      if (step.type == StepType::Scan) sources.set_fresh(step.fresh);
      if (const auto job = step_job(step.type)) {
        // A live run's feed places quotes on its next book update, which its recording holds.
        const JobRules rules{step.line, run.recorded ? nullptr : &feed};
        (void)run_job_step(*job, run.context, rules, summary);
      }
      break;
  }
  return {};
}

// Hands out the period's stretches in order, reading each one ahead on a thread of its own
// while the replay runs the one before, so that parsing a day's lines and files takes the
// second core; the stretch done with is let go on that thread too. What a read logs is
// handed on when its stretch is taken, so a replay's log reads the same whichever thread
// read the stretch.
class StretchReader {
 public:
  StretchReader(const Period& period, std::size_t count) : period_(period), count_(count) {}
  StretchReader(const StretchReader&) = delete;
  StretchReader& operator=(const StretchReader&) = delete;
  ~StretchReader() {
    if (ahead_.valid()) ahead_.wait();
  }

  // Stretch `k`, letting go of `done` (the one before).
  Result<std::shared_ptr<const Stretch>> take(std::size_t k, std::shared_ptr<const Stretch> done) {
    Read read = ahead_.valid() && ahead_k_ == k ? ahead_.get() : read_logged(period_, k, {});
    for (log::Event& event : read.log) log::emit(std::move(event));
    if (read.stretch && k + 1 < count_) {
      try {
        ahead_ =
            std::async(std::launch::async, read_logged, std::cref(period_), k + 1, std::move(done));
        ahead_k_ = k + 1;
      } catch (const std::system_error&) {
        // No thread to be had: the next stretch is read when it is taken.
      }
    }
    return std::move(read.stretch);
  }

 private:
  struct Read {
    Result<std::shared_ptr<const Stretch>> stretch;
    std::vector<log::Event> log;
  };

  static Read read_logged(const Period& period, std::size_t k,
                          std::shared_ptr<const Stretch> done) {
    done.reset();
    Read read{std::shared_ptr<const Stretch>(), {}};
    log::ScopedThreadSink capture([&read](const log::Event& event) { read.log.push_back(event); });
    read.stretch = period.stretch(k);
    return read;
  }

  const Period& period_;
  const std::size_t count_;
  std::future<Read> ahead_;
  std::size_t ahead_k_ = 0;
};

// The first of the `count` stretches to read: the one `place.begin` starts once the state
// of the steps before it (place.state) is restored into `sources` and `feed`, which stands
// for following them; the first stretch without a state or when `begin` starts none.
Result<std::size_t> first_stretch(const Period& period, std::size_t count, const ReplayPlace& place,
                                  ReplaySources& sources, Feed& feed) {
  if (!place.state) return 0;
  const auto& places = period.places();
  std::size_t first = 0;
  while (first < count && places[first].first < place.begin) ++first;
  if (first == count || places[first].first != place.begin) return 0;
  if (auto r = restore_follow_state(*place.state, period, sources, feed); !r)
    return tl::unexpected(r.error());
  return first;
}

// Calls the place's day_start before step `i`, the first of a stretch, when a new simulated
// UTC day starts there after the place's first step (a day may take several stretches).
Result<void> start_day(const Period& period, std::size_t i, const ReplayPlace& place,
                       const ReplaySources& sources, const Feed& feed) {
  if (!place.day_start || i <= place.begin) return {};
  if (date::floor<date::days>(period.at(i - 1)) == date::floor<date::days>(period.at(i))) return {};
  return place.day_start(i, follow_state(sources, feed));
}

}  // namespace

Result<void> replay_steps(const Period& period, std::size_t end, const ReplayJobs& jobs,
                          clock::ManualClock& clock, ReplaySummary& summary,
                          const ReplayProgress& progress, ReplayPlace place) {
  Feed feed(jobs.store);
  feed.set_fill_rule(maker::fill_rule(jobs.configuration.config));
  // Recorded market-channel frames go through the reader the live feed used.
  FeedReader reader(feed, false, [] { return Result<void>(); });
  ReplaySources sources(&feed);
  openmeteo::ForecastCache cache(jobs.configuration.config.forecast_ttl_min);
  Context context{jobs.configuration.config,
                  jobs.configuration.settings,
                  jobs.stations,
                  jobs.store,
                  sources,
                  cache};
  StepGroups groups(jobs.store, place);
  StepRun run{period, sources, feed, reader, context, summary, period.recorded()};
  // Nothing to run: the ledger holds every step up to `end` already.
  if (place.begin >= end) return {};

  // A recording holds the live feed's expiry runs; a period expires quotes at every step.
  const bool recorded = period.recorded();
  feed.set_follow_only(place.begin > 0);
  const auto& places = period.places();
  std::size_t count = 0;  // the stretches holding the steps to run
  while (count < places.size() && places[count].first < end) ++count;
  auto first = first_stretch(period, count, place, sources, feed);
  if (!first) return tl::unexpected(first.error());
  StretchReader reader_ahead(period, count);
  std::shared_ptr<const Stretch> done;
  for (std::size_t k = *first; k < count; ++k) {
    if (auto started = start_day(period, places[k].first, place, sources, feed); !started)
      return started;
    auto stretch = reader_ahead.take(k, std::move(done));
    if (!stretch) return tl::unexpected(stretch.error());
    done = *stretch;
    const Stretch& steps = **stretch;
    std::size_t last = steps.first;
    for (std::size_t j = 0; j < steps.steps.size() && steps.first + j < end; ++j) {
      const std::size_t i = steps.first + j;
      const Step& step = steps.steps[j];
      clock.set(step.at);
      const bool follow = i < place.begin;
      if (i == place.begin && i > 0) {
        // What the summary counts starts here.
        feed.set_follow_only(false);
        feed.reset_counts();
        reader.reset_counts();
      }
      if (!follow) {
        if (auto opened = groups.open(); !opened) return tl::unexpected(opened.error());
      }
      if (!recorded) {
        if (auto expired = feed.tick(); !expired && !follow) {
          summary.failures.push_back(
              fmt::format("line {}: maker expiry: {}", step.line, expired.error().message));
        }
      }
      if (auto ran = run_step(run, steps, j, follow); !ran) return ran;
      if (auto held = groups.check(summary); !held) {
        return tl::unexpected(held.error().with_context(
            fmt::format("{}:{}", period.files()[step.part].string(), step.line)));
      }
      if (progress && !follow) progress(step, i, end);
      last = j;
    }
    const Step& step = steps.steps[last];
    if (auto closed = groups.close(steps.first + last, step.at); !closed) {
      return tl::unexpected(closed.error().with_context(
          fmt::format("{}:{}: the ledger", period.files()[step.part].string(), step.line)));
    }
  }
  if (auto marked = groups.finish(end, period.at(end - 1)); !marked) {
    return tl::unexpected(marked.error().with_context("writing the replay's mark"));
  }
  // The feed counted only steps followed when none ran.
  if (place.begin < end) {
    summary.feed = feed.counts();
    summary.reader = reader.counts();
  }
  return {};
}

std::string replay_period_text(const ReplayMark& mark) {
  nlohmann::json timelines = nlohmann::json::array();
  for (const ReplayMark::Timeline& t : mark.timelines) {
    nlohmann::json one{{"file", t.file}, {"sha256", t.sha256}};
    if (t.bytes) one["bytes"] = *t.bytes;
    timelines.push_back(std::move(one));
  }
  return nlohmann::json{{"period", mark.period},
                        {"timelines", std::move(timelines)},
                        {"first_at", mark.first_at},
                        {"steps", mark.steps}}
      .dump();
}

std::string replay_step_text(const ReplayMark& mark) {
  return nlohmann::json{{"index", mark.last_step}, {"at", mark.last_at}}.dump();
}

Result<ReplayMark> parse_replay_mark(std::string_view period_text, std::string_view step_text) {
  ReplayMark mark;
  const auto read = [](std::string_view text, const char* key,
                       const std::function<void(const nlohmann::json&)>& fill) -> Result<void> {
    const std::string what = fmt::format("the ledger's bot_meta row {}", key);
    auto value = parse_json(text, what);
    if (!value) return tl::unexpected(value.error());
    try {
      fill(*value);
    } catch (const nlohmann::json::exception& e) {
      return fail(ErrorKind::InvalidInput, fmt::format("{} is unreadable: {}", what, e.what()));
    }
    return {};
  };
  if (auto r = read(period_text, kReplayPeriodKey,
                    [&](const nlohmann::json& v) {
                      mark.period = v.at("period").get<std::string>();
                      for (const auto& t : v.at("timelines")) {
                        ReplayMark::Timeline one{t.at("file").get<std::string>(),
                                                 t.at("sha256").get<std::string>(), std::nullopt};
                        if (t.contains("bytes")) one.bytes = t.at("bytes").get<std::uint64_t>();
                        mark.timelines.push_back(std::move(one));
                      }
                      mark.first_at = v.at("first_at").get<std::string>();
                      mark.steps = v.at("steps").get<std::size_t>();
                    });
      !r)
    return tl::unexpected(r.error());
  if (auto r = read(step_text, kReplayStepKey,
                    [&](const nlohmann::json& v) {
                      mark.last_step = v.at("index").get<std::size_t>();
                      mark.last_at = v.at("at").get<std::string>();
                    });
      !r)
    return tl::unexpected(r.error());
  return mark;
}

namespace {

// A timeline file as a mark names it: a closed day's compressed timeline by the name it had
// while it was being recorded, so that a replay of the open day resumes once it is closed.
std::filesystem::path timeline_name(const std::filesystem::path& file) {
  return file.extension() == ".zst" ? file.parent_path() / file.stem() : file;
}

// The digest of a timeline's text, or of its first `limit` bytes: of what a compressed file
// holds, since its bytes on disk differ from the day's as it was recorded.
Result<FileDigest> timeline_digest(const std::filesystem::path& file,
                                   std::optional<std::uint64_t> limit = std::nullopt) {
  if (file.extension() != ".zst") return file_digest(file, limit);
  auto text = read_data_file(file);
  if (!text) return tl::unexpected(text.error());
  const std::string_view held =
      std::string_view(*text).substr(0, limit ? static_cast<std::size_t>(*limit) : text->size());
  return FileDigest{sha256_hex(held), held.size()};
}

// The period fields of the mark of a replay of `period` read from `dir`.
Result<ReplayMark> period_mark(const std::filesystem::path& dir, const Period& period) {
  ReplayMark mark;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(dir, ec);
  if (ec) folder = dir;
  mark.period = folder.lexically_normal().string();
  for (const std::filesystem::path& file : period.files()) {
    auto digest = timeline_digest(file);
    if (!digest) return tl::unexpected(digest.error());
    mark.timelines.push_back({timeline_name(file).lexically_relative(dir).generic_string(),
                              std::move(digest->sha256), digest->bytes});
  }
  mark.first_at = store::format_timestamp(period.at(0));
  mark.steps = period.size();
  return mark;
}

// What a ledger file holds before a replay: its rows, and the mark of the replay that wrote
// them, if one did.
struct Held {
  std::vector<store::TableRows> rows;  // tables holding rows, in schema order
  std::optional<ReplayMark> mark;
};

// What the ledger at `path` holds; nothing when there is no file. Opens it read-only, so
// that a ledger refused is left as it was.
Result<Held> held_by(const std::filesystem::path& path) {
  Held held;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return held;
  auto store = store::Store::open_read_only(path.string());
  if (!store) return tl::unexpected(store.error());
  auto rows = store->table_rows();
  if (!rows) return tl::unexpected(rows.error());
  for (store::TableRows& t : *rows) {
    if (t.rows > 0) held.rows.push_back(std::move(t));
  }
  if (held.rows.empty()) return held;
  auto period = store->meta(kReplayPeriodKey);
  if (!period) return tl::unexpected(period.error());
  auto step = store->meta(kReplayStepKey);
  if (!step) return tl::unexpected(step.error());
  if (*period && *step) {
    auto mark = parse_replay_mark(**period, **step);
    if (!mark) return tl::unexpected(mark.error());
    held.mark = std::move(*mark);
    // The mark's own two rows are not what the replay wrote.
    std::erase_if(held.rows, [](store::TableRows& t) {
      if (t.table == "bot_meta") t.rows -= std::min<std::uint64_t>(t.rows, 2);
      return t.rows == 0;
    });
  }
  return held;
}

// "8 paper orders, 198 maker quotes, ...": the rows held, by what they are.
std::string rows_text(const std::vector<store::TableRows>& rows) {
  struct Name {
    const char* table;
    const char* one;
    const char* many;
  };
  static constexpr Name kNames[] = {
      {"paper_orders", "paper order", "paper orders"},
      {"shadow_orders", "shadow order", "shadow orders"},
      {"experiment_orders", "experiment order", "experiment orders"},
      {"maker_sim_orders", "maker quote", "maker quotes"},
      {"settlements", "settlement", "settlements"},
      {"snapshots", "snapshot", "snapshots"},
      {"paper_cycles", "paper cycle", "paper cycles"},
      {"forecast_batches", "forecast batch", "forecast batches"},
      {"forecasts", "forecast", "forecasts"},
      {"calibration_observations", "calibration observation", "calibration observations"},
      {"station_bias", "station bias", "station biases"},
      {"station_lead_bias", "station lead bias", "station lead biases"},
      {"experiment_rearms", "experiment re-arm state", "experiment re-arm states"},
      {"source_health", "source health record", "source health records"},
      {"bot_meta", "bot_meta row", "bot_meta rows"},
  };
  std::vector<std::string> parts;
  for (const Name& name : kNames) {
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const store::TableRows& t) { return t.table == name.table; });
    if (it == rows.end()) continue;
    parts.push_back(fmt::format("{} {}", it->rows, it->rows == 1 ? name.one : name.many));
  }
  // A table added later and not named above is still said, by its own name.
  for (const store::TableRows& t : rows) {
    const bool named = std::any_of(std::begin(kNames), std::end(kNames),
                                   [&](const Name& name) { return t.table == name.table; });
    if (!named)
      parts.push_back(fmt::format("{} {} {}", t.rows, t.rows == 1 ? "row of" : "rows of", t.table));
  }
  if (parts.empty()) return "no rows";
  return fmt::format("{}", fmt::join(parts, ", "));
}

// "a replay of DIR from T0 up to T (N of M steps)".
std::string mark_text(const ReplayMark& mark) {
  return fmt::format("a replay of {} from {} up to {} ({} of {} steps)", mark.period, mark.first_at,
                     mark.last_at, mark.last_step + 1, mark.steps);
}

// Whether the timeline file `now` (of the folder `dir`) holds the bytes `held` was read
// from: the same bytes, or those bytes and more after them (a recording still being written).
Result<bool> same_or_grown(const ReplayMark::Timeline& held, const ReplayMark::Timeline& now,
                           const std::filesystem::path& dir) {
  if (held.file != now.file) return false;
  if (held.sha256 == now.sha256 && (!held.bytes || held.bytes == now.bytes)) return true;
  if (!held.bytes || !now.bytes || *now.bytes <= *held.bytes) return false;
  const auto file = timeline_file((dir / now.file).parent_path());
  if (!file) return false;
  auto prefix = timeline_digest(*file, held.bytes);
  if (!prefix) return tl::unexpected(prefix.error());
  return prefix->bytes == *held.bytes && prefix->sha256 == held.sha256;
}

// Why the replay `held` is not one of the period `now` (read from `dir`) that this replay
// continues; empty when it is. The steps up to the held mark must be the same steps: the
// timeline files that hold them the same bytes, to which a recording may have added since.
Result<std::string> other_period(const ReplayMark& held, const ReplayMark& now,
                                 const Period& period, const std::filesystem::path& dir) {
  if (held.first_at != now.first_at) {
    return fmt::format("that period starts at {}, this one at {}", held.first_at, now.first_at);
  }
  if (held.last_step >= period.size() ||
      store::format_timestamp(period.at(held.last_step)) != held.last_at) {
    return fmt::format("this period has no step {} at {}", held.last_step + 1, held.last_at);
  }
  const std::size_t part = period.part(held.last_step);
  for (std::size_t i = 0; i <= part; ++i) {
    Result<bool> same =
        i < held.timelines.size() ? same_or_grown(held.timelines[i], now.timelines[i], dir) : false;
    if (!same) return tl::unexpected(same.error());
    if (!*same)
      return fmt::format("its timeline {} is not the one replayed then", now.timelines[i].file);
  }
  return std::string();
}

// What the ledger at `db` holds, said in a refusal.
std::string holds_text(const std::filesystem::path& db, const Held& held) {
  return fmt::format("the ledger {} holds {}{}", db.string(), rows_text(held.rows),
                     held.mark ? fmt::format(" from {}", mark_text(*held.mark))
                               : std::string(" not from a replay"));
}

// The refusal of a replay into the ledger `held` that its plan alone decides, before the
// period is read: a ledger holding rows without --resume, or rows no replay wrote.
Result<void> refuse_before_reading(const ReplayPlan& plan, const std::filesystem::path& db,
                                   const Held& held) {
  if (held.rows.empty()) return {};
  if (!plan.resume && !held.mark) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}; a replay into it would book its run over those rows. Give a new "
                            "ledger (--db FILE)",
                            holds_text(db, held)));
  }
  if (!plan.resume) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}; replaying into it again would book a second run over the first. "
                            "Give a new ledger (--db FILE), or continue that replay with --resume",
                            holds_text(db, held)));
  }
  if (!held.mark) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}; --resume continues only a replay. Give a new ledger (--db FILE)",
                            holds_text(db, held)));
  }
  return {};
}

// The first step this replay runs on the ledger `held` (0 unless it resumes a replay's mark),
// or the refusal of a resumed replay of another period.
Result<std::size_t> first_step(const ReplayPlan& plan, const std::filesystem::path& db,
                               const Held& held, const ReplayMark& now, const Period& period) {
  // A replay whose steps wrote nothing left its mark alone, which --resume still follows.
  if (!plan.resume || !held.mark) return 0;
  auto why = other_period(*held.mark, now, period, now.period);
  if (!why) return tl::unexpected(why.error());
  if (!why->empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}, not of this period {} ({}); --resume continues only the same "
                            "period. Give a new ledger (--db FILE)",
                            holds_text(db, held), now.period, *why));
  }
  return held.mark->last_step + 1;
}

// What a replay continues of a ledger of the plan's start_from: what it holds, and what
// following its steps rebuilt when it keeps that (checkpoint_state).
struct Start {
  Held held;
  std::optional<nlohmann::json> state;
};

// The first of the plan's start_from ledgers that holds the mark of a replay of `period` this
// one continues, copied to the ledger at `db`, and what it holds; none when none does.
Result<std::optional<Start>> start_from(const ReplayPlan& plan, const std::filesystem::path& db,
                                        const ReplayMark& now, const Period& period,
                                        ReplaySummary& summary) {
  for (const std::filesystem::path& file : plan.start_from) {
    auto held = held_by(file);
    if (!held || !held->mark) continue;
    auto why = other_period(*held->mark, now, period, now.period);
    if (!why || !why->empty()) continue;
    auto state = checkpoint_state(file);
    if (!state) continue;
    std::error_code ec;
    if (const auto parent = db.parent_path(); !parent.empty())
      std::filesystem::create_directories(parent, ec);
    std::filesystem::copy_file(file, db, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      return tl::unexpected(Error::os(
          ec.value(),
          fmt::format("cannot copy {} to {}: {}", file.string(), db.string(), ec.message())));
    }
    summary.started_from = file;
    return std::optional<Start>(Start{std::move(*held), std::move(*state)});
  }
  return std::optional<Start>();
}

// Where the replay of `period` starts in its ledger `store` (after the steps the summary
// skips; from the state of `start` when it continues a ledger that keeps one) and the
// checkpoints it leaves when the plan asks for them.
Result<ReplayPlace> place_of(const ReplayPlan& plan, const std::filesystem::path& stations_path,
                             const Period& period, ReplayMark& mark, store::Store& store,
                             const ReplaySummary& summary, const std::optional<Start>& start) {
  ReplayPlace place{summary.skipped, &mark};
  if (start && start->state) place.state = &*start->state;
  if (!plan.checkpoints) return place;
  auto digest = settings_digest(plan.config_path, stations_path);
  if (!digest) return tl::unexpected(digest.error());
  // Failures before a resumed replay's first step were the earlier run's to report.
  place.day_start = checkpoint_writer(*plan.checkpoints, std::move(*digest), period, mark, store,
                                      summary, summary.skipped == 0);
  return place;
}

// How many of the period's `steps` this replay runs at most: all of them, or those
// recorded up to --until (which marks the summary as stopped early when it cuts any).
std::size_t steps_until(const ReplayPlan& plan, const Period& period, ReplaySummary& summary) {
  if (!plan.until) return period.size();
  std::size_t end = 0;
  while (end < period.size() && period.at(end) <= *plan.until) ++end;
  summary.stopped_early = end != period.size();
  return end;
}

// Says in `summary` which of `steps` run: those from `begin` (a resumed replay skips what
// it ran before, never past `end`) up to `end`.
void place_steps(const Period& period, std::size_t begin, std::size_t end, ReplaySummary& summary) {
  summary.skipped = std::min(begin, end);
  if (summary.skipped > 0)
    summary.skipped_to = store::format_timestamp(period.at(summary.skipped - 1));
  summary.steps = end - summary.skipped;
  if (summary.steps > 0) {
    summary.first_at = store::format_timestamp(period.at(summary.skipped));
    summary.last_at = store::format_timestamp(period.at(end - 1));
  }
}

// The ledger at `db`, its folder made first: a replay may name a ledger in a new folder.
Result<store::Store> open_ledger(const std::filesystem::path& db) {
  if (const auto parent = db.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return tl::unexpected(
          Error::os(ec.value(), fmt::format("cannot create the folder {} of the ledger: {}",
                                            parent.string(), ec.message())));
    }
  }
  auto store = store::Store::open(db.string());
  if (!store) {
    return tl::unexpected(
        store.error().with_context(fmt::format("cannot open the ledger {}", db.string())));
  }
  if (auto cached = store->set_page_cache(kReplayPageCacheMib); !cached)
    return tl::unexpected(cached.error());
  return store;
}

// Reads into `summary` the maker's and the results' totals the ledger holds after the run.
Result<void> read_totals(store::Store& store, ReplaySummary& summary) {
  auto maker = store.maker_summary();
  if (!maker) return tl::unexpected(maker.error().with_context("reading the maker summary"));
  summary.maker = *maker;
  auto results = store.results_summary();
  if (!results) return tl::unexpected(results.error().with_context("reading the results"));
  summary.results = std::move(*results);
  return {};
}

}  // namespace

Result<ReplaySummary> run_replay(const ReplayPlan& plan, const ReplayProgress& progress) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = load_configuration(plan.config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  const config::Config& config = loaded->config;
  const auto stations_path = resolve_from_config(plan.config_path, config.stations_path);
  auto stations = Stations::load(stations_path);
  if (!stations) return tl::unexpected(stations.error());
  ReplaySummary summary;
  summary.db_path =
      plan.db_path ? *plan.db_path : resolve_from_config(plan.config_path, config.db_path);
  // A ledger that cannot take this replay is refused before the period is read.
  auto held = held_by(summary.db_path);
  if (!held) {
    return tl::unexpected(held.error().with_context(
        fmt::format("cannot read the ledger {}", summary.db_path.string())));
  }
  if (auto refused = refuse_before_reading(plan, summary.db_path, *held); !refused)
    return tl::unexpected(refused.error());
  auto period = Period::open({plan.period_dir}, plan.from, plan.to, plan.until);
  if (!period) return tl::unexpected(period.error());

  summary.notes = period->notes();
  const std::size_t end = steps_until(plan, *period, summary);
  // Nothing recorded before --until: nothing to run, and no ledger is made.
  if (plan.until && end == 0) return summary;

  auto mark = period_mark(plan.period_dir, *period);
  if (!mark) return tl::unexpected(mark.error());
  auto resumed = start_from(plan, summary.db_path, *mark, *period, summary);
  if (!resumed) return tl::unexpected(resumed.error());
  auto begin = *resumed ? Result<std::size_t>((*resumed)->held.mark->last_step + 1)
                        : first_step(plan, summary.db_path, *held, *mark, *period);
  if (!begin) return tl::unexpected(begin.error());
  place_steps(*period, *begin, end, summary);

  // Everything from here on, the ledger's start markers included, lives in the period's time.
  clock::ManualClock clock(period->at(0));
  clock::ScopedClock scoped(clock);
  auto store = open_ledger(summary.db_path);
  if (!store) return tl::unexpected(store.error());

  auto place = place_of(plan, stations_path, *period, *mark, *store, summary, *resumed);
  if (!place) return tl::unexpected(place.error());
  if (auto done = replay_steps(*period, end, {*loaded, *stations, *store}, clock, summary, progress,
                               *place);
      !done) {
    if (!summary.started_from) return tl::unexpected(done.error());
    return tl::unexpected(
        done.error().with_context("continuing " + summary.started_from->string()));
  }
  if (auto totals = read_totals(*store, summary); !totals) return tl::unexpected(totals.error());
  summary.elapsed = std::chrono::steady_clock::now() - started;
  return summary;
}

}  // namespace korrin::driver

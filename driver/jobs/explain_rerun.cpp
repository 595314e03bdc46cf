#include "jobs/explain_rerun.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <random>

#include "jobs/checkpoints.h"
#include "jobs/explain_reader.h"
#include "jobs/replay.h"
#include "korrin/log.h"
#include "sources/files.h"
#include "sources/settings.h"

namespace korrin::driver {
namespace {

// A scratch folder removed when it goes out of scope.
class ScratchDir {
 public:
  // The random number keeps folders of different processes apart and the counter those of one
  // process. A failure to create the folder is kept in error_, so the owner has to check error()
  // before using path().
  ScratchDir() {
    static std::atomic<unsigned> count{0};
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("korrin-rerun-{:x}-{}", seed(), count++);
    std::filesystem::create_directories(path_, error_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal instead of throwing, since an
    // exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path path_;
  std::error_code error_;
};

// Passes on warnings and errors only while it lives: a re-run's jobs log every cycle.
class QuietLog {
 public:
  // The sink captures this, so the object has to stay at its address while installed; the deleted
  // copy operations rule out moves as well.
  QuietLog() {
    previous_ = log::set_sink([this](const log::Event& event) {
      if (event.level < log::Level::Warn) return;
      if (previous_) {
        previous_(event);
      } else {
        // An empty previous sink means none was installed, so warnings go to standard error rather
        // than being lost.
        std::cerr << log::format(event) << '\n';
      }
    });
  }
  ~QuietLog() { log::set_sink(previous_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  log::Sink previous_;
};

// What the ledger holds of the order: its time, the step type that decides such an order, and
// the time after which that step must lie to be the order's.
struct Decision {
  std::string booked_ts;
  // Scan holds for paper, shadow and experiment orders; decision_of changes it to Book for maker
  // quotes.
  StepType deciding = StepType::Scan;
  // When empty, there is no lower bound and a deciding step anywhere up to the booking time
  // counts.
  std::optional<std::string> after_ts;
  // After a successful decision_of exactly one of order and maker is set, and rerun_order chooses
  // its comparison by that.
  std::optional<store::OrderRecord> order;
  std::optional<store::MakerOrderRecord> maker;
};

Result<Decision> decision_of(store::Store& ledger, store::Ledger which, std::int64_t id) {
  Decision d;
  auto cycle = order_cycle(ledger, which, id);
  if (!cycle) return tl::unexpected(cycle.error());
  if (which == store::Ledger::Maker) {
    auto maker = ledger.maker_order_record(id);
    if (!maker) return tl::unexpected(maker.error());
    d.maker = std::move(**maker);
    d.booked_ts = d.maker->created_ts;
    d.deciding = StepType::Book;
    auto snapshot = ledger.snapshot_record(d.maker->source_snapshot_id);
    if (!snapshot) return tl::unexpected(snapshot.error());
    if (*snapshot) d.after_ts = (*snapshot)->ts;
    return d;
  }
  auto order = ledger.order_record(which, id);
  if (!order) return tl::unexpected(order.error());
  d.order = std::move(**order);
  d.booked_ts = d.order->ts;
  d.after_ts = cycle->cycle_start;
  return d;
}

// The replay plan into the scratch ledger, up to the order's time. Days after the order's own
// are not read; `why` is set, and nothing else matters, when the recording starts after it.
struct Plan {
  ReplayPlan replay;
  std::optional<std::string> why;
};

Result<Plan> plan_rerun(const std::filesystem::path& config_path,
                        const std::filesystem::path& recording, const std::filesystem::path& db,
                        clock::WallTime booked, const std::string& booked_ts) {
  Plan plan;
  plan.replay.config_path = config_path;
  plan.replay.period_dir = recording;
  plan.replay.db_path = db;
  plan.replay.until = booked;
  const date::year_month_day day{date::floor<date::days>(booked)};
  if (!timeline_file(recording)) {
    auto days = recorded_days(recording);
    if (!days) return tl::unexpected(days.error());
    if (!days->empty() && days->front().first > day) {
      plan.why = fmt::format("the recording starts on {}, after the order's time {}",
                             date::format("%F", days->front().first), booked_ts);
      return plan;
    }
    plan.replay.to = day;
  }
  return plan;
}

// The checkpoints in `dir` the re-run of `decision` may continue under the configuration at
// `config_path`: those made before the order's cycle began (the re-run watches only the steps
// after that), or before the order's time when that is not known.
Result<std::vector<Checkpoint>> checkpoints_for(const std::filesystem::path& config_path,
                                                const std::filesystem::path& dir,
                                                const Decision& decision) {
  const auto before = store::parse_timestamp(decision.after_ts.value_or(decision.booked_ts));
  if (!before) return std::vector<Checkpoint>();
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  auto digest =
      settings_digest(config_path, resolve_from_config(config_path, loaded->config.stations_path));
  if (!digest) return tl::unexpected(digest.error());
  return usable_checkpoints(dir, *digest, *before);
}

// What the replay ran, and the last step of the deciding kind that ran after the order's cycle
// began (absent when none did).
struct Replayed {
  ReplaySummary summary;
  std::optional<clock::WallTime> decided;
};

Result<Replayed> replay_to_order(const ReplayPlan& plan, const Decision& decision) {
  std::optional<clock::WallTime> decided;
  const auto after = decision.after_ts ? store::parse_timestamp(*decision.after_ts)
                                       : std::optional<clock::WallTime>();
  const auto watch = [&](const Step& step, std::size_t, std::size_t) {
    if (step.type == decision.deciding && (!after || step.at > *after)) decided = step.at;
  };
  Result<ReplaySummary> replayed = [&] {
    QuietLog quiet;
    return run_replay(plan, watch);
  }();
  if (!replayed) return tl::unexpected(replayed.error());
  return Replayed{std::move(*replayed), decided};
}

// Says in `report` what the replay ran, the steps of the checkpoint it continued (one of
// `checkpoints`) counted as run: the answer does not depend on where the re-run started.
void say_replayed(const ReplaySummary& summary, const std::vector<Checkpoint>& checkpoints,
                  RerunReport& report) {
  report.first_at = summary.first_at;
  report.last_at = summary.steps > 0 ? summary.last_at : summary.skipped_to;
  report.steps = summary.skipped + summary.steps;
  report.failures = summary.failures;
  if (!summary.started_from) return;
  const auto it = std::find_if(checkpoints.begin(), checkpoints.end(), [&](const Checkpoint& c) {
    return c.file == *summary.started_from;
  });
  if (it == checkpoints.end()) return;
  report.checkpoint = it->file;
  report.first_at = it->mark.first_at;
  if (it->failures)
    report.failures.insert(report.failures.begin(), it->failures->begin(), it->failures->end());
}

// Replays `plan` up to the order, continuing the latest usable checkpoint in `dir` (listed in
// `usable`) when there is one. A re-run from a checkpoint watches no step before it: one that
// met no deciding step, for an order whose cycle start is not known, goes again from the
// first line, where such a step may lie.
Result<Replayed> replay_for(const std::filesystem::path& config_path, ReplayPlan& plan,
                            const Decision& decision,
                            const std::optional<std::filesystem::path>& dir,
                            std::vector<Checkpoint>& usable) {
  if (dir) {
    auto found = checkpoints_for(config_path, *dir, decision);
    if (!found) return tl::unexpected(found.error());
    usable = std::move(*found);
    for (const Checkpoint& checkpoint : usable) plan.start_from.push_back(checkpoint.file);
  }
  auto replayed = replay_to_order(plan, decision);
  if (!replayed || replayed->decided || !replayed->summary.started_from || decision.after_ts)
    return replayed;
  plan.start_from.clear();
  plan.db_path = plan.db_path->parent_path() / "rerun-from-start.db";
  return replay_to_order(plan, decision);
}

// The re-run's orders booked from `decided_at` on, set against the ledger's order.
Result<explain::Rerun> compare_rerun(store::Store& rerun, const Decision& decision,
                                     const std::string& decided_at) {
  if (decision.maker) {
    auto ids = rerun.maker_order_ids_since(decided_at);
    if (!ids) return tl::unexpected(ids.error());
    std::vector<store::MakerOrderRecord> orders;
    for (const std::int64_t i : *ids) {
      auto o = rerun.maker_order_record(i);
      if (!o) return tl::unexpected(o.error());
      if (*o) orders.push_back(std::move(**o));
    }
    return explain::compare(*decision.maker, orders);
  }
  auto ids = rerun.order_ids_since(decision.order->ledger, decided_at);
  if (!ids) return tl::unexpected(ids.error());
  std::vector<store::OrderRecord> orders;
  for (const std::int64_t i : *ids) {
    auto o = rerun.order_record(decision.order->ledger, i);
    if (!o) return tl::unexpected(o.error());
    if (*o) orders.push_back(std::move(**o));
  }
  return explain::compare(*decision.order, orders);
}

}  // namespace

Result<RerunReport> rerun_order(const std::filesystem::path& config_path,
                                const std::filesystem::path& recording, store::Store& ledger,
                                store::Ledger which, std::int64_t id,
                                const std::optional<std::filesystem::path>& checkpoints) {
  auto decision = decision_of(ledger, which, id);
  if (!decision) return tl::unexpected(decision.error());
  const auto booked = store::parse_timestamp(decision->booked_ts);
  if (!booked) {
    return tl::unexpected(
        Error::invalid_input("unreadable time of the order: " + decision->booked_ts));
  }
  RerunReport report;
  report.recording = recording;

  ScratchDir scratch;
  if (scratch.error()) {
    return tl::unexpected(Error::os(scratch.error().value(),
                                    "cannot make a scratch folder: " + scratch.error().message()));
  }
  auto plan =
      plan_rerun(config_path, recording, scratch.path() / "rerun.db", *booked, decision->booked_ts);
  if (!plan) return tl::unexpected(plan.error());
  if (plan->why) {
    report.why = std::move(*plan->why);
    return report;
  }

  std::vector<Checkpoint> usable;
  auto replayed = replay_for(config_path, plan->replay, *decision, checkpoints, usable);
  if (!replayed) {
    return tl::unexpected(replayed.error().with_context("re-running from " + recording.string()));
  }
  say_replayed(replayed->summary, usable, report);
  if (report.checkpoint) {
    log::info("korrin::driver", "re-ran the order's cycle from a checkpoint",
              {{"checkpoint", report.checkpoint->string()},
               {"steps_skipped", std::to_string(replayed->summary.skipped)}});
  }
  if (report.steps == 0) {
    report.why = fmt::format("the recording starts after the order's time {}", decision->booked_ts);
    return report;
  }
  if (!replayed->decided) {
    report.why = fmt::format(
        "the recording holds no {} between {} and the order's time {} (it runs from {} to {})",
        decision->deciding == StepType::Book ? "book message" : "scan",
        decision->after_ts.value_or("its start"), decision->booked_ts, report.first_at,
        report.last_at);
    return report;
  }
  report.covered = true;
  report.decided_at = store::format_timestamp(*replayed->decided);

  auto rerun = store::Store::open_read_only(plan->replay.db_path->string());
  if (!rerun) return tl::unexpected(rerun.error().with_context("reading the re-run's ledger"));
  auto result = compare_rerun(*rerun, *decision, report.decided_at);
  if (!result) return tl::unexpected(result.error());
  report.result = std::move(*result);
  return report;
}

}  // namespace korrin::driver

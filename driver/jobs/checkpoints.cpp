/*
 * Saves a replay's progress as copies of its store, one file per day, and finds and reloads them
 * later. Each copy carries extra bot_meta rows: how far the replay got, a digest of the settings,
 * and, when given, the failures so far and the state of the sources and feed. checkpoint_writer
 * builds the callback that fills in a checkpoint and hands it to write_checkpoint. Coming back,
 * usable_checkpoints lists the candidates newest first, checkpoint_state loads the state of one,
 * and restore_follow_state rebuilds the sources and feed from it. The digest ties the two halves
 * together: a checkpoint made under another digest is passed over.
 */
#include "jobs/checkpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "korrin/json_text.h"
#include "korrin/log.h"
#include "record/recorder.h"
#include "version.h"

namespace korrin::driver {
namespace {

constexpr char kLog[] = "korrin::driver";

Error os_error(const std::error_code& ec, const std::string& what) {
  return Error::os(ec.value(), fmt::format("{}: {}", what, ec.message()));
}

// Writes the rows of `checkpoint` into the copy at `file`.
Result<void> write_rows(const std::filesystem::path& file, const Checkpoint& checkpoint,
                        std::string_view digest) {
  // Opens the copy as a store of its own, so these rows do not go into the store being replayed.
  // One scope covers them all.
  auto copy = store::Store::open(file.string());
  if (!copy) return tl::unexpected(copy.error());
  auto scope = copy->begin();
  if (!scope) return tl::unexpected(scope.error());
  if (auto r = copy->set_meta(kReplayPeriodKey, replay_period_text(checkpoint.mark)); !r) return r;
  if (auto r = copy->set_meta(kReplayStepKey, replay_step_text(checkpoint.mark)); !r) return r;
  if (auto r = copy->set_meta(kCheckpointSettingsKey, digest); !r) return r;
  // No row means that the failures are not known, while an empty list is written as [] and means
  // that there were none. read_checkpoint keeps the two apart.
  if (checkpoint.failures) {
    const std::string failures = nlohmann::json(*checkpoint.failures).dump();
    if (auto r = copy->set_meta(kCheckpointFailuresKey, failures); !r) return r;
  }
  if (checkpoint.state) {
    if (auto r = copy->set_meta(kCheckpointStateKey, checkpoint.state->dump()); !r) return r;
  }
  return scope->commit();
}

// The checkpoint at `file` as its rows say; none when it was made under other settings than
// `digest`. Fails naming what is missing or unreadable.
Result<std::optional<Checkpoint>> read_checkpoint(const std::filesystem::path& file,
                                                  std::string_view digest) {
  auto store = store::Store::open_read_only(file.string());
  if (!store) return tl::unexpected(store.error());
  const auto row = [&](const char* key) -> Result<std::string> {
    auto value = store->meta(key);
    if (!value) return tl::unexpected(value.error());
    if (!*value)
      return fail(ErrorKind::InvalidInput, fmt::format("it has no bot_meta row {}", key));
    return std::move(**value);
  };
  auto settings = row(kCheckpointSettingsKey);
  if (!settings) return tl::unexpected(settings.error());
  // Compared before the other rows are parsed: other settings are an ordinary reason to pass over
  // a checkpoint, not an error.
  if (*settings != digest) return std::nullopt;
  auto period = row(kReplayPeriodKey);
  if (!period) return tl::unexpected(period.error());
  auto step = row(kReplayStepKey);
  if (!step) return tl::unexpected(step.error());
  auto mark = parse_replay_mark(*period, *step);
  if (!mark) return tl::unexpected(mark.error());
  // The state stays empty here even when the file has one; checkpoint_state reads it separately.
  Checkpoint checkpoint{file, std::move(*mark), std::nullopt, std::nullopt};
  auto failures = store->meta(kCheckpointFailuresKey);
  if (!failures) return tl::unexpected(failures.error());
  if (!*failures) return checkpoint;
  auto list = parse_json(**failures, fmt::format("the bot_meta row {}", kCheckpointFailuresKey));
  if (!list) return tl::unexpected(list.error());
  if (!list->is_array()) return fail(ErrorKind::InvalidInput, "its failures are not a list");
  // Made present before the loop, so that a stored [] comes back as a known, empty list and not as
  // an absent one.
  checkpoint.failures.emplace();
  for (const nlohmann::json& failure : *list) {
    if (!failure.is_string()) return fail(ErrorKind::InvalidInput, "a failure is not a text");
    checkpoint.failures->push_back(failure.get<std::string>());
  }
  return checkpoint;
}

// The data step `made` of `period`, read again.
Result<Step> made_step(const ReplaySources::Made& made, const Period& period) {
  // The index comes from stored text, so it is checked before files() is indexed with it.
  if (made.part >= period.files().size())
    return fail(ErrorKind::InvalidInput, fmt::format("no timeline {} in the period", made.part));
  TimelineLines lines(period.files()[made.part], period.files_dir(made.part), made.recorded);
  auto step = lines.read(made.text, made.line, false);
  if (!step) return tl::unexpected(step.error());
  if (!*step || !needs_data(**step)) {
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("{}:{}: not a data step", period.files()[made.part].string(), made.line));
  }
  (*step)->part = made.part;
  return std::move(**step);
}

}  // namespace

// Keeps only which steps made the sources what they are, not the data of those steps, which
// restore_follow_state reads again through the period. The order of made_by() is kept, because the
// steps are applied again in that order.
nlohmann::json follow_state(const ReplaySources& sources, const Feed& feed) {
  nlohmann::json made = nlohmann::json::array();
  for (const ReplaySources::Made& m : sources.made_by()) {
    made.push_back(
        {{"part", m.part}, {"line", m.line}, {"recorded", m.recorded}, {"text", m.text}});
  }
  return {{"sources", std::move(made)}, {"feed", feed.state()}};
}

// Works in two passes: the whole list is parsed before the first step is applied, so a malformed
// entry leaves `sources` untouched. A later failure can come after some steps were applied, so
// `sources` and `feed` are to be used only after a success.
Result<void> restore_follow_state(const nlohmann::json& state, const Period& period,
                                  ReplaySources& sources, Feed& feed) {
  const auto unreadable = [](const std::string& why) {
    return fail(ErrorKind::InvalidInput, "the checkpoint's state is unreadable: " + why);
  };
  if (!state.is_object() || !state.contains("sources") || !state.contains("feed"))
    return unreadable("not an object of sources and feed");
  std::vector<ReplaySources::Made> made;
  // at() and get() throw on a missing key or a wrong type; the catch turns that into an ordinary
  // error result.
  try {
    for (const nlohmann::json& m : state.at("sources")) {
      made.push_back({m.at("part").get<std::size_t>(), m.at("line").get<std::size_t>(),
                      m.at("recorded").get<bool>(), m.at("text").get<std::string>()});
    }
  } catch (const nlohmann::json::exception& e) {
    return unreadable(e.what());
  }
  for (const ReplaySources::Made& m : made) {
    auto step = made_step(m, period);
    if (!step) return tl::unexpected(step.error());
    auto data = read_step_data(*step);
    if (!data) {
      return tl::unexpected(
          data.error().with_context(fmt::format("{}:{}", period.files()[m.part].string(), m.line)));
    }
    sources.apply(*step, *data);
  }
  return feed.restore_state(state.at("feed"));
}

// A change of the program's version, the configuration file or the station file gives another
// digest, and with it no earlier checkpoint matches.
Result<std::string> settings_digest(const std::filesystem::path& config_path,
                                    const std::filesystem::path& stations_path) {
  auto config = file_digest(config_path);
  if (!config) return tl::unexpected(config.error());
  auto stations = file_digest(stations_path);
  if (!stations) return tl::unexpected(stations.error());
  return sha256_hex(fmt::format("korrin {}\nconfiguration {}\nstations {}\n", kVersion,
                                config->sha256, stations->sha256));
}

// Gives names such as 2024-03-09.db. usable_checkpoints recognises files by this form, a day as
// the stem and .db as the extension, so the two must change together.
std::filesystem::path checkpoint_file(const std::filesystem::path& dir, date::year_month_day day) {
  return dir / (date::format("%F", date::sys_days{day}) + ".db");
}

Result<void> write_checkpoint(store::Store& store, const Checkpoint& checkpoint,
                              std::string_view digest) {
  const std::filesystem::path& file = checkpoint.file;
  const std::string what = fmt::format("cannot write the checkpoint {}", file.string());
  std::error_code ec;
  if (const auto dir = file.parent_path(); !dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return tl::unexpected(os_error(ec, what));
  }
  // What a replay stopped while writing left is written anew.
  std::filesystem::path partial = file;
  // The copy is built under this name and renamed when complete, so the final name does not stand
  // for a half-written file. A leftover has the extension .partial, not .db, and is therefore not
  // listed as a checkpoint.
  partial += ".partial";
  std::filesystem::remove(partial, ec);
  // Gathers the steps into one result, so that a failure of any of them meets the same cleanup
  // below. The store that write_rows opened is out of scope before the rename.
  const auto written = [&]() -> Result<void> {
    if (auto r = store.copy_to(partial.string()); !r) return r;
    if (auto r = write_rows(partial, checkpoint, digest); !r) return r;
    std::filesystem::rename(partial, file, ec);
    if (ec) return tl::unexpected(os_error(ec, "renaming it"));
    return {};
  }();
  if (!written) {
    // `written` already holds its message as text, so reusing `ec` here does not lose the cause.
    std::filesystem::remove(partial, ec);
    return tl::unexpected(written.error().with_context(what));
  }
  return {};
}

ReplayDayStart checkpoint_writer(const std::filesystem::path& dir, std::string digest,
                                 const Period& period, const ReplayMark& mark, store::Store& store,
                                 const ReplaySummary& summary, bool failures_known) {
  // The directory, digest and flag are copied into the callback; the period, mark, store and
  // summary are references and must outlive it. They are read at each call, so a checkpoint gets
  // the failures known at that moment.
  return [=, &period, &mark, &store, &summary](std::size_t first,
                                               const nlohmann::json& state) -> Result<void> {
    const date::year_month_day day{date::floor<date::days>(period.at(first))};
    Checkpoint checkpoint{checkpoint_file(dir, day), mark, std::nullopt, state};
    // The file is named after the day of step `first`, but the mark names the step before it, the
    // last one done: with `first` 120 it is step 119 and its time. `first` must be at least 1, as
    // the subtraction is unsigned.
    checkpoint.mark.last_step = first - 1;
    checkpoint.mark.last_at = store::format_timestamp(period.at(first - 1));
    if (failures_known) checkpoint.failures = summary.failures;
    return write_checkpoint(store, checkpoint, digest);
  };
}

Result<std::optional<nlohmann::json>> checkpoint_state(const std::filesystem::path& file) {
  auto store = store::Store::open_read_only(file.string());
  if (!store) return tl::unexpected(store.error());
  auto text = store->meta(kCheckpointStateKey);
  if (!text) return tl::unexpected(text.error());
  // A checkpoint without a state is a success with an empty value, distinct from a file that
  // cannot be read.
  if (!*text) return std::optional<nlohmann::json>();
  auto state = parse_json(**text, fmt::format("the checkpoint state of {}", file.string()));
  if (!state) return tl::unexpected(state.error());
  return std::optional<nlohmann::json>(std::move(*state));
}

Result<std::vector<Checkpoint>> usable_checkpoints(const std::filesystem::path& dir,
                                                   std::string_view digest,
                                                   clock::WallTime before) {
  std::vector<std::pair<clock::WallTime, Checkpoint>> found;
  const std::string listing = "cannot list the checkpoints in " + dir.string();
  std::error_code ec;
  // A directory that does not exist yet simply holds no checkpoints.
  if (!std::filesystem::is_directory(dir, ec)) return std::vector<Checkpoint>();
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(os_error(ec, listing));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    if (file.extension() != ".db" || !parse_day(file.stem().string())) continue;
    auto checkpoint = read_checkpoint(file, digest);
    // One bad file costs a warning, not the whole listing; the others can still be used.
    if (!checkpoint) {
      log::warn(kLog, "skipped an unreadable checkpoint",
                {{"file", file.string()}, {"reason", checkpoint.error().message}});
      continue;
    }
    // Passes over checkpoints of other settings and those whose failures are not known.
    if (!*checkpoint || !(*checkpoint)->failures) continue;
    const auto at = store::parse_timestamp((*checkpoint)->mark.last_at);
    // A checkpoint exactly at `before` is kept.
    if (!at || *at > before) continue;
    found.emplace_back(*at, std::move(**checkpoint));
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop quietly; only
  // this check tells that from a complete listing.
  if (ec) return tl::unexpected(os_error(ec, listing));
  // Newest first, and at equal times the one further along: of steps 40 and 55 both at 12:00, step
  // 55 comes first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.mark.last_step) > std::tie(b.first, b.second.mark.last_step);
  });
  std::vector<Checkpoint> out;
  for (auto& [at, checkpoint] : found) out.push_back(std::move(checkpoint));
  return out;
}

}  // namespace korrin::driver

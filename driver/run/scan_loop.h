#pragma once
// Scan cycles on the live sources, one every scan_interval_min minutes (or one only, as
// `korrin scan --once` runs).

#include <filesystem>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "jobs/context.h"
#include "run/scheduler.h"

namespace korrin::driver {

struct LoadedConfiguration;  // run/setup.h

class Recorder;

class BookBoard;

// Scan cycles over `context` until its stop is requested (checked between cycles; it ends the
// wait for the next at once), one every scan_interval_min minutes (a second apart for 0), or
// one only with `once`; with `others`, those jobs run on the same thread in due order between
// the cycles (not with `once`). Each cycle ends as a job does: "job done" with its line (info) or
// "job failed" with the reason (error), target "korrin::run", field "job" "scan". A cycle fails on
// a source that cannot be had (the listing; the forecasts, when it priced nothing because of
// them), a locked ledger, or an exception escaping it; it is then ended in the recording of
// its sources and the loop goes on. Returns the exit code: with `once`, 0 after a good cycle
// and the failure's after a failed one (written to `err`); 0 when stopped.
int scan_loop(Context& context, bool once, std::ostream& err,
              const std::vector<ScheduledJob>& others = {});

// Runs scan cycles with the configuration at `config_path` (scan_loop). Returns the process exit
// code: with `once`, 0 after a good cycle and 1 after a failed one; 1 when the setup fails;
// 0 when `stop` is requested (checked between cycles; it ends the wait for the next at once).
// With `board`, the cycles take its turn (see Context::turn) and their book snapshots come
// from the feed attached to it, or from the books API when none is. With `recorder`, what the
// cycles read and decide is recorded into it. The ledger is `db` (default: db_path of the
// configuration), made when missing. With `loaded`, the configuration and station table are
// those, not read again. `others` run between the cycles as scan_loop runs them.
int run_scan(const std::filesystem::path& config_path, bool once, std::ostream& err,
             const std::stop_token& stop = {}, BookBoard* board = nullptr,
             Recorder* recorder = nullptr, const std::optional<std::string>& db = {},
             const LoadedConfiguration* loaded = nullptr,
             const std::vector<ScheduledJob>& others = {});

}  // namespace korrin::driver

/*
 * Turns a job into a subcommand that runs it once over a context and reports its summary or its
 * error. The callback builds an optional recorder, wraps the job so that its recording is
 * finished, and passes both to run_job. There the result becomes one line of output and an exit
 * code, which the callback raises when it is not zero.
 */
#include "commands/job_command.h"

#include <iostream>
#include <memory>
#include <optional>

#include "commands/command.h"
#include "jobs/scheduler.h"
#include "log/logging.h"
#include "record/recording_sources.h"
#include "run/exit_code.h"
#include "run/setup.h"

namespace korrin::driver {

int run_job(const std::filesystem::path& config_path, const SourcesFactory& make_sources,
            const Job& job, std::ostream& out, std::ostream& err,
            const std::optional<std::string>& db) {
  return run_in_context(config_path, make_sources, err,
                        [&](Context& context) {
                          const auto summary = job(context);
                          if (!summary) {
                            err << "korrin: " << summary.error().message << '\n';
                            return exit_code(summary.error());
                          }
                          out << *summary << '\n';
                          return exit_code(Outcome::Done);
                        },
                        {db, LedgerUse::Writes});
}

void add_job_command(CLI::App& app, const std::string& name, const std::string& description,
                     const std::string& config_path, SourcesFactory make_sources, Job job) {
  CLI::App* command = app.add_subcommand(name, description);
  // Parsing fills these strings after this function has returned, so the callback shares ownership
  // of them.
  auto record = std::make_shared<std::string>();
  auto db = std::make_shared<std::string>();
  add_db_option(*command, *db, LedgerUse::Writes);
  command
      ->add_option("--record", *record,
                   "record what the job reads and decides into DIR, for `korrin replay DIR`")
      ->type_name("DIR");
  // `config_path` is captured by reference: the caller's string must still exist when the command
  // runs.
  command->callback([&config_path, name, record, db, make_sources = std::move(make_sources),
                     job = std::move(job)] {
    require_config(config_path);
    use_summary_output();
    std::optional<Recorder> recorder;
    // Declared before run_job is called because the sources receive its address; without --record
    // they get null.
    if (!record->empty()) recorder.emplace(*record);
    const Job recorded = [&](Context& context) {
      auto summary = job(context);
      // Runs for a returned error as well as for a summary, but not when the job throws.
      finish_recorded_job(context, name.c_str());
      return summary;
    };
    if (const int code =
            run_job(config_path, recording_factory(make_sources, recorder ? &*recorder : nullptr),
                    recorded, std::cout, std::cerr, given_db(*db));
        code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver

/*
 * Renders the dashboard from the ledger and writes it to a single HTML file. The callback loads
 * the source, requires the ledger file to exist, renders, writes, and only then looks at the error
 * the page may carry. Failures before the write leave the output file as it was, while a ledger
 * error met during rendering still yields a page, together with a failing exit code.
 */
#include "commands/dashboard_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands/command.h"
#include "korrin/file.h"
#include "run/exit_code.h"
#include "run/setup.h"
#include "web/dashboard_page.h"

namespace korrin::driver {

void add_dashboard_command(CLI::App& app, const std::string& config_path) {
  auto* command = app.add_subcommand(
      "dashboard", "write the research dashboard to one HTML file (read-only on the ledger)");
  struct Options {
    std::string out, db;
  };
  // Shared with the callback, which runs after this function has returned; CLI11 writes the parsed
  // values into it.
  auto options = std::make_shared<Options>();
  command->add_option("--out", options->out, "the HTML file to write (replaced whole)")
      ->required()
      ->type_name("FILE");
  add_db_option(*command, options->db, LedgerUse::Reads);
  command->callback([&config_path, options] {
    require_config(config_path);
    auto source = load_dashboard_source(
        config_path, options->db.empty() ? std::nullopt : std::optional(options->db));
    if (!source) {
      std::cerr << "korrin: dashboard: " << source.error().message << '\n';
      throw CLI::RuntimeError(exit_code(source.error()));
    }
    // No page of a ledger that is not there: the page of its error would look like a result.
    if (auto there = require_ledger_file(source->db_path); !there) {
      std::cerr << "korrin: dashboard: " << there.error().message << '\n';
      throw CLI::RuntimeError(exit_code(there.error()));
    }
    const DashboardPage page = render_dashboard(*source);
    // Written before page.error is looked at, so a page that shows a ledger error still reaches
    // the file.
    if (auto written = write_file_atomically(options->out, page.html); !written) {
      std::cerr << "korrin: dashboard: cannot write the dashboard " << written.error().message
                << '\n';
      throw CLI::RuntimeError(exit_code(written.error()));
    }
    // The page exists by now, so this counts as a partial failure, and the success line below is
    // not printed.
    if (page.error) {
      std::cerr << "korrin: dashboard: " << options->out
                << " shows a ledger error: " << page.error->message << '\n';
      throw CLI::RuntimeError(exit_code(Outcome::PartlyFailed));
    }
    std::cout << "dashboard written to " << options->out << '\n';
  });
}

}  // namespace korrin::driver

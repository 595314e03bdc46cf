/*
 * Adds the `replay` subcommand and renders the ReplaySummary it ends with. Option parsing fills a
 * ReplayPlan and a few plain strings that the callback shares; when the callback runs, it moves
 * the strings into the plan, runs run_replay under a progress meter and prints the text of
 * format_replay_summary. Printing comes before the check for failed jobs, so a replay that went
 * partly wrong still shows its figures and then ends with its own exit code.
 */
#include "commands/replay_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>

#include "commands/command.h"
#include "commands/progress.h"
#include "log/logging.h"
#include "run/exit_code.h"

namespace korrin::driver {
namespace {

// For gains and losses: the sign is printed for positive amounts too, so 1.5 gives "+1.50" and
// -0.25 gives "-0.25". Stakes and fees are formatted without it.
std::string money(double usd) { return fmt::format("{:+.2f}", usd); }

// What was replayed, and how the jobs went.
std::string run_lines(const ReplaySummary& s) {
  std::string out;
  // first_at and last_at are printed only when a step ran; with zero steps there is no span to
  // name.
  if (s.steps > 0) {
    out += fmt::format("replayed {} steps from {} to {} in {:.2f} s into {}\n", s.steps, s.first_at,
                       s.last_at, s.elapsed.count(), s.db_path.string());
  } else {
    out += fmt::format("replayed no steps in {:.2f} s into {}\n", s.elapsed.count(),
                       s.db_path.string());
  }
  // Independent of the step count above: a resumed replay that ran nothing new prints both
  // "replayed no steps" and this line.
  if (s.skipped > 0) {
    out += fmt::format("resumed: skipped {} steps up to {}, replayed into the ledger before\n",
                       s.skipped, s.skipped_to);
  }
  out += fmt::format("jobs: {} scans, {} settles, {} calibrations, {} failed\n", s.scans, s.settles,
                     s.calibrations, s.failures.size());
  // Failures also decide the exit code in the callback, while notes are only printed.
  for (const auto& failure : s.failures) out += fmt::format("  failed: {}\n", failure);
  for (const auto& note : s.notes) out += fmt::format("  note: {}\n", note);
  return out;
}

std::string scan_lines(const ScanReport& scan) {
  const auto& f = scan.funnel;
  // The reasons of the skips and the unreadable entries only when there are some.
  std::string skipped = std::to_string(scan.events_skipped) + " skipped";
  // With 5 events skipped, reasons R and 2 unreadable entries the text grows to "5 skipped (R), 2
  // unreadable listing entries"; with neither it stays "5 skipped".
  if (const std::string reasons = format_skips(scan.skips); !reasons.empty()) {
    skipped += fmt::format(" ({})", reasons);
  }
  if (scan.entries_unreadable > 0) {
    skipped += fmt::format(", {} unreadable listing entries", scan.entries_unreadable);
  }
  std::string out = fmt::format(
      "scans: {} events priced, {}, {} snapshots; funnel: {} candidates ({} priority), "
      "{} event cap, {} fee lookup failed, {} fee gate, {} exposure cap, {} duplicates\n",
      scan.events_priced, skipped, scan.snapshots, f.candidate_count, f.priority_candidate_count,
      f.event_cap_skipped, f.fee_lookup_failed, f.fee_gate_skipped, f.exposure_cap_skipped,
      f.duplicate_skipped);
  // The paper figure is the funnel's orders plus the trend entries, and the number in parentheses
  // is a part of it: 4 from the funnel and 2 trend entries print as "paper 6 (trend entries 2)".
  out += fmt::format(
      "orders booked: paper {} (trend entries {}), shadow_c {}, shadow_c4 {}; exits: "
      "shadow_c {}, shadow_c4 {}, early {}\n",
      f.new_orders + scan.trend_entries, scan.trend_entries, scan.shadow_entries,
      scan.experiment_entries, scan.shadow_exits, scan.experiment_exits, scan.early_exits);
  return out;
}

// The ledger's results after the replay: the paper book and the two shadow books.
std::string results_lines(const store::ResultsSummary& r) {
  // The open stake is an amount at risk, not a result, so it is formatted without the sign that
  // money() puts on the gross and net figures.
  std::string out = fmt::format(
      "paper: {} open ({} USD), {} settled ({} won) gross {}, {} closed gross {}, net of fees "
      "{} (fees {:.2f})\n",
      r.open_orders, fmt::format("{:.2f}", r.open_stake), r.settled_orders, r.wins,
      money(r.total_pnl), r.closed_orders, money(r.closed_pnl), money(r.fee_aware_forward.net_pnl),
      r.fee_aware_forward.fees);
  out +=
      fmt::format("shadow_c: {} settled or closed, gross {}, net {}\n", r.shadow_c_forward.orders,
                  money(r.shadow_c_forward.gross_pnl), money(r.shadow_c_forward.net_pnl));
  out +=
      fmt::format("shadow_c4: {} settled or closed on {} events ({} repeats), gross {}, net {}\n",
                  r.shadow_c4_forward.orders, r.shadow_c4_events, r.shadow_c4_repeat_orders,
                  money(r.shadow_c4_forward.gross_pnl), money(r.shadow_c4_forward.net_pnl));
  return out;
}

std::string maker_line(const ReplaySummary& s) {
  // The malformed figure is worked out by malformed_messages from the reader's and the feed's
  // counters together; the other feed figures are plain counters of s.feed.
  return fmt::format(
      "maker: {} quotes opened; {} open, {} filled, {} expired; feed: {} books, {} level "
      "changes, {} trades, {} ignored, {} malformed, {} tick size changes, {} stale level "
      "changes, {} unlisted, {} quotes off tick\n",
      s.feed.placed, s.maker.open, s.maker.filled, s.maker.expired, s.feed.books,
      s.feed.level_changes, s.feed.trades, s.feed.ignored, malformed_messages(s.reader, s.feed),
      s.feed.tick_changes, s.feed.stale_changes, s.feed.unlisted, s.feed.off_tick);
}

// --checkpoints DIR, and what they cost.
void add_checkpoints_option(CLI::App& command, std::string& dir) {
  // CLI11 keeps a reference to `dir` and writes it while parsing, so the string must outlive this
  // call; the caller holds it in a shared pointer that its callback captures.
  command
      .add_option("--checkpoints", dir,
                  "leave a copy of the ledger in DIR at the start of each simulated day "
                  "(DIR/YYYY-MM-DD.db), from which `korrin explain --recording` re-runs an "
                  "order without replaying the days before it; put them at LEDGER.checkpoints "
                  "and explain finds them by itself. They cost disk: each is the ledger as it "
                  "stood that day, so together they grow with the square of the days (the "
                  "generated month of scripts/gen_month_period.py, whose ledger ends at 366 MB, "
                  "leaves 29 files, 4.8 GB, and writing them adds about 20 s to its 35 s "
                  "replay)")
      ->type_name("DIR");
}

}  // namespace

std::string format_replay_summary(const ReplaySummary& s) {
  std::string out = run_lines(s);
  out += scan_lines(s.scan);
  out +=
      fmt::format("settled: {} orders on {} events ({} without one clear winner), gross pnl {}\n",
                  s.settle.orders_settled, s.settle.events_settled, s.settle.events_unclear,
                  money(s.settle.pnl));
  // The ledger's results are optional in the summary; without them their lines are left out and
  // the rest is printed as usual.
  if (s.results) out += results_lines(*s.results);
  out += maker_line(s);
  out += fmt::format("calibration: {} observations, {} station biases\n", s.calibrate.observations,
                     s.calibrate.biases);
  return out;
}

void add_replay_command(CLI::App& app, const std::string& config_path) {
  auto* command = app.add_subcommand(
      "replay",
      "run a recorded period through scan, maker, settle and calibrate in simulated "
      "time, then print a summary");
  // Owned by the callback; CLI11 keeps the subcommand for the life of the app.
  auto plan = std::make_shared<ReplayPlan>();
  // Kept apart from the plan so that an option that was not given, seen as an empty string, leaves
  // the plan's own db_path as it is.
  auto db = std::make_shared<std::string>();
  command
      ->add_option("DIR", plan->period_dir,
                   "the period's folder (holding timeline.jsonl), or a recording's folder "
                   "(day folders YYYY-MM-DD holding timeline.jsonl, or timeline.jsonl.zst once "
                   "closed, replayed in order)")
      ->required()
      ->type_name("DIR");
  // Days are taken as text and parsed in the callback, which can then name the bad value in this
  // command's own error line.
  auto from = std::make_shared<std::string>();
  auto to = std::make_shared<std::string>();
  command->add_option("--from", *from, "a recording's first day to replay")->type_name("DATE");
  command->add_option("--to", *to, "a recording's last day to replay")->type_name("DATE");
  add_db_option(*command, *db, LedgerUse::Writes, "refused when it holds rows, unless --resume");
  command->add_flag("--resume", plan->resume,
                    "continue the replay of the same period that the ledger holds, after its "
                    "last replayed step (the steps up to it are skipped)");
  auto checkpoints = std::make_shared<std::string>();
  add_checkpoints_option(*command, *checkpoints);
  // config_path is captured by reference, so the caller's string must live until parsing is over;
  // the shared pointers are captured by copy and keep the option targets alive.
  command->callback([&config_path, plan, db, from, to, checkpoints] {
    require_config(config_path);
    plan->config_path = config_path;
    // Each text is paired with the plan field it fills. An empty text skips its field, which
    // leaves that end of the range open to the plan's default, and the first text that does not
    // parse ends the command as a usage error before anything is replayed.
    for (const auto& [text, day] : {std::pair{from, &plan->from}, std::pair{to, &plan->to}}) {
      if (text->empty()) continue;
      *day = parse_day(*text);
      if (!*day) {
        std::cerr << "korrin: replay: " << *text << " is not a date (YYYY-MM-DD)\n";
        throw CLI::RuntimeError(exit_code(Outcome::Usage));
      }
    }
    if (!db->empty()) plan->db_path = *db;
    if (!checkpoints->empty()) plan->checkpoints = *checkpoints;
    use_summary_output();
    // On a terminal, log lines clear the progress bar's line first; the next step redraws it.
    const bool terminal = is_terminal(stderr);
    ProgressMeter meter(stderr, terminal, "replay", "steps", ProgressMeter::Pace::SinceFirstItem);
    // `index` counts from 0 and the meter from 1, so the first of 10 steps is drawn as 1 of 10.
    // Asking due() first saves formatting a label for steps that are not drawn. The label takes
    // the first 16 characters of the timestamp, which in the form YYYY-MM-DDTHH:MM:SS ends at the
    // minute.
    const auto progress = [&meter](const Step& step, std::size_t index, std::size_t total) {
      if (!meter.due(index + 1, total)) return;
      const std::string at = store::format_timestamp(step.at).substr(0, 16);
      meter.draw(index + 1, total, fmt::format("{} {}", at, step_name(step.type)));
    };
    if (terminal) clear_progress_line_before_log_lines(true);
    auto summary = run_replay(*plan, progress);
    // Switched off before the result is looked at, so that both the error line and the summary are
    // written with the mode off again.
    if (terminal) clear_progress_line_before_log_lines(false);
    if (!summary) {
      std::cerr << "korrin: replay: " << summary.error().message << '\n';
      throw CLI::RuntimeError(exit_code(summary.error()));
    }
    // Flushed here because the next line may leave by an exception.
    std::cout << format_replay_summary(*summary) << std::flush;
    if (!summary->failures.empty()) throw CLI::RuntimeError(exit_code(Outcome::PartlyFailed));
  });
}

}  // namespace korrin::driver

// The calibration job: each stored forecast's target day, once observed in full at its
// station, becomes one verified forecast per station, kind, lead and day; the keys it touched
// get their biases recomputed from their recent errors.

#include "jobs/calibrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "jobs/context.h"
#include "jobs/scan_detail.h"
#include "korrin/calib.h"
#include "korrin/edge.h"
#include "korrin/log.h"
#include "sources/observed.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::driver";

// Only ten characters that are wholly a date pass. The extra %c catches leftovers: "2024-1-005"
// reads 2024, 1 and 00, then stores the last 5 in `tail`, so sscanf returns 4 instead of 3. A
// well-formed but impossible day such as 2024-02-30 is refused by ok().
std::optional<date::year_month_day> parse_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  const date::year_month_day day{date::year{y}, date::month{m}, date::day{d}};
  if (!day.ok()) return std::nullopt;
  return day;
}

// One verified forecast, waiting to be written.
struct Verified {
  std::string station;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::int64_t lead_days = 0;
  std::string target_date;
  ForecastFigure figure;
  double actual = 0.0;
};

using Header = store::Store::ForecastBatchHeader;
using LeadKey = std::tuple<std::string, gamma::ExtremeKind, std::int64_t>;  // station, kind, lead

class Calibrator {
 public:
  explicit Calibrator(Context& context)
      : c_(context), observations_(context.sources, &context.health) {}

  // Reads first and writes last: every group is verified before write() is called, so a failed
  // read ends the run with no calibration row touched.
  Result<CalibrateReport> run() {
    const auto now = clock::utc_now();
    const date::sys_days today = date::floor<date::days>(now);
    auto headers = c_.store.forecast_batch_headers(
        detail::date_text(today - date::days{kCalibrationLookbackDays}), detail::date_text(today));
    if (!headers) return tl::unexpected(headers.error());
    // Headers come grouped by station, kind and target date, newest batch first.
    std::vector<Verified> verified;
    // Each pass takes one stretch of equal station, kind and date. This relies on the headers'
    // order: were a group split, each half would get its own set of finished leads and the same
    // lead could be verified twice.
    for (auto first = headers->begin(); first != headers->end();) {
      auto last = std::find_if(first, headers->end(), [&](const Header& h) {
        return h.station != first->station || h.kind != first->kind ||
               h.target_date != first->target_date;
      });
      if (auto r = verify_day(first, last, verified); !r) return tl::unexpected(r.error());
      first = last;
    }
    return write(verified);
  }

 private:
  // The verified forecasts of one station, kind and target day: per lead, the newest
  // complete batch fetched that many local days before the day.
  Result<void> verify_day(std::vector<Header>::const_iterator first,
                          std::vector<Header>::const_iterator last, std::vector<Verified>& out) {
    const gamma::ExtremeKind kind = first->kind;
    const auto day = parse_date(first->target_date);
    // What cannot be verified, now or at all, is left out with a success, so one station or day
    // does not stop the others. Only a store error fails the run.
    if (!day) return {};
    const Station* station = find_station(first->station);
    if (station == nullptr) return {};
    // The end is the next date's local midnight, not the start plus 24 hours, because a day with a
    // clock change is shorter or longer. At UTC-5, 10 March ends at 05:00 UTC on 11 March, so a
    // date already past in UTC may still be running at the station.
    const auto day_end =
        local_day_start(*station->zone, date::year_month_day{date::sys_days{*day} + date::days{1}});
    if (clock::utc_now() < day_end) return {};
    const nlohmann::json* body = observations_.body(*station);
    if (body == nullptr) return {};
    const auto actual = observed_day_extreme(*body, *station->zone, *day, kind);
    if (!actual) return {};

    std::set<std::int64_t> leads_done;
    for (auto h = first; h != last; ++h) {
      // The lead counts local dates, not elapsed hours. For a station at UTC+9, a batch fetched at
      // 23:00 UTC on 9 March was fetched on 10 March local time, so its lead for 11 March is 1,
      // not 2.
      const auto fetched_day =
          local_date(*station->zone, date::floor<std::chrono::seconds>(h->fetched_at));
      const std::int64_t lead = (date::sys_days{*day} - date::sys_days{fetched_day}).count();
      // A negative lead is a batch fetched after the target day, which forecast nothing. A lead
      // already done has its newer batch, and is passed over before the ensembles are loaded.
      if (lead < 0 || leads_done.contains(lead)) continue;
      auto ensembles = c_.store.forecast_batch_ensembles(h->id);
      if (!ensembles) return tl::unexpected(ensembles.error());
      const auto figure = forecast_figure(*ensembles, c_.config.models);
      // The lead is not marked as done here, so the next older batch of the same lead can still
      // stand in for an incomplete one.
      if (!figure) continue;
      leads_done.insert(lead);
      out.push_back({h->station, h->kind, lead, h->target_date, *figure, *actual});
    }
    return {};
  }

  // Null when the station cannot be had. insert().second is true only for a code not seen before,
  // so a station with many forecast days is warned about once per run.
  const Station* find_station(const std::string& code) {
    auto station = c_.stations.find(code);
    if (station) return *station;
    if (warned_.insert(code).second) {
      log::warn(kTarget, "forecasts of this station are not calibrated",
                {{"station", code}, {"reason", station.error().message}});
    }
    return nullptr;
  }

  // Writes the verified forecasts and the biases of every key they touched in one write
  // scope: a failure leaves the calibration tables as they were.
  Result<CalibrateReport> write(const std::vector<Verified>& verified) {
    CalibrateReport report;
    if (verified.empty()) return report;
    auto scope = c_.store.begin();
    if (!scope) return tl::unexpected(scope.error());
    // A set, so that a key is recomputed once however many days it gained: three target days at
    // the same station, kind and lead give three observations and one bias.
    std::set<LeadKey> touched;
    for (const Verified& v : verified) {
      if (auto r = c_.store.upsert_calibration_observation({v.station, v.kind, v.lead_days,
                                                            v.target_date, v.figure.forecast,
                                                            v.figure.model_spread, v.actual});
          !r)
        return tl::unexpected(r.error());
      ++report.observations;
      touched.emplace(v.station, v.kind, v.lead_days);
    }
    // Runs after all the upserts, so that the errors read back take in the observations just
    // written.
    for (const auto& [station, kind, lead] : touched) {
      auto errors = c_.store.calibration_errors(station, kind, lead);
      if (!errors) return tl::unexpected(errors.error());
      const auto m = calib::calibration_metrics(std::move(*errors));
      // Without metrics no row is written, and a bias stored earlier for the key stays as it was.
      if (!m) continue;
      const store::StationLeadBias calibration{station,
                                               kind,
                                               lead,
                                               m->bias,
                                               m->raw_mae,
                                               m->validation_raw_mae,
                                               m->corrected_mae,
                                               m->residual_sd,
                                               static_cast<std::int64_t>(m->n),
                                               static_cast<std::int64_t>(m->validation_n)};
      if (auto r = c_.store.upsert_station_lead_bias(calibration); !r)
        return tl::unexpected(r.error());
      ++report.biases;
    }
    if (auto r = scope->commit(); !r) return tl::unexpected(r.error());
    log::info(kTarget, "calibrated",
              {{"observations", std::to_string(report.observations)},
               {"biases", std::to_string(report.biases)}});
    return report;
  }

  Context& c_;
  ObservationBook observations_;
  std::set<std::string> warned_;
};

}  // namespace

// Averaging within a family first keeps a family with several models from outweighing one with a
// single model. With means 20 and 22 in one family and 24 in another, the family means are 21 and
// 24 and the forecast is 22.5, where a plain mean would give 22. The spread ignores families: 24 -
// 20 = 4.
std::optional<ForecastFigure> forecast_figure(
    const std::vector<openmeteo::ModelEnsemble>& ensembles,
    const std::vector<std::string>& required_models) {
  struct Family {
    std::string name;
    double sum = 0.0;  // of model means
    int count = 0;
  };
  std::vector<Family> families;
  std::optional<double> lowest, highest;
  for (const std::string& model : required_models) {
    const auto it =
        std::find_if(ensembles.begin(), ensembles.end(),
                     [&](const openmeteo::ModelEnsemble& e) { return e.model == model; });
    if (it == ensembles.end() || it->members.empty()) return std::nullopt;
    double sum = 0.0;
    for (double m : it->members) sum += m;
    const double mean = sum / static_cast<double>(it->members.size());
    lowest = lowest ? std::min(*lowest, mean) : mean;
    highest = highest ? std::max(*highest, mean) : mean;
    std::string family = edge::model_family(model);
    auto f = std::find_if(families.begin(), families.end(),
                          [&](const Family& x) { return x.name == family; });
    // insert returns an iterator to the new element, which stays valid for the two updates below
    // even when the vector had to grow.
    if (f == families.end()) f = families.insert(families.end(), Family{std::move(family)});
    f->sum += mean;
    ++f->count;
  }
  // Reached only with an empty list of required models. Without this check the division below
  // would be by zero, and `highest` and `lowest` would be read while empty.
  if (families.empty()) return std::nullopt;
  double total = 0.0;
  for (const Family& f : families) total += f.sum / f.count;
  return ForecastFigure{total / static_cast<double>(families.size()), *highest - *lowest};
}

Result<CalibrateReport> calibrate(Context& context) {
  // The report is held back so that the health gathered during the run is written on failure as
  // well as on success.
  auto report = Calibrator(context).run();
  write_health(context.health, context.store);
  return report;
}

std::string format_calibrate_report(const CalibrateReport& r) {
  return fmt::format("calibrated: {} verified {}, {} station {} updated", r.observations,
                     r.observations == 1 ? "forecast" : "forecasts", r.biases,
                     r.biases == 1 ? "bias" : "biases");
}

}  // namespace korrin::driver

// A station's observation body as settle and calibrate read it: ObservationBook parses the
// fetched text (korrin::parse_json), observation_span and observed_day_extreme decide whether
// a local day is observed in full, and metar::extreme_from_obs reads its extreme. Days are
// taken around the body's own first report, in a zone with daylight saving and one without.

#include <nlohmann/json.hpp>

#include "korrin/metar.h"
#include "sources/observed.h"
#include "sources/sources.h"
#include "support.h"

using namespace korrin;

namespace {

// Serves the input as the observations of every station; the rest is never asked for.
class InputSources : public driver::Sources {
 public:
  explicit InputSources(std::string_view body) : body_(body) {}
  Result<driver::Body> listing() override { return fail(ErrorKind::NotFound, "no listing"); }
  Result<driver::Body> forecast(const driver::Station&, const std::vector<std::string>&,
                                date::year_month_day) override {
    return fail(ErrorKind::NotFound, "no forecast");
  }
  Result<clob::FeeDetails> fees(const gamma::BucketMarket&) override {
    return fail(ErrorKind::NotFound, "no fees");
  }
  Result<driver::Body> observations(const driver::Station&) override {
    return driver::text_body(std::string(body_));
  }

 private:
  std::string_view body_;
};

driver::Station station(const char* code, const char* timezone) {
  driver::Station s;
  s.code = code;
  s.timezone = timezone;
  s.zone = *metar::find_zone(timezone);
  return s;
}

void extremes(const nlohmann::json& body, const date::time_zone& zone, date::year_month_day day) {
  for (const auto kind : {gamma::ExtremeKind::Highest, gamma::ExtremeKind::Lowest}) {
    const auto any = metar::extreme_from_obs(body, zone, day, kind);
    const auto whole = driver::observed_day_extreme(body, zone, day, kind);
    fuzz::check(!whole || (any && (*whole == *any || (*whole != *whole && *any != *any))),
                "a fully observed day has the extreme of its reports");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const driver::Station klga = station("KLGA", "America/New_York");
  static const driver::Station zspd = station("ZSPD", "Asia/Shanghai");

  InputSources sources(fuzz::text(data, size));
  driver::ObservationBook book(sources);
  const nlohmann::json* body = book.body(klga);
  if (body == nullptr) return 0;
  fuzz::check(book.body(klga) == body, "a station's body is fetched once");

  const auto span = driver::observation_span(*body);
  fuzz::check(!span || span->first <= span->last, "a span starts before it ends");
  // Target dates are four-digit years; a first report outside them asks for a fixed day.
  static constexpr date::sys_days kFirstDay{date::year{0} / date::January / 2};
  static constexpr date::sys_days kLastDay{date::year{9999} / date::December / 30};
  const bool near = span && span->first >= kFirstDay && span->first < kLastDay;
  for (const driver::Station* s : {&klga, &zspd}) {
    const date::year_month_day first =
        near ? driver::local_date(*s->zone, span->first)
             : date::year_month_day{date::year{2026}, date::July, date::day{18}};
    extremes(*body, *s->zone, first);
    extremes(*body, *s->zone, date::year_month_day{date::sys_days{first} + date::days{1}});
  }
  return 0;
}

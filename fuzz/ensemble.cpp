// The ensemble forecast response through openmeteo::parse_daily_extremes_text, as the scan
// reads it for a station: several model selectors (keys with model suffixes) in a zone with
// daylight saving, and one selector (keys without a suffix) in UTC. The day asked for is the
// response's first date, so that mutated times still land on it.

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "korrin/json_text.h"
#include "korrin/metar.h"
#include "korrin/openmeteo.h"
#include "support.h"

using namespace korrin;

namespace {

const date::time_zone* zone(const char* name) { return *metar::find_zone(name); }

// "YYYY-MM-DD" at the start of the first hourly time, when there is one.
std::optional<date::year_month_day> first_date(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto hourly = body.find("hourly");
  if (hourly == body.end() || !hourly->is_object()) return std::nullopt;
  const auto times = hourly->find("time");
  if (times == hourly->end() || !times->is_array() || times->empty()) return std::nullopt;
  const auto& first = (*times)[0];
  if (!first.is_string()) return std::nullopt;
  const auto& text = first.get_ref<const std::string&>();
  int y = 0;
  unsigned m = 0, d = 0;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (std::from_chars(text.data(), text.data() + 4, y).ec != std::errc() ||
      std::from_chars(text.data() + 5, text.data() + 7, m).ec != std::errc() ||
      std::from_chars(text.data() + 8, text.data() + 10, d).ec != std::errc()) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

void check_members(const Result<std::vector<openmeteo::ModelEnsemble>>& out,
                   const std::vector<std::string>& selectors) {
  if (!out) return;
  for (const auto& ensemble : *out) {
    for (const double member : ensemble.members) {
      fuzz::check(std::isfinite(member), "a member's daily extreme is a finite number");
    }
  }
  static_cast<void>(openmeteo::missing_required_models(*out, selectors));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const date::time_zone* new_york = zone("America/New_York");
  static const date::time_zone* utc = zone("UTC");
  static const std::vector<std::string> several{"ecmwf_ifs025", "gfs_seamless", "icon_seamless"};
  static const std::vector<std::string> one{"gem_global_ensemble"};

  const std::string_view body = fuzz::text(data, size);
  const auto value = parse_json(body, "forecast response");
  const auto day = value ? first_date(*value) : std::nullopt;
  const date::year_month_day target =
      day.value_or(date::year_month_day{date::year{2026}, date::July, date::day{18}});

  check_members(openmeteo::parse_daily_extremes_text(body, several, *new_york, target,
                                                     gamma::ExtremeKind::Highest),
                several);
  if (!value) return 0;
  check_members(
      openmeteo::parse_daily_extremes(*value, one, *utc, target, gamma::ExtremeKind::Lowest), one);
  return 0;
}

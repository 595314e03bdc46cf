// The venue's fee parameters: a fees file (market id -> parameters, with an optional
// "default", read by driver::parse_fees in a replay and entry by entry by
// driver::parse_fee_object live) and one fee URL's answer (driver::parse_fee_object), each
// fee then priced by clob::FeeDetails::taker_fee_usd.

#include <cmath>
#include <nlohmann/json.hpp>

#include "korrin/clob.h"
#include "korrin/json_text.h"
#include "record/replay_sources.h"
#include "sources/live_sources.h"
#include "support.h"

using namespace korrin;

namespace {

void price(const clob::FeeDetails& fee) {
  for (const double p : {0.0, 0.01, 0.5, 0.99, 1.0}) {
    const auto usd = fee.taker_fee_usd(10.0, p);
    fuzz::check(!usd || (std::isfinite(*usd) && *usd >= 0.0),
                "a fee that is not refused is a finite amount of at least 0");
  }
  static_cast<void>(clob::to_string(fee));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json(fuzz::text(data, size), "fee file");
  if (!value) return 0;
  if (const auto one = driver::parse_fee_object(*value)) price(*one);
  const auto fees = driver::parse_fees(*value);
  if (!fees) return 0;
  for (const auto& [market, fee] : fees->first) {
    fuzz::check(market != "default", "the default entry is kept apart");
    const auto live = driver::parse_fee_object((*value)[market]);
    fuzz::check(live.has_value() && *live == fee, "an entry of a fees file reads the same live");
    price(fee);
  }
  if (fees->second) price(*fees->second);
  return 0;
}

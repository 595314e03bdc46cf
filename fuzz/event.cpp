// One listed event object: gamma::read_raw_event, then gamma::parse_event (title pattern,
// target date, bucket labels, token ids, outcome prices, station links).

#include <nlohmann/json.hpp>

#include "korrin/gamma.h"
#include "korrin/json_text.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json(fuzz::text(data, size), "event");
  if (!value) return 0;
  auto raw = gamma::read_raw_event(*value);
  if (!raw) return 0;
  const auto event = gamma::parse_event(std::move(*raw));
  if (!event) return 0;
  fuzz::check(event->target_date.ok(), "a weather event has a valid target date");
  for (const auto& bucket : event->buckets) {
    fuzz::check(!bucket.best_bid || *bucket.best_bid > 0.0, "a kept best bid is positive");
    fuzz::check(!bucket.best_ask || *bucket.best_ask > 0.0, "a kept best ask is positive");
  }
  return 0;
}

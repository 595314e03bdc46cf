// Market descriptions through station::parse_station_code (the links naming the resolution
// station).

#include "korrin/station.h"

#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto code = station::parse_station_code(fuzz::text(data, size));
  if (!code) return 0;
  fuzz::check(code->size() >= 3 && code->size() <= 4, "a station code has 3 or 4 characters");
  return 0;
}

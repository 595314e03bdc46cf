// Bucket labels ("31°C", "66-67°F", "57°F or below") through prob::parse_bucket.

#include "korrin/prob.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto spec = prob::parse_bucket(fuzz::text(data, size));
  if (!spec) return 0;
  const auto& b = spec->bound;
  fuzz::check(b.kind == prob::Bound::Kind::Range || b.lo == b.hi,
              "a single-value bound keeps hi == lo");
  return 0;
}

// A sweep's shard file (driver::parse_shard_text), as `korrin sweep merge` reads the files that
// the shards of a sweep wrote on other machines.

#include "jobs/sweep_shard.h"

#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto shard = driver::parse_shard_text(fuzz::text(data, size), "shard-1-of-2.json");
  if (!shard) return 0;
  // What reads writes back as it read it (as text: a figure may be NaN).
  const std::string written = driver::shard_json(*shard).dump();
  const auto again = driver::parse_shard_text(written, "written");
  fuzz::check(again.has_value(), "a written shard file reads");
  fuzz::check(driver::shard_json(*again).dump() == written, "a shard file reads back unchanged");
  return 0;
}

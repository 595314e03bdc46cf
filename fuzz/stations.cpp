// The station table (driver::Stations::parse): TOML [[station]] tables whose zones are looked
// up in the system's zone database.

#include "sources/stations.h"

#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stations = driver::Stations::parse(fuzz::text(data, size), "stations.toml");
  if (!stations) return 0;
  for (const char* code : {"KLGA", "EGLC", "ZSPD"}) {
    const auto found = stations->find(code);
    fuzz::check(!found || ((*found)->zone != nullptr && (*found)->code == code),
                "a listed station has its code and a zone");
  }
  return 0;
}

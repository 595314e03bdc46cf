// The configuration file as a command reads it: the core's settings (config::parse_config)
// and the [driver] table (driver::parse_driver_settings) from the same TOML text.

#include "config.h"

#include "sources/settings.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (const auto config = config::parse_config(text)) {
    static_cast<void>(config->city_allowed("New York City"));
  }
  static_cast<void>(driver::parse_driver_settings(text, "/etc/korrin/korrin.toml"));
  return 0;
}

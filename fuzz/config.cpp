// The configuration file as a command reads it: the core's settings (config::parse_config)
// and the [driver] table (driver::parse_driver_settings) from the same TOML text, and what
// the driver says of its keys (driver::unknown_keys, their warnings, read_configuration with
// a missing required key's near miss).

#include "korrin/config.h"

#include <algorithm>
#include <string>

#include "sources/settings.h"
#include "sources/settings_toml.h"
#include "support.h"

using namespace korrin;

namespace {

// A suggestion names a key the readers read: a top-level one, or one of the [driver] table.
bool known(const std::string& key) {
  static const auto top = config::known_keys();
  if (key == "driver" || std::find(top.begin(), top.end(), key) != top.end()) return true;
  if (!key.starts_with("driver.")) return false;
  const auto keys = driver::driver_setting_keys();
  return std::find(keys.begin(), keys.end(), std::string_view(key).substr(7)) != keys.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (const auto config = config::parse_config(text)) {
    static_cast<void>(config->city_allowed("New York City"));
  }
  static_cast<void>(driver::parse_driver_settings(text, "/etc/korrin/korrin.toml"));
  if (const auto document = config::parse_toml(text)) {
    for (const driver::UnknownKey& key : driver::unknown_keys(*document)) {
      fuzz::check(!known(key.key), "an unknown key is none the readers read");
      fuzz::check(!key.suggestion || known(*key.suggestion), "a suggestion is a known key");
      static_cast<void>(driver::unknown_key_warning(key, "korrin.toml"));
    }
    static_cast<void>(driver::read_configuration(*document, "/etc/korrin/korrin.toml"));
  }
  return 0;
}

/*
 * Turns the KORRIN_SOURCE_DIR and KORRIN_BINARY macros into paths, built on first use and then
 * shared.
 */
#include "paths.h"

namespace korrin::test_support {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir{KORRIN_SOURCE_DIR};
  return dir;
}

const std::filesystem::path& korrin_binary() {
  static const std::filesystem::path binary{KORRIN_BINARY};
  return binary;
}

}  // namespace korrin::test_support

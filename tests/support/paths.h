#pragma once
// Where the test programs find the source tree and the built korrin. Kept out of the compile
// lines of the test files so that their object files do not depend on where the tree lives.

#include <filesystem>

namespace korrin::test_support {

// The root of the source tree (tests run with it as their working directory).
const std::filesystem::path& source_dir();

// The korrin program of this build.
const std::filesystem::path& korrin_binary();

}  // namespace korrin::test_support

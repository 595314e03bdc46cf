/*
 * Gives each object a uniquely named folder, writes test files into it byte for byte, and deletes
 * the tree on destruction.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace korrin::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korrin_test_XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern names the real folder only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace korrin::test_support

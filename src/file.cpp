/*
 * Reads a file into a string through a stdio handle that closes itself on return, and reports
 * failures as OS errors.
 */
#include "file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korrin {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On POSIX systems fopen can open a directory for reading, so directories are refused before it
  // is called.
  if (std::filesystem::is_directory(path, ec))
    return tl::unexpected(Error::os(EISDIR, "it is a directory"));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return tl::unexpected(Error::os(errno, std::strerror(errno)));
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return tl::unexpected(Error::os(errno, std::strerror(errno)));
  return text;
}

}  // namespace korrin

/*
 * Reads a file whole into memory, or replaces one by way of a temporary file in the same folder.
 * The replacement runs in a fixed order: create, set the mode, write, fsync, close, rename, then
 * fsync the folder. Failures travel through the helpers as plain errno values and become a Result
 * in the two public functions.
 */
#include "korrin/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace korrin {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Owns a file descriptor; close errors are checked where they matter by close_now().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now: 0 or the errno of the failed close.
  int close_now() {
    // The member becomes -1 before the close, so the destructor will not close the same number a
    // second time, even when this close fails.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked: 4 of 10 leaves 6 for the next round.
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0 or the errno of the failed step; the file is closed either way.
int write_and_sync(Descriptor& file, std::string_view contents, const char*& step) {
  // Each step name is set before its call, so on an error it names the call that failed.
  step = "setting its mode";
  // mkstemp creates the file readable by its owner only.
  if (::fchmod(file.get(), 0644) != 0) return errno;
  step = "writing";
  if (const int error = write_all(file.get(), contents); error != 0) return error;
  step = "flushing";
  if (::fsync(file.get()) != 0) return errno;
  step = "closing";
  return file.close_now();
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const auto failed = [&](const char* step, int error) -> Result<void> {
    return tl::unexpected(
        Error::os(error, fmt::format("{}: {}: {}", path.string(), step, std::strerror(error))));
  };
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // Same folder, because rename cannot cross file systems; "a.txt" gives "./.a.txt.tmp-XXXXXX".
  const std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Descriptor file(::mkstemp(name.data()));
  if (file.get() < 0) return failed("creating a temporary file", errno);
  const char* temp = name.data();
  const char* step = "";
  int error = write_and_sync(file, contents, step);
  if (error == 0 && ::rename(temp, path.c_str()) != 0) {
    step = "renaming";
    // Saved now because the unlink below may overwrite errno.
    error = errno;
  }
  if (error != 0) {
    ::unlink(temp);
    return failed(step, error);
  }
  // The rename is durable once the folder's entry is on disk.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on the path already holds the new contents, even when an error is returned.
  if (dir.get() < 0) return failed("opening its folder", errno);
  if (::fsync(dir.get()) != 0) return failed("flushing its folder", errno);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return tl::unexpected(Error::os(EISDIR, "it is a directory"));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return tl::unexpected(Error::os(errno, std::strerror(errno)));
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  if (std::ferror(file.get())) return tl::unexpected(Error::os(errno, std::strerror(errno)));
  return text;
}

}  // namespace korrin

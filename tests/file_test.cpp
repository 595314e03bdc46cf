// Replacing a file whole: what is left in the folder after success and after each failure,
// and the book state written through it.

#include "korrin/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "feed/book_state.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace korrin {
namespace {

using korrin::test_support::slurp;

namespace fs = std::filesystem;

// Checks that a file is replaced whole or not at all, and that nothing else in its folder changes.
// The tests write into a temporary folder, then compare contents and the full list of names, so a
// leftover temporary file shows up as an extra name. The list is sorted because a directory
// iterator promises no order. The last test takes the same route through the book state's writer
// and reader.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicallyTest, ReplacesTheFileAndLeavesNoTemporary) {
  test_support::TempDir dir;
  const auto path = dir.path() / "page.html";
  ASSERT_TRUE(write_file_atomically(path, "first"));
  ASSERT_TRUE(write_file_atomically(path, std::string(100000, 'x')));
  EXPECT_EQ(slurp(path), std::string(100000, 'x'));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"page.html"});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The replaced file has to carry the mode a plainly created file would get: 0644 under a umask
  // of 022, 0600 under 077.
  EXPECT_EQ(
      info.st_mode & 0777, 0644u & ~[] {
        // umask can only be read by setting it, so the old value is put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
      }());
}

// Whatever sits at a predictable temporary name beside the file (another writer's leftover,
// a folder, a link planted there) is neither used nor disturbed.
TEST(WriteFileAtomicallyTest, IgnoresWhatSitsAtPredictableTemporaryNames) {
  test_support::TempDir dir;
  const auto path = dir.path() / "state.json";
  fs::create_directory(dir.path() / "state.json.tmp");
  const auto target = dir.write("elsewhere.txt", "untouched");
  // Writing through this link would change elsewhere.txt, which the check on the target would
  // catch.
  fs::create_symlink(target, dir.path() / ".state.json.tmp");
  ASSERT_TRUE(write_file_atomically(path, "new"));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(slurp(target), "untouched");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".state.json.tmp", "elsewhere.txt",
                                                            "state.json", "state.json.tmp"}));
}

TEST(WriteFileAtomicallyTest, AFailureNamesTheFileAndStepAndLeavesTheOldFile) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    fs::path path;
    std::string step;
  };
  // A non-empty folder cannot be replaced by a file: everything up to the rename succeeds.
  const auto occupied = dir.path() / "occupied";
  fs::create_directory(occupied);
  dir.write("occupied/keep", "kept");
  const Case cases[] = {
      {"missing folder", dir.path() / "missing" / "page.html", ": creating a temporary file: "},
      {"rename over a folder", occupied, ": renaming: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so the comparison below sees only what that write left behind.
    const auto before = names_in(dir.path());
    const auto failed = write_file_atomically(c.path, "x");
    ASSERT_FALSE(failed);
    // rfind with position 0 tests for a prefix, which leaves the system's own error text after the
    // step open.
    EXPECT_EQ(failed.error().message.rfind(c.path.string() + c.step, 0), 0u)
        << failed.error().message;
    EXPECT_EQ(names_in(dir.path()), before);
  }
  EXPECT_EQ(slurp(occupied / "keep"), "kept");
}

TEST(BookStateFileTest, WritesBesideAFolderAtTheOldFixedTemporaryName) {
  test_support::TempDir dir;
  const auto path = dir.path() / "books" / "state.json";
  fs::create_directories(dir.path() / "books" / "state.json.tmp");
  driver::BookStateFile state;
  state.mark.timestamp_ms = 42;
  ASSERT_TRUE(driver::write_book_state(path, state));
  auto read = driver::read_book_state(path);
  // The read can fail or find no file, so both layers are checked before the value is used.
  ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message);
  EXPECT_EQ((*read)->mark.timestamp_ms, 42);
  EXPECT_EQ(names_in(dir.path() / "books"),
            (std::vector<std::string>{"state.json", "state.json.tmp"}));
}

}  // namespace
}  // namespace korrin

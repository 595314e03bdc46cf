// The names of a recording's day folders: driver::parse_day on the whole input (a day it
// reads formats back as the same text), then each line of the input made a folder of a
// scratch recording (names the file system refuses are left out), every other one holding a
// timeline, through driver::recorded_days. The days it finds are exactly the folders named by
// a day that hold a timeline, in day order, each with its folder.

#include <date/date.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "record/replay_sources.h"
#include "support.h"

using namespace korrin;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("korrin-fuzz-recording-names-" + std::to_string(::getpid()));
  // Registered once the folder's name is made, so it is removed before the name goes.
  static const bool removed_at_exit = (std::atexit([] {
                                         std::error_code ignored;
                                         std::filesystem::remove_all(scratch(), ignored);
                                       }),
                                       true);
  (void)removed_at_exit;
  return dir;
}

bool usable_name(std::string_view name) {
  return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (const auto day = driver::parse_day(text)) {
    fuzz::check(day->ok(), "a day read is a day");
    fuzz::check(date::format("%F", date::sys_days{*day}) == text, "a day reads back as its text");
  }

  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  std::filesystem::create_directories(scratch(), ec);
  fuzz::check(!ec, "the scratch recording is made");
  std::map<std::string, bool> folders;  // name -> holds a timeline
  std::size_t line = 0;
  for (std::size_t begin = 0; begin <= text.size() && line < 16; ++line) {
    const auto end = std::min(text.find('\n', begin), text.size());
    const std::string name(text.substr(begin, end - begin));
    begin = end + 1;
    if (!usable_name(name)) continue;
    if (!std::filesystem::create_directory(scratch() / name, ec) && ec) continue;
    if (line % 2 == 0) {
      if (std::FILE* out = std::fopen((scratch() / name / "timeline.jsonl").c_str(), "wb")) {
        std::fclose(out);
        folders[name] = true;
        continue;
      }
    }
    folders.try_emplace(name, false);
  }
  const auto days = driver::recorded_days(scratch());
  fuzz::check(days.has_value(), "a readable recording's days are read");
  std::size_t expected = 0;
  for (const auto& [name, timeline] : folders) expected += timeline && driver::parse_day(name);
  fuzz::check(days->size() == expected, "every day folder with a timeline is found, no other");
  for (std::size_t i = 0; i < days->size(); ++i) {
    const auto& [day, folder] = (*days)[i];
    fuzz::check(i == 0 || (*days)[i - 1].first < day, "days come in day order, each once");
    const auto name = folder.filename().string();
    fuzz::check(driver::parse_day(name) == day, "a day is its folder's name");
    fuzz::check(folders.contains(name) && folders.at(name), "a day's folder holds a timeline");
  }
  return 0;
}
